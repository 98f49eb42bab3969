// The upload command: prepare, hash, reserve or resume, transfer, verify.
#pragma once

#include "cli/commands.h"
#include "common/failure.h"

namespace kevra {

/// Uploads a file, folder or standard input; prints the share URL (the only
/// line on standard output) when the service reports the upload complete.
Status run_cli_put(const command::Put& put);

}  // namespace kevra
