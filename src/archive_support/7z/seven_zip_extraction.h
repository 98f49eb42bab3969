// Unpacking a 7z archive beneath a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "archive_support/safe_output_tree.h"
#include "common/failure.h"

namespace kevra {

/// Writes every entry of `archive` beneath `destination` in archive order,
/// printing "  extracting: {name}" for each, with the recorded times; gives
/// the number of entries visited, at least 1. ".." entries are skipped
/// silently. Failures: "create {destination}", "open {archive}", or
/// "extract {archive}" over the reader's or the writer's failure.
Result<std::uint64_t> extract_7z_archive(const std::filesystem::path& archive,
                                         const ExtractionFolder& destination,
                                         const std::optional<std::string>& password);

}  // namespace kevra
