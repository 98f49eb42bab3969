#include "common/directory_walk.h"

#include <dirent.h>

#include <cerrno>
#include <string>

namespace kevra {

Status walk_tree(const std::filesystem::path& root,
                 const std::function<Status(const std::filesystem::path& path, const struct stat& st)>& visit) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) return Failure::system("read metadata", errno).wrap(root.string());
    if (auto visited = visit(root, st); !visited) return visited;
    if (!S_ISDIR(st.st_mode)) return success();

    DIR* dir = ::opendir(root.c_str());
    if (!dir) return Failure::system(root.string(), errno);
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) return Failure::system(root.string(), errno);
            return success();
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (auto walked = walk_tree(root / name, visit); !walked) return walked;
    }
}

}  // namespace kevra
