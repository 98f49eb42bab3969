// Visiting a folder tree without following symbolic links.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>

#include "common/failure.h"

namespace kevra {

/// How many folders deep a walk keeps folders open and looks names up
/// relative to them (the kernel then walks one name, not the whole path, per
/// file); deeper, it goes by whole paths, so as not to run out of
/// descriptors.
inline constexpr std::size_t kOpenFoldersLimit = 64;

/// A folder open for listing its names, closed when it goes.
class FolderListing {
public:
    FolderListing() = default;
    ~FolderListing() { close(); }
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    /// Opens what `leaf` names in the folder open as `folder` (with
    /// AT_FDCWD, `leaf` is a whole path), following a link there only when
    /// `follow_link`. Returns 0, or the errno of the failure.
    int open(int folder, const char* leaf, bool follow_link);
    /// The next name other than "." and ".."; nullptr at the end (errno 0)
    /// or on a failure (its errno).
    const char* next();
    /// The open folder, to look its names up in.
    int fd() const { return ::dirfd(dir_); }
    void close();

private:
    DIR* dir_ = nullptr;
};

/// Calls `visit` for `root` and then every entry below it, depth first, each
/// folder before its contents, siblings in the order the folder lists them.
/// A link at `root` is followed; links below it are visited as links (lstat)
/// and never descended into. Stops at the first failure: a folder that cannot
/// be listed (the system error) or a visit that fails.
Status walk_tree(const std::filesystem::path& root,
                 const std::function<Status(const std::filesystem::path& path, const struct stat& st)>& visit);

}  // namespace kevra
