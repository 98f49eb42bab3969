/*
 * Keeps the per-user upload-state file in a fixed text form: a JSON map from state key to upload
 * URL, write time and optional BLAKE3. Parsing insists on the required fields and their types but
 * ignores extra keys. Formatting writes the lines by hand, so a parsed file formats back to the
 * same text. Loading turns a file that cannot be stat'ed into empty state, and saving creates the
 * folder and replaces the file with mode 0600. update_upload_state chains lock, load, change and
 * save; the load comes after the lock, so entries another command saved in between are kept.
 */
#include "upload/upload_state.h"

#include <sys/stat.h>

#include <system_error>

#include "common/clock.h"
#include "common/file_io.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "settings/environment.h"

namespace kevra {

using nlohmann::json;

Result<std::filesystem::path> upload_state_path() {
    return linux_home_path(std::filesystem::path(".kevra") / "uploads.json");
}

Result<UploadStateFile> parse_upload_state(std::string_view text) {
    UploadStateFile state;
    // Whitespace-only text, as trim_unicode judges it, gives an empty map rather than an error, so
    // an emptied file still loads.
    if (trim_unicode(text).empty()) return state;
    auto parsed = parse_json_strict(text);
    if (!parsed) return std::move(parsed).failure();
    const json& document = *parsed;
    if (!document.is_object()) return Failure(json_type_error(document, "struct UploadStateFile"));
    const auto uploads = document.find("uploads");
    if (uploads == document.end()) return Failure("missing field `uploads`");
    if (!uploads->is_object()) return Failure(json_type_error(*uploads, "a map"));
    for (const auto& [key, value] : uploads->items()) {
        if (!value.is_object()) return Failure(json_type_error(value, "struct UploadStateEntry"));
        auto url = json_string_field(value, "url");
        if (!url) return std::move(url).failure();
        const auto updated = value.find("updated_at");
        if (updated == value.end()) return Failure("missing field `updated_at`");
        // Only a non-negative integer passes: -1 or 1.5 fail here instead of being truncated.
        if (!updated->is_number_unsigned()) return Failure(json_type_error(*updated, "u64"));
        UploadStateEntry entry{std::move(url).value(), updated->get<std::uint64_t>(), std::nullopt};
        // Written by kevra beside the two members other readers know; a
        // value of another type is no fingerprint at all.
        if (const auto blake3 = value.find("blake3"); blake3 != value.end() && blake3->is_string()) {
            entry.blake3 = blake3->get<std::string>();
        }
        state.uploads[key] = std::move(entry);
    }
    return state;
}

std::string format_upload_state(const UploadStateFile& state) {
    // The JSON library sorts an object's keys, which would put "updated_at"
    // before "url"; the layout is fixed, so the lines are written here and
    // only the strings go through the library's escaping.
    std::string text = "{\n  \"uploads\": ";
    // No entries gives exactly "{\n  \"uploads\": {}\n}", with no final newline, like the full
    // form below.
    if (state.uploads.empty()) return text + "{}\n}";
    text += "{\n";
    std::size_t index = 0;
    for (const auto& [key, entry] : state.uploads) {
        text += "    " + json(key).dump() + ": {\n";
        text += "      \"url\": " + json(entry.url).dump() + ",\n";
        // The comma after updated_at appears only when a blake3 line follows it, so the object is
        // valid JSON either way.
        text += "      \"updated_at\": " + std::to_string(entry.updated_at) + (entry.blake3 ? ",\n" : "\n");
        if (entry.blake3) text += "      \"blake3\": " + json(*entry.blake3).dump() + "\n";
        // index counts the entries written so far; with two entries, the first closes with "},"
        // and the last with "}".
        text += ++index < state.uploads.size() ? "    },\n" : "    }\n";
    }
    return text + "  }\n}";
}

Result<UploadStateFile> load_upload_state() {
    auto path = upload_state_path();
    if (!path) return std::move(path).failure();
    struct stat st {};
    // Any stat failure, not only a missing file, reads as no uploads yet; a read error after a
    // successful stat still fails.
    if (::stat(path->c_str(), &st) != 0) return UploadStateFile{};
    std::string text;
    if (const int error = read_whole_file(*path, text); error != 0) {
        return Failure::system("read " + path->string(), error);
    }
    if (!is_valid_utf8(text)) return Failure("read " + path->string(), std::string(kNotUtf8Message));
    auto state = parse_upload_state(text);
    if (!state) return std::move(state).failure().wrap("parse " + path->string());
    return state;
}

Status save_upload_state(const UploadStateFile& state, Flush flush) {
    auto path = upload_state_path();
    if (!path) return std::move(path).failure();
    std::error_code error;
    std::filesystem::create_directories(path->parent_path(), error);
    if (error) return Failure::system("create " + path->parent_path().string(), error.value());
    return replace_file_atomically(*path, format_upload_state(state), 0600, flush);
}

Status update_upload_state(const std::function<void(UploadStateFile&)>& change, const KevraLock* held, Flush flush) {
    auto path = upload_state_path();
    if (!path) return std::move(path).failure();
    KevraLock lock;
    // A local lock is taken only when the caller does not already hold one.
    if (!held || !held->held()) {
        if (auto locked = lock.acquire(); !locked) return locked;
    }
    auto state = load_upload_state();
    if (!state) return std::move(state).failure();
    change(*state);
    remove_abandoned_replacements(*path);
    return save_upload_state(*state, flush);
}

std::uint64_t now_ts() { return unix_seconds(); }

}  // namespace kevra
