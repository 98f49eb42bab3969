// Moving a password option out of an argument list and into the tool's own
// configuration input.
#pragma once

#include <filesystem>
#include <string>

#include "common/failure.h"
#include "common/file_io.h"
#include "service/tool_runner.h"

namespace kevra {

/// `text` as a double-quoted string of curl's configuration syntax.
std::string curl_config_quote(std::string_view text);

/// Rewrites `invocation` so that its secret travels outside the argument
/// list. For wget, `startup_file` holds the option until the run is over.
Status route_secret(ToolInvocation& invocation, TemporaryFile& startup_file);

}  // namespace kevra
