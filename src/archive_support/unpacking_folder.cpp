#include "archive_support/unpacking_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "archive_support/archive_format.h"
#include "common/interruption.h"
#include "common/text.h"

namespace kevra {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkingMark = ".kevra-unpacking-";

// The note a signal prints: kept for as long as the unpacking may be interrupted.
std::string g_note;

bool is_own_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

void remove_tree(const fs::path& folder) {
    (void)remove_folder_contents(folder);
    ::rmdir(folder.c_str());
}

}  // namespace

Result<UnpackingFolder> UnpackingFolder::create(const fs::path& archive) {
    const fs::path preferred = default_extract_destination(archive);
    const fs::path parent = preferred.parent_path();
    std::string name = preferred.filename().string();
    // A name made of dots would unpack into the working folder or its
    // parent, and a hidden one over the user's own settings (".ssh").
    const bool only_dots = name.find_first_not_of('.') == std::string::npos;
    const bool take_as_is = !only_dots && !name.starts_with('.');
    if (only_dots) name = "archive";
    UnpackingFolder folder;
    for (unsigned number = take_as_is ? 1 : 2;; ++number) {
        if (number == 100000) return Failure("create " + (parent / name).string(), "every numbered name is taken");
        const std::string candidate = number == 1 ? name : name + "-" + std::to_string(number);
        if (::mkdir((parent / candidate).c_str(), 0777) == 0) {
            folder.path_ = parent / candidate;
            break;
        }
        if (errno != EEXIST) return Failure::system("create " + (parent / candidate).string(), errno);
    }
    // An interruption from here on removes the reserved name (empty until
    // the end) and leaves the working folder to the next unpacking.
    interruption::remember_folder(folder.path_);
    auto working = make_private_folder(parent, "." + folder.path_.filename().string() + std::string(kWorkingMark));
    if (!working) return std::move(working).failure();
    folder.working_ = *working;
    interruption::forget_folder(folder.working_);
    // From here on only the descriptor counts: whatever is put in the
    // folder's place by path later is not written into.
    folder.working_fd_.reset(::open(folder.working_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.working_fd_) return Failure::system("create " + folder.working_.string(), errno);
    g_note = "\nthe unpacking was interrupted; what it had unpacked is left in " + printable(folder.working_.string()) +
             ", which kevra removes at the next unpacking here\n";
    interruption::set_note(g_note.c_str());
    return folder;
}

UnpackingFolder::~UnpackingFolder() {
    if (path_.empty() || done_) return;
    working_fd_.reset();
    if (!working_.empty()) remove_tree(working_);
    ::rmdir(path_.c_str());
    interruption::forget_folder(path_);
    interruption::set_note(nullptr);
}

Status UnpackingFolder::empty_again() { return remove_folder_contents(working_); }

Status UnpackingFolder::complete() {
    // The reserved folder is empty: renaming a folder over an empty one
    // replaces it in one step. Anything put in it meanwhile makes it fail.
    if (::rename(working_.c_str(), path_.c_str()) != 0) {
        return Failure("create " + path_.string(), os_error_text(errno) + "; what was unpacked is in " +
                                                       printable(working_.string()));
    }
    done_ = true;
    interruption::forget_folder(path_);
    interruption::set_note(nullptr);
    return success();
}

std::vector<std::string> UnpackingFolder::remove_leftovers(const fs::path& folder) {
    std::vector<std::string> removed;
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    DIR* dir = ::opendir(where.c_str());
    if (!dir) return removed;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const auto& name : names) {
        // ".{reserved name}.kevra-unpacking-XXXXXX"
        const std::size_t mark = name.rfind(kWorkingMark);
        if (!name.starts_with('.') || mark == std::string::npos || mark < 2 ||
            name.size() != mark + kWorkingMark.size() + 6) {
            continue;
        }
        const fs::path working = folder / name;
        if (!is_own_folder(working)) continue;
        remove_tree(working);
        // The name it was to take, if it is still an empty folder of the user's.
        const fs::path reserved = folder / name.substr(1, mark - 1);
        if (is_own_folder(reserved)) ::rmdir(reserved.c_str());
        removed.push_back(name);
    }
    return removed;
}

}  // namespace kevra
