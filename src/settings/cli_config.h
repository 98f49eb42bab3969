// The user's persistent choices (~/.kevra/config) and how they are read
// and written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_support/archive_format.h"
#include "common/failure.h"

namespace kevra {

enum class TransferBackend { Wget, Curl };

/// "wget" or "curl".
std::string_view backend_name(TransferBackend backend);

struct CliConfig {
    TransferBackend get_mode = TransferBackend::Wget;
    TransferBackend put_mode = TransferBackend::Curl;
    bool hashcheck = true;
    ArchiveFormat archive_format = ArchiveFormat::Zip;
    std::uint32_t archive_zip_level = 6;
    std::uint32_t archive_7z_level = 6;
    std::uint32_t archive_gzip_level = 6;
    std::int32_t archive_zstd_level = 3;
    bool archive_delete_after_upload = true;
    std::optional<std::string> archive_password;

    bool operator==(const CliConfig&) const = default;
};

/// The level stored for `format` (0 for plain tar, which has none).
std::int64_t stored_archive_level(const CliConfig& config, ArchiveFormat format);
/// The level archives of `format` are made with: the stored one, brought
/// into the format's range (a hand-edited file may hold any number).
std::int32_t archive_level_in_use(const CliConfig& config, ArchiveFormat format);

/// Applies the text of a settings file over the defaults. Unknown keys, lines
/// without "=" and bad values never fail; see the loading rules in the README.
/// A value kevra does not recognise, or a level outside its format's range,
/// adds a line to `warnings` ("HASHCHECK=ON is not recognised (on or off);
/// hash verification is off").
CliConfig parse_cli_config(std::string_view text, std::vector<std::string>* warnings = nullptr);

/// The ten "KEY=value" lines a save writes.
std::string format_cli_config(const CliConfig& config);

/// Reads the settings file; a missing file gives the defaults and is never
/// created. Fails with "HOME is not set" or "read {path}".
Result<CliConfig> load_cli_config();

/// Rewrites the whole settings file, mode 0600, atomically. Fails with
/// "HOME is not set", "create {folder}" or "write {path}".
Status save_cli_config(const CliConfig& config);

/// Applies `change` to the settings as the file holds them now and saves
/// them, under the lock every kevra command takes to change them, so that
/// two commands at once each keep their own change. Gives what was saved.
Result<CliConfig> update_cli_config(const std::function<void(CliConfig&)>& change);

}  // namespace kevra
