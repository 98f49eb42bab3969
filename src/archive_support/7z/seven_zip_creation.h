// Packing a file or a folder into a 7z archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/failure.h"

namespace kevra {

/// Creates the 7z archive `destination` (never through an existing name)
/// holding `source`: a file as the one entry `name`, a folder as every
/// regular file below it under its relative path (links and special files
/// skipped, folders not entries). LZMA2 at xz preset `level`, 7zAES with
/// `password`. Failures: "create {destination}", "add {source} to
/// {destination}" or "finish 7z archive".
/// Gives the archive's BLAKE3 hash, worked out as it was written.
Result<std::string> write_7z_archive(const std::filesystem::path& source, const std::filesystem::path& destination,
                        const std::string& name, bool is_folder, std::uint32_t level,
                        const std::optional<std::string>& password);

}  // namespace kevra
