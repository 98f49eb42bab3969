// A 7z archive writer: files packed into solid LZMA2 blocks (compressed in
// independent chunks on every core, joined into one LZMA2 stream), an
// LZMA-compressed header, and with a password 7zAES over both, so that
// without it not even the names can be read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive_support/pipelines/archive_output.h"
#include "common/failure.h"

namespace kevra {

/// The files of a 7z archive, in the order they are stored, kept compactly:
/// names in blocks of text and a few numbers each, so that a million files
/// take tens of MiB rather than hundreds.
class SevenZipFiles {
public:
    /// Files are read from `root` joined with their names, unless added with a path.
    explicit SevenZipFiles(std::filesystem::path root = {}) : root_(std::move(root)) {}

    /// Adds `name` (the name inside the archive, "/" separated) with the
    /// size and time of `st`; read from `path` when one is given. A file
    /// whose size changes before it is read fails the archive.
    void add(std::string_view name, const struct stat& st, std::string_view path = {});

    std::size_t count() const { return entries_.size(); }
    std::string_view name(std::size_t i) const;
    std::filesystem::path path(std::size_t i) const;
    std::uint64_t size(std::size_t i) const { return entries_[i].size; }
    std::uint64_t mtime(std::size_t i) const { return entries_[i].mtime; }  ///< FILETIME

private:
    struct Entry {
        std::uint32_t block, at;  // where the name (and the path after it) is in `text_`
        std::uint32_t name_length, path_length;
        std::uint64_t size, mtime;
    };
    std::filesystem::path root_;
    std::vector<std::string> text_;
    std::vector<Entry> entries_;
};

/// Writes `files` into `out` at xz preset `level` (0-9), encrypted with
/// `password` when given. Failures name the file or the codec.
Status write_seven_zip(ArchiveOutput& out, const SevenZipFiles& files, std::uint32_t level,
                       const std::optional<std::string>& password);

}  // namespace kevra
