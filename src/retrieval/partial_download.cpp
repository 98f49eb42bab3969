/*
 * Keeps a download in a private partial file beside its final name and gives it that name once it
 * is whole. open creates the partial, or checks and locks an existing one. The caller then appends
 * through fd(), may call restart or discard_if_empty, and calls finish, which links the open file
 * to the saved name and removes the partial name.
 */
#include "retrieval/partial_download.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "upload/hash_verification.h"

namespace kevra {
namespace fs = std::filesystem;

fs::path partial_download_path(const std::string& saved_name, const std::string& url) {
    const std::string suffix = "." + hash_bytes_blake3(url).substr(0, 8) + ".kevra-part";
    const fs::path saved(saved_name);
    std::string stem = saved.filename().string();
    // The partial name must still fit where the saved name fits.
    if (stem.size() + suffix.size() > NAME_MAX) {
        stem.resize(NAME_MAX - suffix.size());
        while (!stem.empty() && !is_valid_utf8(stem)) stem.pop_back();
    }
    return saved.parent_path() / (stem + suffix);
}

Status PartialDownload::open(const fs::path& path) {
    path_ = path;
    const std::string shown = printable(path.string());
    const auto not_ours = [&](const std::string& why) {
        return Failure(shown + " is not a partial download of yours (" + why +
                       "); kevra will not continue it: remove it, or download in another folder");
    };
    // O_NONBLOCK: a FIFO planted at this name must not stall the open.
    constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // O_EXCL makes creation fail on an existing name instead of reusing it, so a newly created
    // file is known to be kevra's; only on EEXIST is the existing one opened, and it is then
    // checked below.
    fd_.reset(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
    if (!fd_ && errno == EEXIST) fd_.reset(::open(path.c_str(), kFlags));
    if (!fd_) {
        if (errno == ELOOP) return not_ours("a symbolic link");
        return Failure::system("create " + path.string(), errno);
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return Failure::system("stat " + path.string(), errno);
    if (!S_ISREG(st.st_mode)) return not_ours("not a plain file");
    if (st.st_nlink != 1) return not_ours("it has other names");
    if (st.st_uid != ::geteuid()) return not_ours("it belongs to another user");
    if ((st.st_mode & 022) != 0) return not_ours("others may write to it");
    // LOCK_NB refuses a second run outright instead of waiting for the first.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return Failure("another download of this share is running in this folder (into " + shown +
                           "); let it finish, or stop it first");
        }
        return Failure::system("lock " + path.string(), errno);
    }
    ::fcntl(fd_.get(), F_SETFL, O_APPEND);
    return success();
}

std::uint64_t PartialDownload::size() const {
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

Status PartialDownload::restart() {
    if (::ftruncate(fd_.get(), 0) != 0) return Failure::system("write " + path_.string(), errno);
    return success();
}

void PartialDownload::discard_if_empty() {
    if (fd_ && size() == 0) {
        ::unlink(path_.c_str());
        fd_.reset();
    }
}

Status PartialDownload::finish(const fs::path& saved_name) {
    struct stat ours {}, named {};
    const auto still_ours = [&] {
        return ::fstat(fd_.get(), &ours) == 0 && ::lstat(path_.c_str(), &named) == 0 && ours.st_dev == named.st_dev &&
               ours.st_ino == named.st_ino;
    };
    int error = link_open_file(fd_.get(), saved_name);
    // Without /proc the partial name is linked, once it is seen to still be this file.
    if (error == ENOENT && !std::filesystem::exists("/proc/self/fd")) {
        // The link by name goes ahead only while the partial path still names the open file (same
        // device and inode); otherwise ENOENT stands.
        error = still_ours() ? (::link(path_.c_str(), saved_name.c_str()) == 0 ? 0 : errno) : ENOENT;
    }
    if (error != 0) {
        // EEXIST means a file already stands at the saved name; it is left untouched and the
        // partial is kept.
        if (error == EEXIST) {
            return Failure(printable(saved_name.string()) + " appeared while the download ran; the download is kept as " +
                           printable(path_.string()));
        }
        return Failure::system("keep " + saved_name.string(), error);
    }
    // The partial name goes only while it is still this file's.
    if (still_ours()) ::unlink(path_.c_str());
    fd_.reset();
    return success();
}

}  // namespace kevra
