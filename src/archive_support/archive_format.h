// The five archive formats, their names, suffixes and level rules, and the
// names derived from them: recognising an archive by its file name, the
// temporary archive of an upload, and the default extraction folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kevra {

class ArchiveFormat {
public:
    enum Value : std::uint8_t { Zip, SevenZip, Tar, TarGzip, TarZst };

    constexpr ArchiveFormat(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    /// Exact, case-sensitive match of a name or alias ("gz", "7zip", "zstd"...).
    static std::optional<ArchiveFormat> parse(std::string_view name);

    /// "zip", "7z", "tar", "tar.gzip" or "tar.zst".
    std::string_view canonical_name() const;
    /// ".zip", ".7z", ".tar", ".tar.gz" or ".tar.zst".
    std::string_view suffix() const;
    /// The range shown at the level prompt: "0-9", "1-9", "-7 to 22"; empty for tar.
    std::string_view level_range_text() const;
    /// The lowest and highest level (0 and 0 for tar, which has none).
    std::int32_t min_level() const;
    std::int32_t max_level() const;
    /// `level` brought into the format's range.
    std::int32_t clamp_level(std::int64_t level) const;
    /// Whether an archive password applies (zip and 7z).
    bool uses_password() const;
    bool has_level() const { return value_ != Tar; }

private:
    Value value_;
};

/// The format a file name announces (".tar.gz", ".tgz", ".tar.zst", ".tar.zstd",
/// ".tar", ".7z", ".zip", ASCII case ignored), or nothing.
std::optional<ArchiveFormat> archive_format_from_path(const std::filesystem::path& path);

/// "{TMPDIR}/archive{NNN}_{sanitised name}{suffix}". Only computed; nothing is created.
std::filesystem::path temp_archive_path(const std::filesystem::path& source, ArchiveFormat format);

/// The archive's path without its archive suffix ("downloads/x.tar.gz" -> "downloads/x").
std::filesystem::path default_extract_destination(const std::filesystem::path& archive);

}  // namespace kevra
