// Packing a file or a folder into a 7z archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive_support/archive_input.h"
#include "common/failure.h"

namespace kevra {

/// Creates the 7z archive `destination` (never through an existing name)
/// holding `inputs`: a file as the entry of its name, a folder as every
/// regular file below it under "{name}/{relative path}" (links and special
/// files skipped, folders not entries); one folder alone is stored without
/// its name in front. LZMA2 at xz preset `level`, 7zAES with
/// `password`. Failures: "create {destination}", "add {input} to
/// {destination}" or "finish 7z archive".
/// Gives the archive's BLAKE3 hash, worked out as it was written.
Result<std::string> write_7z_archive(const std::vector<ArchiveInput>& inputs, const std::filesystem::path& destination,
                                     std::uint32_t level, const std::optional<std::string>& password);

}  // namespace kevra
