// What a failed curl or wget means, in words a user can act on: the tool's
// exit status stays in the failure's message, and this becomes its cause.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "service/tool_runner.h"

namespace kevra {

/// The plain-words cause of `outcome` of `program` ("curl", "wget") run
/// against `url` (writing `file`, where it writes one): "cannot reach {host}
/// — is PUBLIC_BASE_URL right?", the HTTP status, "cannot write {file}
/// (disk full?)", a time-out, a refused certificate, an interruption.
std::optional<std::string> tool_failure_cause(std::string_view program, const ToolOutcome& outcome,
                                              std::string_view url, std::string_view file = {});

/// `message` with the cause above, when there is one.
Failure tool_failure(std::string message, std::string_view program, const ToolOutcome& outcome, std::string_view url,
                     std::string_view file = {});

}  // namespace kevra
