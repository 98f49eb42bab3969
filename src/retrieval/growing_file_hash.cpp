#include "retrieval/growing_file_hash.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace kevra {
namespace {

constexpr std::size_t kPiece = 1 << 20;
// How long the reader waits, having caught up with the writer, before it
// looks again: short next to any transfer, long enough to cost no CPU.
constexpr auto kPause = std::chrono::milliseconds(2);

}  // namespace

GrowingFileHash::GrowingFileHash(int fd) : fd_(fd), thread_([this] { follow(); }) {}

GrowingFileHash::~GrowingFileHash() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
}

void GrowingFileHash::follow() {
    std::unique_ptr<char[]> piece(new char[kPiece]);
    for (std::uint64_t offset = 0; !stopping_.load();) {
        // Whether the writer had ended before this read: then a short read is the end.
        const bool ended = writer_done_.load();
        const ssize_t n = ::pread(fd_, piece.get(), kPiece, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = errno;
            return;
        }
        if (n == 0) {
            if (ended) return;
            std::this_thread::sleep_for(kPause);
            continue;
        }
        stream_.update(std::string_view(piece.get(), static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
    }
}

Result<std::string> GrowingFileHash::finish(const std::filesystem::path& shown) {
    writer_done_.store(true);
    if (thread_.joinable()) thread_.join();
    if (error_ != 0) return Failure::system("read " + shown.string(), error_);
    return stream_.finish_hex();
}

}  // namespace kevra
