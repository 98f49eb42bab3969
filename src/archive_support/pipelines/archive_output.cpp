#include "archive_support/pipelines/archive_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/interruption.h"

namespace kevra {
namespace {
constexpr std::size_t kBufferSize = 1 << 20;
}

Status ArchiveOutput::create(const std::filesystem::path& path) {
    // The archive holds copies of the user's files in a shared temporary
    // folder: 0600, and O_EXCL|O_NOFOLLOW so a planted file or link is
    // never written through.
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) return Failure::system("create " + path.string(), errno);
    path_ = path;
    interruption::remember_file(path_);
    buffer_.reserve(kBufferSize);
    return success();
}

ArchiveOutput::~ArchiveOutput() {
    // A half-written archive of the user's files is of no use to anyone,
    // and a full disk should not stay full because of it.
    if (path_.empty()) return;
    fd_.reset();
    ::unlink(path_.c_str());
    interruption::forget_file(path_);
}

Status ArchiveOutput::flush() {
    if (const int error = write_fully(fd_.get(), buffer_); error != 0) return Failure(os_error_text(error));
    buffer_.clear();
    return success();
}

Status ArchiveOutput::write(std::string_view data) {
    position_ += data.size();
    hash_.update(data);
    if (buffer_.size() + data.size() > kBufferSize) {
        if (auto flushed = flush(); !flushed) return flushed;
        if (data.size() >= kBufferSize) {
            // Large pieces go straight to the file rather than through the buffer.
            if (const int error = write_fully(fd_.get(), data); error != 0) return Failure(os_error_text(error));
            return success();
        }
    }
    buffer_.append(data);
    return success();
}

Status ArchiveOutput::write_at(std::uint64_t offset, std::string_view data) {
    hash_valid_ = hash_valid_ && hash_.patch_first_chunk(offset, data);
    if (auto flushed = flush(); !flushed) return flushed;
    if (const int error = write_fully_at(fd_.get(), data, offset); error != 0) return Failure(os_error_text(error));
    return success();
}

Status ArchiveOutput::close() {
    if (!fd_) return success();
    auto flushed = flush();
    if (::close(fd_.release()) != 0 && flushed) return Failure(os_error_text(errno));
    if (flushed) {
        interruption::forget_file(path_);
        path_.clear();
        if (hash_valid_) digest_ = hash_.finish_hex();
    }
    return flushed;
}

}  // namespace kevra
