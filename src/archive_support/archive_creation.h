// Packing one file or folder into an archive before it is uploaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/failure.h"
#include "settings/cli_config.h"

namespace kevra {

class ZipWriter;

struct CreatedArchive {
    std::filesystem::path path;
    std::uint64_t original_size = 0;  ///< the file's size, or the sum of the regular files in the folder
    std::uint64_t archive_size = 0;
};

/// Writes `source` into a new archive at `destination` in the format, level
/// and (zip, 7z) password of `config`, reporting progress on standard error.
/// Never writes through an existing file or link at `destination`.
Result<CreatedArchive> create_archive_from_path(const std::filesystem::path& source,
                                                const std::filesystem::path& destination, const CliConfig& config);

/// Adds `file` (links followed) to `zip` as `name`, in 64 KiB chunks, with
/// its "  adding:" and progress lines on standard error.
Status add_file_to_zip(ZipWriter& zip, const std::filesystem::path& file, const std::string& name);

}  // namespace kevra
