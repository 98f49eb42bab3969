#include "settings/cli_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/decimal.h"
#include "common/file_io.h"
#include "common/file_lock.h"
#include "common/text.h"
#include "settings/environment.h"

namespace kevra {
namespace {

std::optional<TransferBackend> parse_backend(std::string_view value) {
    if (value == "wget") return TransferBackend::Wget;
    if (value == "curl") return TransferBackend::Curl;
    return std::nullopt;
}

template <class T>
void set_level_if_valid(T& field, std::string_view value) {
    if (auto parsed = parse_decimal<T>(value)) field = *parsed;
}

void apply_setting(CliConfig& config, std::string_view key, std::string_view value) {
    if (key == "GET_MODE") {
        config.get_mode = parse_backend(value).value_or(TransferBackend::Wget);
    } else if (key == "PUT_MODE") {
        config.put_mode = parse_backend(value).value_or(TransferBackend::Curl);
    } else if (key == "HASHCHECK") {
        config.hashcheck = value == "1" || value == "true" || value == "on";
    } else if (key == "ARCHIVE_MODE") {
        if (auto format = ArchiveFormat::parse(value)) config.archive_format = *format;
    } else if (key == "ARCHIVE_ZIP_LEVEL") {
        set_level_if_valid(config.archive_zip_level, value);
    } else if (key == "ARCHIVE_7Z_LEVEL") {
        set_level_if_valid(config.archive_7z_level, value);
    } else if (key == "ARCHIVE_GZIP_LEVEL") {
        set_level_if_valid(config.archive_gzip_level, value);
    } else if (key == "ARCHIVE_ZSTD_LEVEL") {
        set_level_if_valid(config.archive_zstd_level, value);
    } else if (key == "ARCHIVE_DELETE_AFTER_UPLOAD") {
        config.archive_delete_after_upload = value == "1" || value == "on" || value == "yes" || value == "true";
    } else if (key == "ARCHIVE_PASSWORD") {
        if (!value.empty()) config.archive_password = std::string(value);
    }
}

}  // namespace

std::int64_t stored_archive_level(const CliConfig& config, ArchiveFormat format) {
    switch (format) {
        case ArchiveFormat::Zip: return config.archive_zip_level;
        case ArchiveFormat::SevenZip: return config.archive_7z_level;
        case ArchiveFormat::Tar: return 0;
        case ArchiveFormat::TarGzip: return config.archive_gzip_level;
        case ArchiveFormat::TarZst: return config.archive_zstd_level;
    }
    return 0;
}

std::string_view backend_name(TransferBackend backend) { return backend == TransferBackend::Wget ? "wget" : "curl"; }

CliConfig parse_cli_config(std::string_view text) {
    CliConfig config;
    while (!text.empty()) {
        const bool ended_by_newline = text.find('\n') != std::string_view::npos;
        std::string_view line = take_line(text);
        if (ended_by_newline && line.ends_with('\r')) line.remove_suffix(1);

        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        apply_setting(config, trim_unicode(line.substr(0, equals)), trim_unicode(line.substr(equals + 1)));
    }
    return config;
}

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
    if (const int error = read_whole_file(*path, text); error == ENOENT) {
        return CliConfig{};
    } else if (error != 0) {
        return Failure::system("read " + path->string(), error);
    }
    if (!is_valid_utf8(text)) return Failure("read " + path->string(), std::string(kNotUtf8Message));
    return parse_cli_config(text);
}

Status save_cli_config(const CliConfig& config) {
    auto path = cli_config_path();
    if (!path) return std::move(path).failure();

    const std::filesystem::path folder = path->parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Failure::system("create " + folder.string(), error.value());

    return replace_file_atomically(*path, format_cli_config(config), 0600);
}

Result<CliConfig> update_cli_config(const std::function<void(CliConfig&)>& change) {
    auto path = cli_config_path();
    if (!path) return std::move(path).failure();
    auto lock_path = kevra_lock_path();
    if (!lock_path) return std::move(lock_path).failure();
    std::error_code error;
    std::filesystem::create_directories(path->parent_path(), error);
    if (error) return Failure::system("create " + path->parent_path().string(), error.value());
    FileLock lock;
    if (auto locked = lock.acquire(*lock_path); !locked) return std::move(locked).failure();
    auto config = load_cli_config();
    if (!config) return config;
    change(*config);
    // A killed save may have left a copy of the settings, password and all.
    remove_abandoned_replacements(*path);
    if (auto saved = save_cli_config(*config); !saved) return std::move(saved).failure();
    return config;
}

}  // namespace kevra
