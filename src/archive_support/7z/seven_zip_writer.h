// A 7z archive writer: files packed into solid LZMA2 blocks (compressed in
// independent chunks on every core, joined into one LZMA2 stream), an
// LZMA-compressed header, and with a password 7zAES over both, so that
// without it not even the names can be read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive_support/pipelines/archive_output.h"
#include "common/failure.h"

namespace kevra {

struct SevenZipSource {
    std::filesystem::path path;  ///< a regular file
    std::string name;            ///< the name inside the archive, "/" separated
    std::uint64_t size = 0;      ///< as the folder walk found it; a file that changed since fails
    std::uint64_t mtime = 0;     ///< FILETIME

    /// The entry for `path` named `name`, with the size and time of `st`.
    static SevenZipSource of(std::filesystem::path path, std::string name, const struct stat& st);
};

/// Writes `files` into `out` at xz preset `level` (0-9), encrypted with
/// `password` when given. Failures name the file or the codec.
Status write_seven_zip(ArchiveOutput& out, const std::vector<SevenZipSource>& files, std::uint32_t level,
                       const std::optional<std::string>& password);

}  // namespace kevra
