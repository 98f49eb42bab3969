// Unpacking a tar archive, plain or compressed, beneath a folder.
#pragma once

#include <cstdint>
#include <filesystem>

#include "archive_support/pipelines/stream_compression.h"
#include "archive_support/safe_output_tree.h"
#include "common/failure.h"

namespace kevra {

/// Unpacks every entry of `archive` (through gzip or zstd as `compression`
/// says) beneath `destination`, printing "  extracting: {path}" for each,
/// and gives the number of entries read, skipped ones included. Links are
/// recreated but never followed out of the destination; set-id and sticky
/// bits are dropped. Failures: "open {archive}", "create {destination}",
/// "read tar entry", "extract into {destination}".
Result<std::uint64_t> extract_tar_archive(const std::filesystem::path& archive,
                                          const ExtractionFolder& destination, StreamCompression compression);

}  // namespace kevra
