// ~/.kevra/uploads.json: the upload URL of each file whose upload was
// reserved but has not finished, so the next run can resume it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/file_io.h"
#include "settings/kevra_lock.h"

namespace kevra {

struct UploadStateEntry {
    std::string url;
    std::uint64_t updated_at = 0;  ///< UNIX seconds when the entry was last written
    /// BLAKE3 of the bytes being uploaded: a resume continues only the same bytes.
    std::optional<std::string> blake3;
    bool operator==(const UploadStateEntry&) const = default;
};

struct UploadStateFile {
    std::map<std::string, UploadStateEntry> uploads;  ///< state key (the source path) -> entry
    bool operator==(const UploadStateFile&) const = default;
};

/// $HOME/.kevra/uploads.json, or "HOME is not set".
Result<std::filesystem::path> upload_state_path();

/// Strict reading: `uploads`, `url` and `updated_at` required and typed, no
/// key twice; other keys ignored. Blank text means no entries.
Result<UploadStateFile> parse_upload_state(std::string_view text);

/// The pretty-printed document (two-space indent, no final newline).
std::string format_upload_state(const UploadStateFile& state);

/// Missing, unreadable-metadata or blank file: no entries. Fails with
/// "read {path}" or "parse {path}".
Result<UploadStateFile> load_upload_state();

/// Replaces the file whole (0600, atomically). Fails with "create {folder}"
/// or "write {path}".
Status save_upload_state(const UploadStateFile& state, Flush flush = Flush::First);

/// Applies `change` to the state file as it is now and saves it, under the
/// lock every kevra command takes to change it, so that two commands at
/// once keep each other's entries (`held`, when the caller holds it
/// already). Fails as loading or saving does, or with "lock {path}".
Status update_upload_state(const std::function<void(UploadStateFile&)>& change, const KevraLock* held = nullptr,
                           Flush flush = Flush::First);

/// Current UNIX time in whole seconds; 0 before 1970.
std::uint64_t now_ts();

}  // namespace kevra
