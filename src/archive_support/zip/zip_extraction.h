// Unpacking a zip archive beneath a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "archive_support/safe_output_tree.h"
#include "common/failure.h"

namespace kevra {

/// Writes every file entry of `archive` beneath `destination` in
/// central-directory order, printing "  extracting: {name}" for each, and
/// gives how many files were written. ".." entries are skipped silently.
/// Failures: "create {path}", "open {archive}", "read {name} from
/// {archive}", "write {path}".
Result<std::uint64_t> extract_zip_archive(const std::filesystem::path& archive,
                                          const ExtractionFolder& destination,
                                          const std::optional<std::string>& password);

}  // namespace kevra
