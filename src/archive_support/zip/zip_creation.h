// Packing a file or a folder into a zip archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/failure.h"

namespace kevra {

/// Creates the zip archive `destination` (never through an existing name)
/// holding `source`: a file as the one entry `name`, a folder as an entry
/// "{name}/{relative path}" for every file below it (folders get no
/// entries; FIFOs, devices and sockets are skipped). Deflate at `level`
/// (0-9), WinZip AES with `password`, with an "  adding:" line (and, away
/// from a terminal, progress) on standard error for each file. Failures:
/// "create {destination}", "walk {source}", "finish zip archive", "open" or
/// "read" a file, "start zip entry" or "write zip entry".
/// Gives the archive's BLAKE3 hash, worked out as it was written.
Result<std::string> write_zip_archive(const std::filesystem::path& source, const std::filesystem::path& destination,
                         const std::string& name, bool is_folder, int level,
                         const std::optional<std::string>& password);

}  // namespace kevra
