#include "common/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kevra {

int FolderListing::open(int folder, const char* leaf, bool follow_link) {
    close();
    const int opened = ::openat(folder, leaf, O_RDONLY | O_DIRECTORY | (follow_link ? 0 : O_NOFOLLOW) | O_CLOEXEC);
    if (opened < 0) return errno;
    dir_ = ::fdopendir(opened);
    if (!dir_) {
        const int error = errno;
        ::close(opened);
        return error;
    }
    return 0;
}

const char* FolderListing::next() {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir_);
        if (!entry) return nullptr;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        return name;
    }
}

void FolderListing::close() {
    if (dir_) ::closedir(dir_);
    dir_ = nullptr;
}

namespace {

// Visits what `leaf` names in the folder open as `folder` (or, with
// AT_FDCWD, the whole path); the lookup walks one name rather than the
// whole path again for every file.
Status walk_entry(int folder, const char* leaf, const std::filesystem::path& path, std::size_t depth,
                  const std::function<Status(const std::filesystem::path& path, const struct stat& st)>& visit) {
    // The root is what the caller named, so a link there is followed, as
    // the caller's own look at it was; every link below stays a link.
    const bool root = depth == 0;
    struct stat st {};
    if (::fstatat(folder, leaf, &st, root ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        return Failure::system("read metadata", errno).wrap(path.string());
    }
    if (auto visited = visit(path, st); !visited) return visited;
    if (!S_ISDIR(st.st_mode)) return success();

    FolderListing listing;
    if (const int error = listing.open(folder, leaf, root); error != 0) return Failure::system(path.string(), error);
    const bool by_folder = depth < kOpenFoldersLimit;
    while (const char* name = listing.next()) {
        const std::filesystem::path child = path / name;
        auto walked = by_folder ? walk_entry(listing.fd(), name, child, depth + 1, visit)
                                : walk_entry(AT_FDCWD, child.c_str(), child, depth + 1, visit);
        if (!walked) return walked;
    }
    if (errno != 0) return Failure::system(path.string(), errno);
    return success();
}

}  // namespace

Status walk_tree(const std::filesystem::path& root,
                 const std::function<Status(const std::filesystem::path& path, const struct stat& st)>& visit) {
    return walk_entry(AT_FDCWD, root.c_str(), root, 0, visit);
}

}  // namespace kevra
