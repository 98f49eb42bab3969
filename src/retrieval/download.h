// The "get" command: fetch a share into the working folder, verify it, and
// offer to unpack it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "common/failure.h"

namespace kevra {

/// The name the service gives the file, when it is safe to use as a file in
/// the working folder: not empty, ".", "..", "-", and without "/".
std::optional<std::string> safe_saved_name(std::string_view header_value);

Status run_get(const command::Get& get);

}  // namespace kevra
