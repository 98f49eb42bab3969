/*
 * Maps stored entry names to path components, then creates folders and files below one destination
 * descriptor, opening every step relative to its parent with O_NOFOLLOW. open() sets root_.
 * open_folder() walks from root_, or from the folder kept open by the last call, and keeps the
 * folder it reaches in cached_ and cached_fd_. make_folders() and create_file() go through that
 * cache, so forget_open_folder() must be called whenever something else changes the tree.
 * remove_file() walks from root_ on its own.
 */
#include "archive_support/safe_output_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "cli/progress.h"

namespace kevra {
namespace fs = std::filesystem;

// Example: "/a//./b/" gives {a, b}, while "a/../b" and "./" give nothing. Looping while start <=
// size also visits the empty part after a trailing slash.
std::optional<std::vector<std::string>> safe_entry_components(std::string_view stored_name) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= stored_name.size()) {
        const std::size_t slash = stored_name.find('/', start);
        const std::string_view part =
            stored_name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // A ".." rejects the whole name, even where the path would stay inside.
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") components.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (components.empty()) return std::nullopt;
    return components;
}

Status write_output(int fd, std::string_view data, std::uint64_t offset) {
    if (const int error = write_fully_at(fd, data, offset); error != 0) return Failure(os_error_text(error));
    ProgressLine::report(data.size());
    return success();
}

Status SafeOutputTree::open(const ExtractionFolder& destination) {
    destination_ = destination.path;
    if (destination.fd >= 0) {
        // The caller's descriptor is duplicated, so the tree owns and closes its own copy and
        // keeps writing into the folder opened earlier, whatever the path names now.
        root_.reset(::fcntl(destination.fd, F_DUPFD_CLOEXEC, 0));
        if (!root_) return Failure::system("create " + destination.path.string(), errno);
        return success();
    }
    std::error_code error;
    fs::create_directories(destination.path, error);
    if (error) return Failure::system("create " + destination.path.string(), error.value());
    root_.reset(::open(destination.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root_) return Failure::system("create " + destination.path.string(), errno);
    return success();
}

fs::path SafeOutputTree::path_of(const std::vector<std::string>& components) const {
    fs::path path = destination_;
    for (const auto& part : components) path /= part;
    return path;
}

// Entries come folder by folder, so the folder of the last one is kept open:
// most files then cost no folder lookups at all.
Result<int> SafeOutputTree::open_folder(const std::vector<std::string>& components, std::size_t count) {
    // The descriptor returned is owned by cached_fd_ and stays open only until the next call.
    if (cached_fd_ && cached_.size() == count && std::equal(cached_.begin(), cached_.end(), components.begin())) {
        return cached_fd_.get();
    }
    // Go on from the cached folder when it lies on the way, else from the top.
    std::size_t start = 0;
    UniqueFd current;
    // Example: with {a, b} cached, a request for {a, b, c} with count 3 starts at index 2 from b's
    // descriptor.
    if (cached_fd_ && cached_.size() < count && std::equal(cached_.begin(), cached_.end(), components.begin())) {
        start = cached_.size();
        current = std::move(cached_fd_);
    }
    // The cache is emptied before the walk, so a failure part way through leaves nothing cached.
    cached_.clear();
    cached_fd_.reset();
    for (std::size_t i = start; i < count; ++i) {
        const auto failure = [&](int error) {
            return Failure::system("create " + path_of({components.begin(), components.begin() + i + 1}).string(),
                                   error);
        };
        const int at = current ? current.get() : root_.get();
        const char* name = components[i].c_str();
        constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(::openat(at, name, kFolderFlags));
        if (!next && errno == ENOENT) {
            // EEXIST is accepted when something appears at the name between the open and the
            // mkdir. It is then opened again with the same flags, so a link made there is still
            // refused.
            if (::mkdirat(at, name, 0777) != 0 && errno != EEXIST) return failure(errno);
            next.reset(::openat(at, name, kFolderFlags));
        }
        if (!next) return failure(errno);
        current = std::move(next);
    }
    if (!current) return root_.get();
    cached_.assign(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(count));
    cached_fd_ = std::move(current);
    return cached_fd_.get();
}

Status SafeOutputTree::make_folders(const std::vector<std::string>& components) {
    auto folder = open_folder(components, components.size());
    if (!folder) return std::move(folder).failure();
    return success();
}

void SafeOutputTree::remove_file(const std::vector<std::string>& components) {
    // Working on a duplicate keeps root_ open across the resets. Any folder that cannot be opened
    // ends the walk, and errors are ignored.
    UniqueFd folder(::dup(root_.get()));
    for (std::size_t i = 0; folder && i + 1 < components.size(); ++i) {
        folder.reset(::openat(folder.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (folder) ::unlinkat(folder.get(), components.back().c_str(), 0);
}

void SafeOutputTree::forget_open_folder() {
    cached_.clear();
    cached_fd_.reset();
}

Result<UniqueFd> SafeOutputTree::create_file(const std::vector<std::string>& components, mode_t mode) {
    // components must not be empty, since its last part is the file name.
    auto folder = open_folder(components, components.size() - 1);
    if (!folder) return std::move(folder).failure();
    const std::string& name = components.back();
    // Readable as well: a shared mapping of the file, through which a large
    // zip entry is decoded, needs both.
    constexpr int kFileFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // O_CREAT with O_EXCL fails on any existing name, a symbolic link included, rather than
    // opening it.
    UniqueFd file(::openat(*folder, name.c_str(), kFileFlags, mode));
    // Replace rather than truncate: an existing hard or symbolic link at this
    // name must not carry the write to a file outside the destination.
    struct stat st {};
    // Only a non-folder is removed; an existing folder leaves EEXIST to be reported.
    if (!file && errno == EEXIST && ::fstatat(*folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode)) {
        ::unlinkat(*folder, name.c_str(), 0);
        file.reset(::openat(*folder, name.c_str(), kFileFlags, mode));
    }
    if (!file) {
        const int error = errno;
        return Failure::system("create " + path_of(components).string(), error);
    }
    ProgressLine::report(0, 1);
    return file;
}

}  // namespace kevra
