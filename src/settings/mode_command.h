// The "mode" command: its grammar, the archive level rules, and showing or
// changing one group of settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/failure.h"
#include "settings/cli_config.h"

namespace kevra {
namespace command {

struct ModeShow {
    bool operator==(const ModeShow&) const = default;
};
enum class Direction { Get, Put };
struct ModeSetBackend {
    Direction direction;
    TransferBackend backend;
    bool operator==(const ModeSetBackend&) const = default;
};
struct ModeHashcheck {
    bool on;
    bool operator==(const ModeHashcheck&) const = default;
};
struct ModeArchive {
    ArchiveFormat format;
    std::optional<std::int32_t> level;
    bool operator==(const ModeArchive&) const = default;
};
/// "mode service": show the service in use; "mode service URL": choose it
/// once; "mode service default": forget the choice (`url` empty).
struct ModeService {
    std::optional<std::string> url;
    bool operator==(const ModeService&) const = default;
};

}  // namespace command

using ModeCommand = std::variant<command::ModeShow, command::ModeSetBackend, command::ModeHashcheck,
                                 command::ModeArchive, command::ModeService>;

/// The words after "mode" as one of the four mode commands. No I/O.
Result<ModeCommand> parse_mode_command(const std::vector<std::string>& args);

/// The level to store for `format`: `level_text` read as a signed number, or
/// the stored level when there is none, checked against the format's range.
/// Plain tar always gives 0.
Result<std::int32_t> normalize_level(ArchiveFormat format, std::optional<std::string_view> level_text,
                                     const CliConfig& config);

/// "zip (zip=6, 7z=6, tar.gzip=6, tar.zst=3, delete-after-upload=yes, archive-password=not set)".
std::string archive_level_display(const CliConfig& config);

Status run_mode_show();
Status run_mode_set_backend(const command::ModeSetBackend& mode);
Status run_mode_hashcheck(const command::ModeHashcheck& mode);
Status run_mode_archive(const command::ModeArchive& mode);
Status run_mode_service(const command::ModeService& mode);

}  // namespace kevra
