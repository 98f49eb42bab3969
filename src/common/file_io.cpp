/*
 * Low-level file work over POSIX calls: each call retries EINTR, and each error becomes either an
 * errno or a Failure naming the action and the path. UniqueFd owns every descriptor opened here,
 * so an early return closes it; release hands the descriptor to closedir, or to an explicit close
 * whose error must be seen. TemporaryFile and make_private_folder register each name they create
 * with interruption, so that a signal removes it, and they forget the name again once it is
 * removed or kept. replace_file_atomically writes a hidden sibling file and renames it over the
 * target.
 */
#include "common/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/interruption.h"

namespace kevra {
namespace fs = std::filesystem;

// A short write only advances the view: writing 10 bytes where write returns 4 leaves 6 bytes for
// the next call.
int write_fully(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// The offset moves with each partial write, so the next pwrite continues right after it; the
// descriptor's own position is left untouched.
int write_fully_at(int fd, std::string_view data, std::uint64_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

Status read_file_in_pieces(const fs::path& path, std::size_t piece_size,
                           const std::function<Status(std::string_view)>& consume) {
    PieceReader reader(piece_size);
    return reader.read(path, consume);
}

Status PieceReader::read(const fs::path& path, const std::function<Status(std::string_view)>& consume) {
    // O_NONBLOCK keeps the open and the reads from waiting on a FIFO; on a regular file it changes
    // nothing.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return Failure::system("open " + path.string(), errno);
    bool advised = false;
    for (;;) {
        const ssize_t n = ::read(fd.get(), piece_.get(), size_);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failure::system("read " + path.string(), errno);
        }
        // A first read of 0 means an empty file, and consume is then never called.
        if (n == 0) return success();
        // Only a file longer than one piece gains from a wider read-ahead;
        // a small file is spared the call.
        if (!advised && static_cast<std::size_t>(n) == size_) {
            ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
            advised = true;
        }
        // The view points into the one reused buffer, which the next read overwrites, so consume
        // must copy whatever it keeps.
        if (auto consumed = consume(std::string_view(piece_.get(), static_cast<std::size_t>(n))); !consumed) {
            return consumed;
        }
    }
}

// The old descriptor is closed with its result ignored; write_whole_file uses release instead so
// that it can see the close result.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

TemporaryFile::~TemporaryFile() {
    // An empty path means nothing was created, or keep was called, so nothing is removed.
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    interruption::forget_file(path_);
    if (private_folder_) remove_private_folder(*private_folder_);
}

// Clearing path_ makes the destructor return early, which leaves both the file and any private
// folder in place.
void TemporaryFile::keep() {
    interruption::forget_file(path_);
    if (private_folder_) interruption::forget_folder(*private_folder_);
    path_.clear();
}

Result<UniqueFd> TemporaryFile::create_named(const fs::path& folder, const std::string& name) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    fs::path path = folder / name;
    UniqueFd fd(::open(path.c_str(), kFlags, 0600));
    // O_EXCL with O_NOFOLLOW never opens an existing file or a link planted at the name; EEXIST
    // retries the name inside a new private folder.
    if (!fd && errno == EEXIST) {
        auto own = make_private_folder(folder, "kevra-");
        if (!own) return std::move(own).failure();
        // The folder is stored before the second open, so the failure path below removes it.
        private_folder_ = *own;
        path = *own / name;
        fd.reset(::open(path.c_str(), kFlags, 0600));
    }
    if (!fd) {
        // errno is saved first because the calls made by remove_private_folder may change it.
        const int error = errno;
        if (private_folder_) remove_private_folder(*private_folder_);
        private_folder_.reset();
        return Failure::system("create " + path.string(), error);
    }
    path_ = path;
    interruption::remember_file(path_);
    return fd;
}

Result<fs::path> make_private_folder(const fs::path& parent, std::string_view prefix) {
    // mkdtemp rewrites the six X's in pattern in place, so afterwards pattern holds the real
    // folder name.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return Failure::system("create a folder in " + parent.string(), errno);
    interruption::remember_folder(pattern);
    return fs::path(pattern);
}

// Errors are ignored: if emptying fails, rmdir fails too and the folder stays, yet interruption
// forgets it either way.
void remove_private_folder(const fs::path& folder) {
    (void)remove_folder_contents(folder);
    ::rmdir(folder.c_str());
    interruption::forget_folder(folder);
}

Result<UniqueFd> TemporaryFile::create_unique(const fs::path& folder, std::string_view prefix) {
    std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));  // mode 0600, O_EXCL
    if (!fd) return Failure::system("create a temporary file in " + folder.string(), errno);
    path_ = pattern;
    interruption::remember_file(path_);
    return fd;
}

Result<UniqueFd> TemporaryFile::create_at(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Failure::system("create " + path.string(), errno);
    path_ = path;
    interruption::remember_file(path_);
    return fd;
}

int read_whole_file(const fs::path& path, std::string& out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    out.clear();
    // Only a regular file's size is used to reserve; other kinds of file start empty and grow as
    // they are read.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return 0;
}

int write_whole_file(const fs::path& path, std::string_view content, unsigned mode) {
    // mode applies only when the file is created; an existing file keeps its permissions and is
    // truncated.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return errno;
    if (const int error = write_fully(fd.get(), content); error != 0) return error;
    // Closing here rather than in the destructor lets a close failure be returned.
    if (::close(fd.release()) != 0) return errno;
    return 0;
}

Status replace_file_atomically(const fs::path& path, std::string_view content, unsigned mode, Flush flush) {
    // A bare "a.json" gets "."; the temporary file must sit in the same folder as the target for
    // rename to replace it.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");

    std::random_device entropy;
    fs::path temp;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
        // For "conf/a.json" this gives "conf/.a.json.tmp-{pid}-{random}", which is the prefix
        // remove_abandoned_replacements looks for. Only EEXIST draws a new random name, up to 16
        // tries; any other error stops the loop.
        temp = folder / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                         std::to_string(entropy()));
        raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (raw_fd < 0 && errno != EEXIST) break;
    }
    if (raw_fd < 0) return Failure::system("write " + path.string(), errno);
    UniqueFd fd(raw_fd);

    // Every failure after creation unlinks the temporary file; if fd still owns the descriptor, it
    // closes on return.
    auto fail = [&](int error) -> Status {
        ::unlink(temp.c_str());
        return Failure::system("write " + path.string(), error);
    };
    // The umask may have narrowed the mode on creation; the caller's mode is
    // what the file must carry (0600 for files that hold passwords).
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (const int error = write_fully(fd.get(), content); error != 0) return fail(error);
    // With Flush::Later, the data may still be unwritten to disk when rename makes it visible.
    if (flush == Flush::First && ::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    // rename swaps the name in one step, so readers see either the old file or the new one.
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);

    return success();
}

int rename_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL comes from a file system without the flag and ENOSYS from a kernel without renameat2;
    // only these two errors fall back to link, which fails with EEXIST when to is taken. After a
    // successful link, the result of unlink is not checked.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without RENAME_NOREPLACE: a new link fails when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

int link_open_file(int fd, const fs::path& to) {
    // Linking through the descriptor's /proc entry with AT_SYMLINK_FOLLOW names the file that fd
    // refers to, not whatever now stands at its old path.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

namespace {

// Empties the folder open at `folder_fd`; `shown` names it in failures.
Status remove_contents_at(int folder_fd, const fs::path& shown) {
    // closedir closes the descriptor that fdopendir was given, so a duplicate is handed over and
    // folder_fd stays open for unlinkat.
    UniqueFd listing(::dup(folder_fd));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!dir) return Failure::system("remove " + shown.string(), errno);
    listing.release();
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; clearing errno first tells the two
    // apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return Failure::system("remove " + shown.string(), errno);
    for (const auto& name : names) {
        if (::unlinkat(folder_fd, name.c_str(), 0) == 0) continue;
        // unlinkat without flags refuses a folder with EISDIR or EPERM, and only those errors lead
        // into the folder. A symbolic link was already removed by the unlinkat above, so it is
        // never followed.
        if (errno != EISDIR && errno != EPERM) return Failure::system("remove " + (shown / name).string(), errno);
        UniqueFd child(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) return Failure::system("remove " + (shown / name).string(), errno);
        // The child is emptied, then removed with AT_REMOVEDIR; shown grows at each level, so a
        // failure reads like "remove /tmp/x/a/b".
        if (auto emptied = remove_contents_at(child.get(), shown / name); !emptied) return emptied;
        if (::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) != 0) {
            return Failure::system("remove " + (shown / name).string(), errno);
        }
    }
    return success();
}

}  // namespace

Status remove_folder_contents(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Failure::system("remove " + folder.string(), errno);
    return remove_contents_at(fd.get(), folder);
}

fs::path system_temp_dir() {
    const char* value = std::getenv("TMPDIR");
    if (value != nullptr && *value != '\0') return fs::path(value);
    return fs::path("/tmp");
}

}  // namespace kevra
