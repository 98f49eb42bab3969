// Packing files and folders into an archive before it is uploaded: the
// subsystem's front door for writing. Each format's own writing lives in
// its folder (zip/, 7z/, tar/).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "settings/cli_config.h"

namespace kevra {

struct CreatedArchive {
    std::filesystem::path path;
    std::uint64_t original_size = 0;  ///< the file's size, or the sum of the regular files in the folder
    std::uint64_t archive_size = 0;
    std::optional<std::string> blake3;  ///< the archive's hash, worked out as it was written
};

/// Writes `source` into a new archive at `destination` in the format, level
/// and (zip, 7z) password of `config`, reporting progress on standard error;
/// never writes through an existing file or link at `destination`.
Result<CreatedArchive> create_archive_from_path(const std::filesystem::path& source,
                                                const std::filesystem::path& destination, const CliConfig& config);

/// The same for several files and folders, each at the archive's top level
/// under its own name (their names must differ).
Result<CreatedArchive> create_archive_from_paths(const std::vector<std::filesystem::path>& sources,
                                                 const std::filesystem::path& destination, const CliConfig& config);

}  // namespace kevra
