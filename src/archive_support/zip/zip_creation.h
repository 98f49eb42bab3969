// Packing a file or a folder into a zip archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive_support/archive_input.h"
#include "common/failure.h"

namespace kevra {

/// Creates the zip archive `destination` (never through an existing name)
/// holding each of `inputs`: a file as the entry of its name, a folder as an
/// entry "{name}/{relative path}" for every file below it (folders get no
/// entries; FIFOs, devices and sockets are skipped). Deflate at `level`
/// (0-9), WinZip AES with `password`, with an "  adding:" line (and, away
/// from a terminal, progress) on standard error for each file. Failures:
/// "create {destination}", "walk {source}", "finish zip archive", "open" or
/// "read" a file, "start zip entry" or "write zip entry".
/// Gives the archive's BLAKE3 hash, worked out as it was written.
Result<std::string> write_zip_archive(const std::vector<ArchiveInput>& inputs, const std::filesystem::path& destination,
                                      int level, const std::optional<std::string>& password);

}  // namespace kevra
