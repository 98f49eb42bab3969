// "get -o -": the share's bytes go to standard output as they arrive, and
// are hashed on their way, so that a pipeline learns of a damaged download
// from kevra's exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/failure.h"
#include "settings/cli_config.h"

namespace kevra {

/// Fails, before anything is fetched, when standard output is a terminal:
/// the bytes are for a pipe or a file.
Status check_stdout_takes_bytes();

/// Downloads `url` from its first byte into standard output. Fails when
/// the tool does, when standard output cannot be written ("write standard
/// output"), when the bytes are not `length` long, or when their hash is
/// not `expected_hash` (after the warning line). Gives how many bytes went out.
Result<std::uint64_t> download_to_stdout(TransferBackend backend, const std::string& url, const std::optional<std::uint64_t>& length,
                          const std::optional<std::string>& expected_hash, const std::optional<std::string>& password);

}  // namespace kevra
