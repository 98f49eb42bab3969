// The one command a run executes, as parsed from the argument list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "archive_support/archive_format.h"
#include "settings/cli_config.h"

namespace kevra {

/// 0 to 7, sent with a reservation; see the expiry tables in expiry.h.
using ExpiryPolicy = std::uint8_t;

namespace command {

// Each struct defaults operator==, so two commands compare equal only when every member does; the
// member-less ones compare equal to any of their kind.
struct Put {
    std::string file;  ///< the path, or the name standard input is uploaded under
    std::optional<std::string> password;
    bool force = false;
    // When set, standard input's bytes are uploaded under the name in file instead of the file at
    // that path.
    bool stdin = false;
    ExpiryPolicy expiry = 0;
    bool operator==(const Put&) const = default;
};
struct Get {
    std::string target;
    std::optional<std::string> password;
    bool operator==(const Get&) const = default;
};
struct Status {
    std::string target;
    std::optional<std::string> password;
    bool operator==(const Status&) const = default;
};
struct Update {
    bool operator==(const Update&) const = default;
};
struct AddToContextMenu {
    bool operator==(const AddToContextMenu&) const = default;
};
struct RemoveFromContextMenu {
    bool operator==(const RemoveFromContextMenu&) const = default;
};
struct ModeShow {
    bool operator==(const ModeShow&) const = default;
};
enum class Direction { Get, Put };
// Pairs a Direction with a backend, so the get and put transfers each carry their own setting.
struct ModeSetBackend {
    Direction direction;
    TransferBackend backend;
    bool operator==(const ModeSetBackend&) const = default;
};
struct ModeHashcheck {
    bool on;
    bool operator==(const ModeHashcheck&) const = default;
};
// level is optional, so a format can be given without one.
struct ModeArchive {
    ArchiveFormat format;
    std::optional<std::int32_t> level;
    bool operator==(const ModeArchive&) const = default;
};
struct Help {
    bool operator==(const Help&) const = default;
};

}  // namespace command

using CliCommand = std::variant<command::Put, command::Get, command::Status, command::Update, command::AddToContextMenu,
                                command::RemoveFromContextMenu, command::ModeShow, command::ModeSetBackend,
                                command::ModeHashcheck, command::ModeArchive, command::Help>;

}  // namespace kevra
