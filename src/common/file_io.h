// File primitives shared by every subsystem: complete writes, reads in
// pieces and whole, the one atomic replace, and the temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/failure.h"

namespace kevra {

/// Owns a file descriptor and closes it when it goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

/// A file created new and private (0600), never through an existing name or
/// link, and removed when this object goes away unless it is kept (or when
/// a signal ends the program).
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    /// Creates "{folder}/{prefix}XXXXXX" with a random unique ending.
    Result<UniqueFd> create_unique(const std::filesystem::path& folder, std::string_view prefix);
    /// Creates exactly `path`; fails with "create {path}" when anything stands there.
    Result<UniqueFd> create_at(const std::filesystem::path& path);
    /// Creates `name` in `folder`, or, when another run or another user
    /// already holds that name, under the same name in a private folder of
    /// its own (see make_private_folder), which then goes with the file.
    Result<UniqueFd> create_named(const std::filesystem::path& folder, const std::string& name);
    const std::filesystem::path& path() const { return path_; }
    /// The private folder holding the file, if create_named made one.
    const std::optional<std::filesystem::path>& private_folder() const { return private_folder_; }
    /// The file (and its private folder) stay when this object goes away.
    void keep();

private:
    std::filesystem::path path_;
    std::optional<std::filesystem::path> private_folder_;
};

/// A new folder "{parent}/{prefix}XXXXXX" made with mkdtemp: private to the
/// user (0700) and never an existing name, so another user of a shared
/// temporary folder can neither plant files in it nor block its name. A
/// signal's clean-up removes it (interruption::remember_folder).
Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, std::string_view prefix);

/// Removes a private folder and what kevra left in it; never fails.
void remove_private_folder(const std::filesystem::path& folder);

/// Writes all of `data` to `fd`, at its current position or (the `_at`
/// form, with pwrite) at `offset`. Returns 0 or the errno of the failing call.
int write_fully(int fd, std::string_view data);
int write_fully_at(int fd, std::string_view data, std::uint64_t offset);

/// Reads the file at `path` from start to end in pieces of at most
/// `piece_size` bytes and hands each to `consume`, stopping at its first
/// failure, which is returned unchanged. Fails with "open {path}" or
/// "read {path}" over the system error. A FIFO that took the file's place
/// fails rather than blocking.
Status read_file_in_pieces(const std::filesystem::path& path, std::size_t piece_size,
                           const std::function<Status(std::string_view)>& consume);

/// read_file_in_pieces for many files in a row: one buffer, made once and
/// never zero-filled, serves every file, so that a small file costs its
/// open, read and close and nothing in proportion to the buffer.
class PieceReader {
public:
    explicit PieceReader(std::size_t piece_size) : size_(piece_size), piece_(new char[piece_size]) {}
    Status read(const std::filesystem::path& path, const std::function<Status(std::string_view)>& consume);

private:
    std::size_t size_;
    std::unique_ptr<char[]> piece_;
};

/// Reads the whole file into `out`. Returns 0, or the errno of the failing
/// call (ENOENT when the file does not exist, EISDIR for a folder).
int read_whole_file(const std::filesystem::path& path, std::string& out);

/// Creates or truncates `path` and writes `content`; a new file gets `mode`
/// before the umask. Returns 0 or the errno of the failing call.
int write_whole_file(const std::filesystem::path& path, std::string_view content, unsigned mode = 0666);

/// Whether a replaced file must be on disk before its new name is: a flush
/// waits for the file system's journal, and with it for whatever else is
/// waiting to be written (a just-transferred gigabyte takes half a second).
/// `Later` suits a file whose loss in a power cut costs nothing but work:
/// a cache, or a record that only forgets.
enum class Flush { First, Later };

/// Replaces `path` with `content` so that readers see either the old file or
/// the new one whole: a new file with `mode` in the same folder, flushed to
/// disk (unless `flush` says later), then renamed over the old one. Fails
/// with "write {path}".
Status replace_file_atomically(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600,
                               Flush flush = Flush::First);

/// Renames `from` to `to` unless something already stands at `to`, without
/// a moment in which either name is missing. Returns 0 or the errno
/// (EEXIST when `to` is taken).
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

/// Gives the file open at `fd` the name `to`, unless something already
/// stands there: whatever happened to the file's old name meanwhile, the
/// new name is this very file. Returns 0 or the errno (EEXIST when taken).
int link_open_file(int fd, const std::filesystem::path& to);

/// Removes everything inside the folder `folder` (the folder itself stays),
/// never following a symbolic link. Fails with "remove {path}".
Status remove_folder_contents(const std::filesystem::path& folder);

/// The system temporary folder: TMPDIR when set and non-empty, else "/tmp".
std::filesystem::path system_temp_dir();

}  // namespace kevra
