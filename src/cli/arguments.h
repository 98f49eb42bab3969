// Argument grammars of "put", "get", "status" and the command word routing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_command.h"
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

/// What the process's arguments (program path excluded) ask for.
/// `stdin_has_data` is consulted only where the grammar needs it.
Result<CliCommand> parse_cli_command(const std::vector<std::string>& args, const std::function<bool()>& stdin_has_data);

}  // namespace kevra
