// Packing a file or a folder into a zip archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/failure.h"

namespace kevra {

class ZipWriter;

/// Creates the zip archive `destination` (never through an existing name)
/// holding `source`: a file as the one entry `name`, a folder as an entry
/// "{name}/{relative path}" for every file below it (folders get no
/// entries; FIFOs, devices and sockets are skipped). Deflate at `level`
/// (0-9), WinZip AES with `password`. Failures: "create {destination}",
/// "walk {source}", "finish zip archive", or those of add_file_to_zip.
Status write_zip_archive(const std::filesystem::path& source, const std::filesystem::path& destination,
                         const std::string& name, bool is_folder, int level,
                         const std::optional<std::string>& password);

/// Adds `file` (links followed) to `zip` as `name`, in 64 KiB chunks, with
/// its "  adding:" and progress lines on standard error.
Status add_file_to_zip(ZipWriter& zip, const std::filesystem::path& file, const std::string& name);

}  // namespace kevra
