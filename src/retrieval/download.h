// The "get" command: fetch a share into the working folder, verify it, and
// offer to unpack it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "common/failure.h"

namespace kevra {

Status run_get(const command::Get& get);

}  // namespace kevra
