// An exclusive lock held through a file, for read-modify-write of files that
// two kevra commands may change at once.
#pragma once

#include <filesystem>

#include "common/failure.h"
#include "common/file_io.h"

namespace kevra {

class FileLock {
public:
    /// Waits for the lock on `path` (created 0600 when missing). Fails with
    /// "lock {path}". The lock is held until this object goes away (or the process ends).
    Status acquire(const std::filesystem::path& path);

private:
    UniqueFd fd_;
};

/// Removes what saves of `path` that a kill interrupted left beside it
/// (replace_file_atomically's ".{name}.tmp-*" files). Only safe while the
/// lock that guards saves of `path` is held.
void remove_abandoned_replacements(const std::filesystem::path& path);

}  // namespace kevra
