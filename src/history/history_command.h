// "kevra history": the record of shares, newest first, and what the
// service says about them now.
#pragma once

#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/failure.h"
#include "history/share_history.h"

namespace kevra {

/// "[-n N] [--check] | --forget URL | --clear".
Result<command::History> parse_history_arguments(const std::vector<std::string>& args);

/// One listing line (without its line break): age, name, size, URL and how
/// long the share lives, at `now` (seconds since 1970).
std::string history_line(const ShareRecord& share, std::int64_t now);

Status run_history(const command::History& history);

}  // namespace kevra
