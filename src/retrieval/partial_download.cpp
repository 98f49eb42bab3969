#include "retrieval/partial_download.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "upload/hash_verification.h"

namespace kevra {
namespace fs = std::filesystem;

fs::path partial_download_path(const std::string& saved_name, const std::string& url) {
    const std::string suffix = "." + hash_bytes_blake3(url).substr(0, 8) + ".kevra-part";
    std::string stem = saved_name;
    // The partial name must still fit where the saved name fits.
    if (stem.size() + suffix.size() > NAME_MAX) {
        stem.resize(NAME_MAX - suffix.size());
        while (!stem.empty() && !is_valid_utf8(stem)) stem.pop_back();
    }
    return fs::path(stem + suffix);
}

Status PartialDownload::open(const fs::path& path) {
    path_ = path;
    const auto not_ours = [&](const std::string& why) {
        return Failure(printable(path.string()) + " is not a partial download of kevra's (" + why +
                       "); move it away and try again");
    };
    // O_NONBLOCK: a FIFO planted at this name must not stall the open.
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd_) {
        if (errno == ELOOP) return not_ours("a symbolic link");
        return Failure::system("create " + path.string(), errno);
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return Failure::system("stat " + path.string(), errno);
    if (!S_ISREG(st.st_mode)) return not_ours("not a plain file");
    if (st.st_nlink != 1) return not_ours("it has other names");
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
        fd_.reset();
        ::unlink(path_.c_str());
    }
}

Status PartialDownload::finish(const fs::path& saved_name) {
    fd_.reset();
    if (const int error = rename_without_replacing(path_, saved_name); error != 0) {
        if (error == EEXIST) {
            return Failure(printable(saved_name.string()) + " appeared while the download ran; the download is kept as " +
                           printable(path_.string()));
        }
        return Failure::system("keep " + saved_name.string(), error);
    }
    return success();
}

}  // namespace kevra
