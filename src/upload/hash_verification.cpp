/*
 * Hashes files and byte strings with BLAKE3 and prints the verdict after an upload.
 * hash_file_blake3 opens the path and passes the descriptor to hash_open_file_blake3. That
 * function wraps blake3_file_hex and feeds a progress line from its callback.
 */
#include "upload/hash_verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <cstdio>

#include "cli/console.h"
#include "cli/progress.h"
#include "common/text.h"
#include "common/content_hash.h"
#include "common/file_io.h"

namespace kevra {

Result<std::string> hash_file_blake3(const std::filesystem::path& path, std::string_view what) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return Failure::system("open " + path.string(), errno);
    return hash_open_file_blake3(fd.get(), path, what);
}

Result<std::string> hash_open_file_blake3(int fd, const std::filesystem::path& shown, std::string_view what) {
    struct stat st {};
    // Only a regular file gives the progress line a total; for anything else st_size means
    // nothing, so the line runs without one.
    const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ProgressLine progress(what.empty() ? "hashing " + printable(shown.filename().string()) : std::string(what),
                          sized ? std::optional<std::uint64_t>(st.st_size) : std::nullopt);
    std::uint64_t shown_so_far = 0;
    // The callback reports a running total while the progress line wants increments, so the
    // difference is passed: totals of 1 MiB and then 2 MiB advance it by 1 MiB each time.
    return blake3_file_hex(fd, shown, [&](std::uint64_t done) {
        progress.advance(done - shown_so_far);
        shown_so_far = done;
    });
}

std::string hash_bytes_blake3(std::string_view bytes) { return blake3_hex(bytes); }

bool report_hashcheck_upload(const std::optional<std::string>& local_hash,
                             const std::optional<std::string>& server_hash) {
    // An absent hash means nothing was checked, which is not counted as a mismatch.
    if (!local_hash || !server_hash) return true;
    const bool same = *local_hash == *server_hash;
    const std::string line = same ? color_text("STATUS: Uploaded file hash matches source file!", "32") + "\n"
                                  : color_text("WARNING", "31") + ": uploaded hash does not match source hash!\n";
    write_stderr(line);
    return same;
}

}  // namespace kevra
