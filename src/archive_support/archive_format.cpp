/*
 * Holds the fixed tables behind ArchiveFormat: one row per format with its canonical name, suffix,
 * level range and password use, looked up directly by enum value. It also lists the accepted names
 * and aliases for parse, and the suffixes that mark a file as an archive. A shared helper extracts
 * a path's final component the way users mean it. Suffix recognition, the temporary archive name
 * and the default extraction folder are all built on that helper.
 */
#include "archive_support/archive_format.h"

#include <algorithm>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "common/file_io.h"
#include "common/text.h"

namespace kevra {
namespace fs = std::filesystem;

namespace {

struct FormatRow {
    std::string_view canonical;
    std::string_view suffix;
    std::string_view level_range;
    std::int32_t min_level, max_level;
    bool password;
};

// Indexed by ArchiveFormat::Value, so the rows must stay in the enum's order: Zip, SevenZip, Tar,
// TarGzip, TarZst.
constexpr std::array<FormatRow, 5> kFormats{{
    {"zip", ".zip", "0-9", 0, 9, true},
    {"7z", ".7z", "0-9", 0, 9, true},
    {"tar", ".tar", "", 0, 0, false},
    {"tar.gzip", ".tar.gz", "1-9", 1, 9, false},
    {"tar.zst", ".tar.zst", "-7 to 22", -7, 22, false},
}};

constexpr std::array<std::pair<std::string_view, ArchiveFormat::Value>, 11> kNames{{
    {"zip", ArchiveFormat::Zip},
    {"7z", ArchiveFormat::SevenZip},
    {"7zip", ArchiveFormat::SevenZip},
    {"tar", ArchiveFormat::Tar},
    {"tar.gzip", ArchiveFormat::TarGzip},
    {"tar.gz", ArchiveFormat::TarGzip},
    {"gzip", ArchiveFormat::TarGzip},
    {"gz", ArchiveFormat::TarGzip},
    {"tar.zst", ArchiveFormat::TarZst},
    {"tar.zstd", ArchiveFormat::TarZst},
    {"zstd", ArchiveFormat::TarZst},
}};

// Order matters: ".tar.gz" must be tried before ".tar".
constexpr std::array<std::pair<std::string_view, ArchiveFormat::Value>, 7> kRecognisedSuffixes{{
    {".tar.gz", ArchiveFormat::TarGzip},
    {".tgz", ArchiveFormat::TarGzip},
    {".tar.zst", ArchiveFormat::TarZst},
    {".tar.zstd", ArchiveFormat::TarZst},
    {".tar", ArchiveFormat::Tar},
    {".7z", ArchiveFormat::SevenZip},
    {".zip", ArchiveFormat::Zip},
}};

// A path's final component the way users mean it: "a/b/" and "a/b/." name
// "b", while "..", ".", "/" and "" name nothing.
std::optional<std::string> final_component(const fs::path& path) {
    std::string_view text = path.native();
    // Trailing slashes and "/." pairs are peeled off repeatedly, so "a/b/./" becomes "a/b/.", then
    // "a/b", and names "b". A bare "." has no slash before it, so it survives the loop and is
    // rejected below.
    for (;;) {
        while (!text.empty() && text.back() == '/') text.remove_suffix(1);
        if (text.ends_with("/.")) {
            text.remove_suffix(2);
        } else {
            break;
        }
    }
    const std::size_t slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return std::string(name);
}

}  // namespace

std::optional<ArchiveFormat> ArchiveFormat::parse(std::string_view name) {
    for (const auto& [text, value] : kNames) {
        if (text == name) return ArchiveFormat(value);
    }
    return std::nullopt;
}

std::string_view ArchiveFormat::canonical_name() const { return kFormats[value_].canonical; }
std::string_view ArchiveFormat::suffix() const { return kFormats[value_].suffix; }
std::string_view ArchiveFormat::level_range_text() const { return kFormats[value_].level_range; }
bool ArchiveFormat::uses_password() const { return kFormats[value_].password; }
std::int32_t ArchiveFormat::min_level() const { return kFormats[value_].min_level; }
std::int32_t ArchiveFormat::max_level() const { return kFormats[value_].max_level; }
// Clamps in 64 bits before narrowing, so an out-of-range value such as 5000000000 becomes 9 for
// zip instead of wrapping. Tar always yields 0.
std::int32_t ArchiveFormat::clamp_level(std::int64_t level) const {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(level, min_level(), max_level()));
}

std::optional<ArchiveFormat> archive_format_from_path(const fs::path& path) {
    const auto name = final_component(path);
    if (!name) return std::nullopt;
    // Lossy decoding lets a name with invalid UTF-8 still be recognised by its ASCII suffix. Only
    // ASCII letters are folded, so "X.TAR.GZ" is taken as tar.gz.
    const std::string lowered = ascii_lower(utf8_lossy(*name));
    for (const auto& [suffix, value] : kRecognisedSuffixes) {
        if (std::string_view(lowered).ends_with(suffix)) return ArchiveFormat(value);
    }
    return std::nullopt;
}

fs::path temp_archive_path(const fs::path& source, ArchiveFormat format) {
    std::string base = "upload";
    // Falls back to "upload" when the path names nothing or when its name is not valid UTF-8.
    if (const auto name = final_component(source); name && is_valid_utf8(*name)) base = *name;

    std::string sanitised;
    // Each ASCII letter, digit, '-', '.' or '_' is kept. Any other character becomes a single '_'
    // because its continuation bytes are skipped, so "my é.zip" becomes "my__.zip".
    for (std::size_t i = 0; i < base.size();) {
        const auto byte = static_cast<unsigned char>(base[i]);
        const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_';
        sanitised.push_back(keep ? static_cast<char>(byte) : '_');
        // One "_" per character, however many bytes its UTF-8 form takes.
        ++i;
        while (i < base.size() && (static_cast<unsigned char>(base[i]) & 0xC0) == 0x80) ++i;
    }

    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    long long nanos = 0;
    // A clock before the epoch leaves the number at 0. Otherwise only the sub-second nanoseconds
    // are taken, and their last three digits form the tag: 123456789 ns gives "789".
    if (since_epoch.count() >= 0) {
        nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000LL;
    }
    char number[8];
    std::snprintf(number, sizeof number, "%03lld", nanos % 1000);

    // With source "photos" and format zip, this gives {temp}/archive789_photos.zip.
    return system_temp_dir() / ("archive" + std::string(number) + "_" + sanitised + std::string(format.suffix()));
}

fs::path default_extract_destination(const fs::path& archive) {
    // Only the bare root and the empty path lack a parent; "x.zip" has the
    // empty parent and so lands in the working directory.
    const bool no_parent = archive.empty() || archive.native().find_first_not_of('/') == std::string::npos;
    const fs::path parent = no_parent ? fs::path(".") : archive.parent_path();
    std::string name = "archive";
    if (const auto component = final_component(archive); component && is_valid_utf8(*component)) name = *component;

    const std::string lowered = ascii_lower(name);
    // Only the first matching suffix is removed. It is compared case-insensitively but cut from
    // the original name, so "downloads/Data.TGZ" gives "downloads/Data".
    for (const std::string_view suffix : {".tar.gz", ".tgz", ".tar.zst", ".tar.zstd", ".tar", ".zip", ".7z"}) {
        if (std::string_view(lowered).ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
            break;
        }
    }
    return parent / name;
}

}  // namespace kevra
