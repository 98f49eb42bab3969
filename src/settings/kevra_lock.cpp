/*
 * Creates the ~/.kevra folder when needed and takes the file lock there, waiting no longer than
 * KEVRA_TIMEOUT allows.
 */
#include "settings/kevra_lock.h"

#include "cli/console.h"
#include "common/text.h"
#include "settings/environment.h"

namespace kevra {

Status KevraLock::acquire() {
    auto path = kevra_lock_path();
    if (!path) return std::move(path).failure();
    std::error_code error;
    std::filesystem::create_directories(path->parent_path(), error);
    if (error) return Failure::system("create " + path->parent_path().string(), error.value());
    const auto limit = service_timeout_seconds();
    // No limit, from KEVRA_TIMEOUT=0, is passed on as nullopt; the callback prints the waiting
    // note.
    return lock_.acquire(*path, limit ? std::optional<std::chrono::seconds>(*limit) : std::nullopt, [&] {
        write_stderr("waiting for another kevra command to finish with " + printable(path->string()) +
                     " (it changes the settings or the uploads in progress)...\n");
    });
}

}  // namespace kevra
