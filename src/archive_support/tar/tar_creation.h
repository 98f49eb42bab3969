// Packing a file or a folder into a tar archive, plain or compressed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "archive_support/archive_input.h"
#include "archive_support/pipelines/stream_compression.h"
#include "common/failure.h"

namespace kevra {

/// Creates the tar archive `destination` (never through an existing name)
/// holding each of `inputs` under its name (a folder with everything below
/// it, links followed), through gzip or zstd at `level` when `compression` asks for
/// it. Failures: "create {destination}", "create zstd encoder for
/// {destination}", "stat {source}", "append {source}", "finish tar
/// archive", "finish tar builder", "finish gzip stream", "finish zstd stream".
/// Gives the archive's BLAKE3 hash, worked out as it was written.
Result<std::string> write_tar_archive(const std::vector<ArchiveInput>& inputs, const std::filesystem::path& destination,
                                      StreamCompression compression, int level);

}  // namespace kevra
