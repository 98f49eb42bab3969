// The one command a run executes, as parsed from the argument list, and the
// routing of the command word to the grammar that fills it in.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "common/failure.h"
#include "settings/mode_command.h"

namespace kevra {
namespace command {

struct Update {
    bool operator==(const Update&) const = default;
};
struct AddToContextMenu {
    bool operator==(const AddToContextMenu&) const = default;
};
struct RemoveFromContextMenu {
    bool operator==(const RemoveFromContextMenu&) const = default;
};
struct Help {
    std::string topic;  ///< a command whose own help was asked for; empty: the whole usage
    bool operator==(const Help&) const = default;
};
struct Version {
    bool operator==(const Version&) const = default;
};

}  // namespace command

using CliCommand = std::variant<command::Put, command::Get, command::Status, command::Update, command::AddToContextMenu,
                                command::RemoveFromContextMenu, command::ModeShow, command::ModeSetBackend,
                                command::ModeHashcheck, command::ModeArchive, command::ModeService, command::History, command::Qr,
                                command::Help, command::Version>;

/// What the process's arguments (program path excluded) ask for; a failure
/// is an argument error, reported before anything else runs.
/// `stdin` (see piped_input) is looked at only where the grammar needs it.
Result<CliCommand> parse_cli_command(const std::vector<std::string>& args, const std::function<PipedInput()>& stdin);

}  // namespace kevra
