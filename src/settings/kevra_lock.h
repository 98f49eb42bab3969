// ~/.kevra/lock, held while a command changes the settings or the upload
// state, so that two commands at once keep each other's changes.
#pragma once

#include "common/failure.h"
#include "common/file_lock.h"

namespace kevra {

class KevraLock {
public:
    /// Takes the lock. While another command (or any program) holds it,
    /// says so on standard error after a second, and gives up after
    /// KEVRA_TIMEOUT seconds (30 unless set; 0 waits as long as it takes).
    Status acquire();
    bool held() const { return lock_.held(); }

private:
    FileLock lock_;
};

}  // namespace kevra
