/*
 * Reads, writes and changes the settings file of "KEY=value" lines. parse_cli_config splits the
 * text into lines and hands each key and value to apply_setting, which applies a fallback for a
 * bad value and returns a warning; warn_about_ranges then flags levels the formats do not take.
 * load_cli_config reads the file at cli_config_path and prints warnings once per process,
 * save_cli_config writes format_cli_config's text atomically, and update_cli_config joins the two
 * under KevraLock so a read-change-write never interleaves with another command's.
 */
#include "settings/cli_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/decimal.h"
#include "common/file_io.h"
#include "common/file_lock.h"
#include "settings/kevra_lock.h"
#include "cli/console.h"
#include "common/text.h"
#include "settings/environment.h"

namespace kevra {
namespace {

// Case-sensitive: "Curl" is not recognised.
std::optional<TransferBackend> parse_backend(std::string_view value) {
    if (value == "wget") return TransferBackend::Wget;
    if (value == "curl") return TransferBackend::Curl;
    return std::nullopt;
}

// Parses as the field's own type; on failure the field keeps whatever it held, the default or an
// earlier line's value.
template <class T>
bool set_level_if_valid(T& field, std::string_view value) {
    auto parsed = parse_decimal<T>(value);
    if (parsed) field = *parsed;
    return parsed.ok();
}

// Only ARCHIVE_DELETE_AFTER_UPLOAD passes accepts_yes_no as true; HASHCHECK takes no "yes" or
// "no".
bool is_switch_word(std::string_view value, bool accepts_yes_no) {
    for (std::string_view word : {"1", "true", "on", "0", "false", "off"}) {
        if (value == word) return true;
    }
    return accepts_yes_no && (value == "yes" || value == "no");
}

// Applies one line's setting; gives what was wrong with its value, if
// anything ("(wget or curl); using wget"), the fallback having been applied.
std::optional<std::string> apply_setting(CliConfig& config, std::string_view key, std::string_view value) {
    // Checks only that the text is a number of the field's type; whether the format takes that
    // level is left to warn_about_ranges.
    const auto level = [&](auto& field, ArchiveFormat format) -> std::optional<std::string> {
        if (set_level_if_valid(field, value)) return std::nullopt;
        return "is not a level (" + std::string(format.level_range_text()) + "); keeping " + std::to_string(field);
    };
    if (key == "GET_MODE" || key == "PUT_MODE") {
        // A bad value falls back on the default for the key, not on an earlier line:
        // "GET_MODE=curl" then "GET_MODE=ftp" leaves wget.
        const TransferBackend fallback = key == "GET_MODE" ? TransferBackend::Wget : TransferBackend::Curl;
        const TransferBackend chosen = parse_backend(value).value_or(fallback);
        (key == "GET_MODE" ? config.get_mode : config.put_mode) = chosen;
        if (parse_backend(value)) return std::nullopt;
        return "is not recognised (wget or curl); using " + std::string(backend_name(chosen));
    }
    if (key == "HASHCHECK") {
        // Anything but the three on-words turns hashing off, so "HASHCHECK=ON" disables it and
        // also warns.
        config.hashcheck = value == "1" || value == "true" || value == "on";
        if (is_switch_word(value, false)) return std::nullopt;
        return std::string("is not recognised (on or off); hash verification is off");
    }
    if (key == "ARCHIVE_MODE") {
        // An unknown format leaves the earlier one in place.
        if (auto format = ArchiveFormat::parse(value)) {
            config.archive_format = *format;
            return std::nullopt;
        }
        return "is not recognised (zip, 7z, tar, tar.gzip or tar.zst); keeping " +
               std::string(config.archive_format.canonical_name());
    }
    if (key == "ARCHIVE_ZIP_LEVEL") return level(config.archive_zip_level, ArchiveFormat::Zip);
    if (key == "ARCHIVE_7Z_LEVEL") return level(config.archive_7z_level, ArchiveFormat::SevenZip);
    if (key == "ARCHIVE_GZIP_LEVEL") return level(config.archive_gzip_level, ArchiveFormat::TarGzip);
    if (key == "ARCHIVE_ZSTD_LEVEL") return level(config.archive_zstd_level, ArchiveFormat::TarZst);
    if (key == "ARCHIVE_DELETE_AFTER_UPLOAD") {
        // An unrecognised value counts as no, which is why its warning says the archive is kept.
        config.archive_delete_after_upload = value == "1" || value == "on" || value == "yes" || value == "true";
        if (is_switch_word(value, true)) return std::nullopt;
        return std::string("is not recognised (yes or no); the archive is kept");
    }
    if (key == "ARCHIVE_PASSWORD") {
        // An empty value leaves the password as it was; keys not handled above fall through here
        // and are ignored without a warning.
        if (!value.empty()) config.archive_password = std::string(value);
    }
    return std::nullopt;
}

// Levels read as numbers but outside their format's range.
void warn_about_ranges(const CliConfig& config, std::vector<std::string>& warnings) {
    // Plain tar has no level and so no key here.
    constexpr std::pair<ArchiveFormat::Value, std::string_view> kKeys[] = {
        {ArchiveFormat::Zip, "ARCHIVE_ZIP_LEVEL"},
        {ArchiveFormat::SevenZip, "ARCHIVE_7Z_LEVEL"},
        {ArchiveFormat::TarGzip, "ARCHIVE_GZIP_LEVEL"},
        {ArchiveFormat::TarZst, "ARCHIVE_ZSTD_LEVEL"},
    };
    for (const auto& [value, key] : kKeys) {
        const ArchiveFormat format(value);
        const std::int64_t stored = stored_archive_level(config, format);
        // clamp_level leaves an in-range level unchanged, so any difference means the stored
        // number is out of range; the warning names the clamped level actually used.
        if (stored == format.clamp_level(stored)) continue;
        warnings.push_back(std::string(key) + "=" + std::to_string(stored) + " is outside " +
                           std::string(format.level_range_text()) + "; level " +
                           std::to_string(archive_level_in_use(config, format)) + " is used");
    }
}

}  // namespace

// Widened to int64 so the unsigned and signed fields compare and clamp alike.
std::int64_t stored_archive_level(const CliConfig& config, ArchiveFormat format) {
    switch (format) {
        case ArchiveFormat::Zip: return config.archive_zip_level;
        case ArchiveFormat::SevenZip: return config.archive_7z_level;
        case ArchiveFormat::Tar: return 0;
        case ArchiveFormat::TarGzip: return config.archive_gzip_level;
        case ArchiveFormat::TarZst: return config.archive_zstd_level;
    }
    // Reached only for a format value none of the cases names.
    return 0;
}

std::int32_t archive_level_in_use(const CliConfig& config, ArchiveFormat format) {
    return format.clamp_level(stored_archive_level(config, format));
}

std::string_view backend_name(TransferBackend backend) { return backend == TransferBackend::Wget ? "wget" : "curl"; }

CliConfig parse_cli_config(std::string_view text, std::vector<std::string>* warnings) {
    CliConfig config;
    while (!text.empty()) {
        // A carriage return is stripped only from lines that a "\n" ends, so CRLF files read the
        // same as LF files.
        const bool ended_by_newline = text.find('\n') != std::string_view::npos;
        std::string_view line = take_line(text);
        if (ended_by_newline && line.ends_with('\r')) line.remove_suffix(1);

        const std::size_t equals = line.find('=');
        // Lines without "=" are skipped.
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim_unicode(line.substr(0, equals));
        // Everything after the first "=" is the value, so "ARCHIVE_PASSWORD=a=b" gives "a=b".
        const std::string_view value = trim_unicode(line.substr(equals + 1));
        const auto problem = apply_setting(config, key, value);
        // The value goes through printable so a control character in the file cannot reach the
        // terminal raw.
        if (problem && warnings) warnings->push_back(std::string(key) + "=" + printable(value) + " " + *problem);
    }
    // Runs after every line is applied, so it judges only the final value of each level.
    if (warnings) warn_about_ranges(config, *warnings);
    return config;
}

// Each value is written in a form apply_setting accepts; an unset password writes
// "ARCHIVE_PASSWORD=", which reads back as unset.
std::string format_cli_config(const CliConfig& config) {
    std::string text;
    text += "GET_MODE=" + std::string(backend_name(config.get_mode)) + "\n";
    text += "PUT_MODE=" + std::string(backend_name(config.put_mode)) + "\n";
    text += std::string("HASHCHECK=") + (config.hashcheck ? "on" : "off") + "\n";
    text += "ARCHIVE_MODE=" + std::string(config.archive_format.canonical_name()) + "\n";
    text += "ARCHIVE_ZIP_LEVEL=" + std::to_string(config.archive_zip_level) + "\n";
    text += "ARCHIVE_7Z_LEVEL=" + std::to_string(config.archive_7z_level) + "\n";
    text += "ARCHIVE_GZIP_LEVEL=" + std::to_string(config.archive_gzip_level) + "\n";
    text += "ARCHIVE_ZSTD_LEVEL=" + std::to_string(config.archive_zstd_level) + "\n";
    text += std::string("ARCHIVE_DELETE_AFTER_UPLOAD=") + (config.archive_delete_after_upload ? "yes" : "no") + "\n";
    text += "ARCHIVE_PASSWORD=" + config.archive_password.value_or("") + "\n";
    return text;
}

Result<CliConfig> load_cli_config() {
    auto path = cli_config_path();
    if (!path) return std::move(path).failure();

    std::string text;
    // A missing file gives the defaults without creating it; any other read error fails.
    if (const int error = read_whole_file(*path, text); error == ENOENT) {
        return CliConfig{};
    } else if (error != 0) {
        return Failure::system("read " + path->string(), error);
    }
    if (!is_valid_utf8(text)) return Failure("read " + path->string(), std::string(kNotUtf8Message));
    std::vector<std::string> warnings;
    CliConfig config = parse_cli_config(text, &warnings);
    // Once per run, however often the settings are read.
    static bool warned = false;
    if (!warned) {
        for (const auto& warning : warnings) write_stderr("warning: " + printable(path->string()) + ": " + warning + "\n");
        warned = true;
    }
    return config;
}

Status save_cli_config(const CliConfig& config) {
    auto path = cli_config_path();
    if (!path) return std::move(path).failure();

    const std::filesystem::path folder = path->parent_path();
    std::error_code error;
    // Succeeds without change when the folder already exists.
    std::filesystem::create_directories(folder, error);
    if (error) return Failure::system("create " + folder.string(), error.value());

    // Mode 0600 because the file may hold the archive password.
    return replace_file_atomically(*path, format_cli_config(config), 0600);
}

Result<CliConfig> update_cli_config(const std::function<void(CliConfig&)>& change) {
    auto path = cli_config_path();
    if (!path) return std::move(path).failure();
    // Taken before loading, so the change is applied to the file as it stands while no other
    // command can rewrite it.
    KevraLock lock;
    if (auto locked = lock.acquire(); !locked) return std::move(locked).failure();
    auto config = load_cli_config();
    if (!config) return config;
    change(*config);
    // A killed save may have left a copy of the settings, password and all.
    remove_abandoned_replacements(*path);
    if (auto saved = save_cli_config(*config); !saved) return std::move(saved).failure();
    return config;
}

}  // namespace kevra
