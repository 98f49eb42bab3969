// Visiting a folder tree without following symbolic links.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "common/failure.h"

namespace kevra {

/// Calls `visit` for `root` and then every entry below it, depth first, each
/// folder before its contents, siblings in the order the folder lists them.
/// A link at `root` is followed; links below it are visited as links (lstat)
/// and never descended into. Stops at the first failure: a folder that cannot
/// be listed (the system error) or a visit that fails.
Status walk_tree(const std::filesystem::path& root,
                 const std::function<Status(const std::filesystem::path& path, const struct stat& st)>& visit);

}  // namespace kevra
