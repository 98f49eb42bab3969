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
/// list, and never touches the disk. curl gets it on its standard input;
/// wget from a startup file held in memory (`startup_file`, which the tool
/// must inherit, read as "/dev/fd/N"): the system's and the user's own
/// startup files first, so that their settings (a proxy) still hold, then
/// the option.
Status route_secret(ToolInvocation& invocation, UniqueFd& startup_file);

}  // namespace kevra
