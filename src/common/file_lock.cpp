/*
 * Serialises kevra commands with flock on a lock file, and deletes what an interrupted save left
 * behind. acquire polls a non-blocking flock instead of blocking, so it can report a long wait
 * once and give up at the limit. The descriptor, and with it the lock, moves into fd_ only on
 * success, so held stays false after a failure.
 */
#include "common/file_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace kevra {
namespace fs = std::filesystem;

Status FileLock::acquire(const fs::path& path, std::optional<std::chrono::seconds> limit,
                         const std::function<void()>& on_wait) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Failure::system("lock " + path.string(), errno);
    const auto started = std::chrono::steady_clock::now();
    bool said = false;
    // The lock is polled every 50 ms, and EINTR retries at once.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Failure::system("lock " + path.string(), errno);
        const auto waited = std::chrono::steady_clock::now() - started;
        if (!said && waited >= std::chrono::seconds(1)) {
            said = true;
            if (on_wait) on_wait();
        }
        if (limit && waited >= *limit) {
            const auto seconds = limit->count();
            // With a limit of 1 this reads "another program has held it for 1 second; try again
            // later".
            return Failure("lock " + path.string(), "another program has held it for " + std::to_string(seconds) +
                                                        (seconds == 1 ? " second" : " seconds") + "; try again later");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fd_ = std::move(fd);
    return success();
}

void remove_abandoned_replacements(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string prefix = "." + path.filename().string() + ".tmp-";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        // Errors are ignored, including on entries that are folders.
        if (std::string_view(entry->d_name).starts_with(prefix)) ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace kevra
