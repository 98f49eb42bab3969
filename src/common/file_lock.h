// An exclusive lock held through a file, for read-modify-write of files that
// two kevra commands may change at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/failure.h"
#include "common/file_io.h"

namespace kevra {

class FileLock {
public:
    /// Takes the lock on `path` (created 0600 when missing), waiting while
    /// another process holds it: `on_wait` is called once, when it has
    /// waited a second, and the wait ends after `limit` (never without
    /// one). Fails with "lock {path}". The lock is held until this object
    /// goes away (or the process ends).
    Status acquire(const std::filesystem::path& path, std::optional<std::chrono::seconds> limit = std::nullopt,
                   const std::function<void()>& on_wait = {});
    bool held() const { return static_cast<bool>(fd_); }

private:
    UniqueFd fd_;
};

/// Removes what saves of `path` that a kill interrupted left beside it
/// (replace_file_atomically's ".{name}.tmp-*" files). Only safe while the
/// lock that guards saves of `path` is held.
void remove_abandoned_replacements(const std::filesystem::path& path);

}  // namespace kevra
