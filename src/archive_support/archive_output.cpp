/*
 * Writes an archive file through a 1 MiB buffer. create opens a new owner-only file, write appends
 * through the buffer, write_at patches earlier bytes in place, and close flushes and releases the
 * descriptor. The destructor closes without flushing.
 */
#include "archive_support/archive_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"

namespace kevra {
namespace {
constexpr std::size_t kBufferSize = 1 << 20;
}

ArchiveOutput::~ArchiveOutput() {
    if (fd_ >= 0) ::close(fd_);
}

Status ArchiveOutput::create(const std::filesystem::path& path) {
    // The archive holds copies of the user's files in a shared temporary
    // folder: 0600, and O_EXCL|O_NOFOLLOW so a planted file or link is
    // never written through.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return Failure::system("create " + path.string(), errno);
    buffer_.reserve(kBufferSize);
    return success();
}

Status ArchiveOutput::flush() {
    if (const int error = write_fully(fd_, buffer_); error != 0) return Failure(os_error_text(error));
    buffer_.clear();
    return success();
}

Status ArchiveOutput::write(std::string_view data) {
    position_ += data.size();
    // A piece that would overflow the buffer flushes it first. A piece of 1 MiB or more then goes
    // out in its own flush instead of being appended.
    if (buffer_.size() + data.size() > kBufferSize) {
        if (auto flushed = flush(); !flushed) return flushed;
        if (data.size() >= kBufferSize) {
            buffer_.assign(data);
            return flush();
        }
    }
    buffer_.append(data);
    return success();
}

Status ArchiveOutput::write_at(std::uint64_t offset, std::string_view data) {
    // Flushing first stops a later flush from overwriting the patch when the offset lies in bytes
    // that are still buffered.
    if (auto flushed = flush(); !flushed) return flushed;
    if (const int error = write_fully_at(fd_, data, offset); error != 0) return Failure(os_error_text(error));
    return success();
}

Status ArchiveOutput::close() {
    if (fd_ < 0) return success();
    auto flushed = flush();
    const int fd = fd_;
    // Cleared before closing, so neither a later close() nor the destructor closes the descriptor
    // again. A flush failure takes precedence over a close failure.
    fd_ = -1;
    if (::close(fd) != 0 && flushed) return Failure(os_error_text(errno));
    return flushed;
}

}  // namespace kevra
