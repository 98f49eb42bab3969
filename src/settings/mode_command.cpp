/*
 * Parses and runs the "kevra mode" subcommands. parse_mode_command turns the arguments into a
 * ModeCommand, and a run function carries out each kind. Showing only reads the settings; changing
 * the backend, hashcheck or archive mode goes through update_cli_config, whose callback writes
 * just the fields that command decides onto the file as it then is. Choosing a service goes
 * through save_service_choice. run_mode_archive asks its questions before the lock is taken and
 * applies only the answers under it.
 */
#include "settings/mode_command.h"

#include <unistd.h>

#include <cstdio>

#include "cli/console.h"
#include "common/decimal.h"
#include "common/text.h"
#include "settings/service_choice.h"

namespace kevra {
namespace {

constexpr std::string_view kModeUsage =
    "usage:\n"
    "  kevra mode\n"
    "  kevra mode get <wget|curl>\n"
    "  kevra mode put <wget|curl>\n"
    "  kevra mode hashcheck <on|off>\n"
    "  kevra mode archive <zip|7z|tar|tar.gzip|tar.zst|gzip|zstd> [level]";

// The failure explains which names are accepted, for both the two- and three-argument forms.
Result<ArchiveFormat> parse_format_argument(const std::string& name) {
    if (auto format = ArchiveFormat::parse(name)) return *format;
    return Failure("unknown archive format: " + name)
        .explained("the formats are zip, 7z, tar, tar.gzip (or gzip) and tar.zst (or zstd)");
}

// Callers pass a level normalize_level has already accepted for the format; plain tar stores
// nothing.
void store_level(ArchiveFormat format, std::int32_t level, CliConfig& config) {
    switch (format) {
        case ArchiveFormat::Zip: config.archive_zip_level = static_cast<std::uint32_t>(level); break;
        case ArchiveFormat::SevenZip: config.archive_7z_level = static_cast<std::uint32_t>(level); break;
        case ArchiveFormat::Tar: break;
        case ArchiveFormat::TarGzip: config.archive_gzip_level = static_cast<std::uint32_t>(level); break;
        case ArchiveFormat::TarZst: config.archive_zstd_level = level; break;
    }
}

// A person at a terminal gets three tries at a question before a typo ends
// the command.
constexpr int kTries = 3;

// Asks for a level at the terminal; gives its decimal text, or nothing when
// the answer is empty (keep the current level). A typo, or a level the
// format does not take, is named and asked again.
Result<std::optional<std::string>> ask_level(ArchiveFormat format, const CliConfig& config) {
    // The loop ends only by a return: an accepted answer, an empty one, a read failure, or the
    // third bad answer.
    for (int attempt = 1;; ++attempt) {
        write_stdout(std::string(format.canonical_name()) + " compression level (" +
                     std::string(format.level_range_text()) + ") [default " +
                     std::to_string(stored_archive_level(config, format)) + "]: ");
        auto line = read_stdin_line();
        if (!line) return std::move(line).failure().wrap("read archive compression level");
        const std::string answer(trim_unicode(*line));
        // Empty means keep: normalize_level then falls back on the stored level.
        if (answer.empty()) return std::optional<std::string>();
        auto level = parse_decimal<std::int32_t>(answer);
        Status usable = success();
        if (!level) {
            usable = std::move(level).failure().wrap("parse archive compression level " + answer);
        } else if (auto checked = normalize_level(format, std::to_string(*level), config); !checked) {
            usable = std::move(checked).failure();
        } else {
            return std::optional<std::string>(std::to_string(*level));
        }
        // The third bad answer ends the command with the last failure, without the retry message.
        if (attempt == kTries) return std::move(usable).failure();
        write_stdout(printable(answer) + " is not a " + std::string(format.canonical_name()) + " level; it takes " +
                     std::string(format.level_range_text()) + "\n");
    }
}

// The password typed twice, as every tool that sets one asks: a typo in a
// password nobody sees would lock its archives for good.
Result<std::optional<std::string>> ask_new_password() {
    for (int attempt = 1;; ++attempt) {
        auto password = prompt_password("Enter archive password: ");
        if (!password) return std::move(password).failure().wrap("read archive password");
        // A blank first entry means no password; any other password is kept exactly as typed,
        // blanks included.
        if (trim_unicode(*password).empty()) return std::optional<std::string>();
        auto again = prompt_password("Enter it again: ");
        if (!again) return std::move(again).failure().wrap("read archive password");
        // The second entry must match exactly, blanks included.
        if (*again == *password) return std::optional<std::string>(std::move(password).value());
        if (attempt == kTries) return Failure("the archive passwords typed did not match");
        write_stdout("The passwords differ; try again.\n");
    }
}

// The delete and password questions, asked only at a terminal.
Status ask_archive_questions(ArchiveFormat format, CliConfig& config) {
    auto delete_after = prompt_yes_no("Delete the created archive after upload is complete? [Y/n]: ", true);
    if (!delete_after) return std::move(delete_after).failure();
    config.archive_delete_after_upload = *delete_after;

    // Formats that take no password drop any stored one.
    if (!format.uses_password()) {
        config.archive_password.reset();
        return success();
    }
    auto wants_password = prompt_yes_no("Set an archive password for this archive mode? [y/N]: ", false);
    if (!wants_password) return std::move(wants_password).failure();
    // Cleared before the answer so that "no" removes an earlier password.
    config.archive_password.reset();
    if (*wants_password) {
        auto password = ask_new_password();
        if (!password) return std::move(password).failure();
        config.archive_password = std::move(password).value();
    }
    return success();
}

std::string service_line() {
    const ServiceChoice choice = service_in_use();
    return "service: " + printable(choice.url) + " (" + describe_source(choice) + ")\n";
}

}  // namespace

Result<ModeCommand> parse_mode_command(const std::vector<std::string>& args) {
    // No arguments shows the settings.
    if (args.empty()) return ModeCommand{command::ModeShow{}};
    if (args.size() == 1 && args[0] == "service") return ModeCommand{command::ModeService{}};
    if (args.size() == 2 && args[0] == "service") {
        // "default" passes an empty URL; any other URL is checked before it is accepted.
        if (args[1] == "default") return ModeCommand{command::ModeService{std::string()}};
        if (auto checked = check_service_url(args[1]); !checked) return std::move(checked).failure();
        return ModeCommand{command::ModeService{args[1]}};
    }
    if (args.size() == 2) {
        const std::string& target = args[0];
        const std::string& value = args[1];
        if (target == "hashcheck") {
            if (value == "on") return ModeCommand{command::ModeHashcheck{true}};
            if (value == "off") return ModeCommand{command::ModeHashcheck{false}};
            return Failure("hashcheck mode must be `on` or `off`");
        }
        if (target == "archive") {
            auto format = parse_format_argument(value);
            if (!format) return std::move(format).failure();
            return ModeCommand{command::ModeArchive{*format, std::nullopt}};
        }
        if (target == "get" || target == "put") {
            const auto direction = target == "get" ? command::Direction::Get : command::Direction::Put;
            if (value == "wget") return ModeCommand{command::ModeSetBackend{direction, TransferBackend::Wget}};
            if (value == "curl") return ModeCommand{command::ModeSetBackend{direction, TransferBackend::Curl}};
            return Failure("mode backend must be `wget` or `curl`");
        }
        // Any other first word of two, such as "foo", ends here.
        return Failure("mode target must be `get` or `put`");
    }
    // The level is only parsed here; whether the format takes it is decided later by
    // normalize_level.
    if (args.size() == 3 && args[0] == "archive") {
        auto format = parse_format_argument(args[1]);
        if (!format) return std::move(format).failure();
        auto level = parse_decimal<std::int32_t>(args[2]);
        if (!level) return std::move(level).failure().wrap("parse archive level " + args[2]);
        return ModeCommand{command::ModeArchive{*format, *level}};
    }
    // Every other count or shape of arguments gives the usage text.
    return Failure::with_lines(std::string(kModeUsage));
}

Result<std::int32_t> normalize_level(ArchiveFormat format, std::optional<std::string_view> level_text,
                                     const CliConfig& config) {
    // Starts from the stored level, and the given text replaces it.
    std::int64_t level = stored_archive_level(config, format);
    if (level_text) {
        auto parsed = parse_decimal<std::int32_t>(*level_text);
        if (!parsed) return std::move(parsed).failure().wrap("parse archive level " + std::string(*level_text));
        level = *parsed;
    }
    // Checked after parsing: plain tar still rejects non-numeric text but accepts any number,
    // giving 0.
    if (!format.has_level()) return 0;
    // A level clamp_level would change is refused, not clamped as archive_level_in_use does.
    if (level != format.clamp_level(level)) {
        return Failure(std::string(format.canonical_name()) + " level must be " + std::string(format.level_range_text()));
    }
    return static_cast<std::int32_t>(level);
}

// Shows the stored levels as they are, not the clamped ones in use.
std::string archive_level_display(const CliConfig& config) {
    return std::string(config.archive_format.canonical_name()) + " (zip=" + std::to_string(config.archive_zip_level) +
           ", 7z=" + std::to_string(config.archive_7z_level) +
           ", tar.gzip=" + std::to_string(config.archive_gzip_level) +
           ", tar.zst=" + std::to_string(config.archive_zstd_level) +
           ", delete-after-upload=" + (config.archive_delete_after_upload ? "yes" : "no") +
           ", archive-password=" + (config.archive_password ? "set" : "not set") + ")";
}

Status run_mode_show() {
    auto config = load_cli_config();
    if (!config) return std::move(config).failure();
    write_stdout("get mode: " + std::string(backend_name(config->get_mode)) + "\n");
    write_stdout("put mode: " + std::string(backend_name(config->put_mode)) + "\n");
    write_stdout(std::string("hashcheck: ") + (config->hashcheck ? "on" : "off") + "\n");
    write_stdout("archive mode: " + archive_level_display(*config) + "\n");
    // Only once a service was chosen with "mode service": until then the
    // four lines are all there is.
    if (chosen_service_url()) write_stdout(service_line());
    return success();
}

// Each mode command changes its own settings in the file as it is when it
// saves, under the lock: two at once both keep their change.
Status run_mode_set_backend(const command::ModeSetBackend& mode) {
    const bool is_get = mode.direction == command::Direction::Get;
    // Only the chosen direction is written; every other setting stays as the file holds it under
    // the lock.
    auto saved = update_cli_config([&](CliConfig& config) { (is_get ? config.get_mode : config.put_mode) = mode.backend; });
    if (!saved) return std::move(saved).failure();
    write_stdout(std::string(is_get ? "get" : "put") + " mode: " + std::string(backend_name(mode.backend)) + "\n");
    return success();
}

Status run_mode_hashcheck(const command::ModeHashcheck& mode) {
    auto saved = update_cli_config([&](CliConfig& config) { config.hashcheck = mode.on; });
    if (!saved) return std::move(saved).failure();
    write_stdout(std::string("hashcheck: ") + (mode.on ? "on" : "off") + "\n");
    return success();
}

Status run_mode_archive(const command::ModeArchive& mode) {
    auto loaded = load_cli_config();
    if (!loaded) return std::move(loaded).failure();
    // The questions are asked on a copy, without holding the lock while the
    // user thinks; only what they decide is then written.
    CliConfig config = std::move(loaded).value();
    // Set on the copy so that ask_level and normalize_level read the new format's stored level.
    const ArchiveFormat format = mode.format;
    config.archive_format = format;
    const bool at_terminal = stdin_is_terminal();

    std::optional<std::string> level_text;
    if (mode.level) {
        level_text = std::to_string(*mode.level);
        // The note goes only to a terminal on standard error; the ignored level still passes
        // through normalize_level, which gives 0 for such formats.
        if (!format.has_level() && ::isatty(STDERR_FILENO) == 1) {
            write_stderr("note: " + std::string(format.canonical_name()) + " takes no level; " + *level_text +
                         " is not used\n");
        }
    } else if (format.has_level() && at_terminal) {
        auto asked = ask_level(format, config);
        if (!asked) return std::move(asked).failure();
        level_text = std::move(asked).value();
    }
    // With no level text this re-checks the stored level, so a hand-edited out-of-range level
    // makes the command fail unless a valid level is given or typed.
    auto level = normalize_level(format, level_text, config);
    if (!level) return std::move(level).failure();
    store_level(format, *level, config);

    if (at_terminal) {
        if (auto answered = ask_archive_questions(format, config); !answered) return answered;
    } else if (!format.uses_password()) {
        config.archive_password.reset();
    }

    // Applied to the settings as the file holds them under the lock, so another command's changes
    // made while the user answered survive.
    auto saved = update_cli_config([&](CliConfig& now) {
        now.archive_format = format;
        store_level(format, *level, now);
        if (at_terminal) now.archive_delete_after_upload = config.archive_delete_after_upload;
        // Not at a terminal with a format that takes a password, the file's password stays
        // untouched.
        if (at_terminal || !format.uses_password()) now.archive_password = config.archive_password;
    });
    if (!saved) return std::move(saved).failure();
    // Prints what was saved, which can include other commands' changes.
    write_stdout("archive mode: " + archive_level_display(*saved) + "\n");
    return success();
}

Status run_mode_service(const command::ModeService& mode) {
    if (mode.url) {
        if (auto saved = save_service_choice(*mode.url); !saved) return saved;
    }
    write_stdout(service_line());
    // The environment still wins: say so when it hides the choice just made.
    if (mode.url && service_in_use().source == ServiceChoice::Source::Environment) {
        write_stderr("note: PUBLIC_BASE_URL is set and is used while it is\n");
    }
    return success();
}

}  // namespace kevra
