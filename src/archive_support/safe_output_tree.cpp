#include "archive_support/safe_output_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kevra {
namespace fs = std::filesystem;

std::optional<std::vector<std::string>> safe_entry_components(std::string_view stored_name) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= stored_name.size()) {
        const std::size_t slash = stored_name.find('/', start);
        const std::string_view part =
            stored_name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") components.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (components.empty()) return std::nullopt;
    return components;
}

SafeOutputTree::~SafeOutputTree() {
    if (root_ >= 0) ::close(root_);
}

Status SafeOutputTree::open(const fs::path& destination) {
    destination_ = destination;
    std::error_code error;
    fs::create_directories(destination, error);
    if (error) return Failure::system("create " + destination.string(), error.value());
    root_ = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_ < 0) return Failure::system("create " + destination.string(), errno);
    return success();
}

fs::path SafeOutputTree::path_of(const std::vector<std::string>& components) const {
    fs::path path = destination_;
    for (const auto& part : components) path /= part;
    return path;
}

Result<int> SafeOutputTree::open_folder(const std::vector<std::string>& components, std::size_t count) {
    int current = ::dup(root_);
    for (std::size_t i = 0; i < count; ++i) {
        if (::mkdirat(current, components[i].c_str(), 0777) != 0 && errno != EEXIST) {
            const int error = errno;
            ::close(current);
            return Failure::system("create " + path_of({components.begin(), components.begin() + i + 1}).string(),
                                   error);
        }
        const int next = ::openat(current, components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(current);
        if (next < 0) {
            return Failure::system("create " + path_of({components.begin(), components.begin() + i + 1}).string(),
                                   error);
        }
        current = next;
    }
    return current;
}

Status SafeOutputTree::make_folders(const std::vector<std::string>& components) {
    auto folder = open_folder(components, components.size());
    if (!folder) return std::move(folder).failure();
    ::close(*folder);
    return success();
}

Result<int> SafeOutputTree::create_file(const std::vector<std::string>& components) {
    auto folder = open_folder(components, components.size() - 1);
    if (!folder) return folder;
    const std::string& name = components.back();
    // Replace rather than truncate: an existing hard or symbolic link at this
    // name must not carry the write to a file outside the destination.
    struct stat st {};
    if (::fstatat(*folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        ::unlinkat(*folder, name.c_str(), 0);
    }
    const int fd = ::openat(*folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    const int error = errno;
    ::close(*folder);
    if (fd < 0) return Failure::system("create " + path_of(components).string(), error);
    return fd;
}

}  // namespace kevra
