// Unpacking a downloaded archive beneath a destination folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "archive_support/safe_output_tree.h"
#include "common/failure.h"

namespace kevra {

struct ExtractedArchive {
    std::filesystem::path destination;
    std::uint64_t entries = 0;
};

/// Unpacks a zip, 7z, tar, tar.gz or tar.zst archive (chosen by its name)
/// into `destination`, printing each entry on standard output. Nothing is
/// ever written outside the destination or through a link standing in it.
Result<ExtractedArchive> extract_archive_to(const std::filesystem::path& archive, const ExtractionFolder& destination,
                                            const std::optional<std::string>& password);
/// The same into the folder `destination`, created (with parents) when the
/// extraction starts.
Result<ExtractedArchive> extract_archive_to(const std::filesystem::path& archive,
                                            const std::filesystem::path& destination,
                                            const std::optional<std::string>& password);

/// Whether the failure's message chain mentions a password, encryption or
/// authentication (any letter case).
bool is_archive_password_error(const Failure& failure);

}  // namespace kevra
