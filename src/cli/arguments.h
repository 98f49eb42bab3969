// Argument grammars of "put", "get" and "status" (the bare form shares the
// last two).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/failure.h"

namespace kevra {

struct TargetAndPassword {
    std::string target;
    std::optional<std::string> password;
};

/// The grammar shared by "get", "status" and the bare form.
Result<TargetAndPassword> parse_target_and_password(const std::vector<std::string>& args);

/// The "put" grammar; `stdin_has_data` is the one reading of standard input.
Result<command::Put> parse_put_arguments(const std::vector<std::string>& args, bool stdin_has_data);

/// Whether `word` is a three-word slug: three non-empty runs of a-z joined by "-".
bool is_slug(std::string_view word);

}  // namespace kevra
