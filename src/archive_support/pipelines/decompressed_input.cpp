/*
 * Feeds libarchive's read callback from a StreamDecoder over an open file. On several cores a
 * decoding thread cycles a fixed set of buffers: it takes one from free_, fills it and pushes it
 * onto filled_. The callback hands the front of filled_ to the tar reader and, on its next call,
 * returns that buffer to free_. done_ and failure_ tell the callback how the stream ended, and
 * stopping_ tells the thread to quit.
 */
#include "archive_support/pipelines/decompressed_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/cores.h"

namespace kevra {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;
// With four 1 MiB buffers, one of them held by the reader, the thread can decode only a few MiB
// ahead of the reader.
constexpr std::size_t kBuffers = 4;
// On one core: a piece that stays in the cache between its decoding and
// the write that takes it.
constexpr std::size_t kPieceHere = 256 << 10;

}  // namespace

DecompressedInput::~DecompressedInput() {
    {
        std::lock_guard lock(mutex_);
        // This wakes a thread blocked in free_buffer, which then returns nullptr so that decode
        // ends; a thread inside fill finishes that fill first.
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Status DecompressedInput::open(archive* reader, const std::filesystem::path& path, StreamCompression compression) {
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return Failure(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return Failure(os_error_text(errno));
    decoder_.emplace(fd_.get(), static_cast<std::uint64_t>(st.st_size), compression);
    on_this_thread_ = available_cores() == 1;
    if (on_this_thread_) {
        here_.resize(kPieceHere);
    } else {
        buffers_.resize(kBuffers);
        // The vector is sized once, before any pointer into it is taken, and each buffer reserves
        // its full size, so later resizes never move it.
        for (auto& buffer : buffers_) {
            buffer.reserve(kBufferSize);
            free_.push_back(&buffer);
        }
        thread_ = std::thread([this] { decode(); });
    }
    if (archive_read_open2(reader, this, nullptr, read_callback, nullptr, nullptr) != ARCHIVE_OK) {
        const char* text = archive_error_string(reader);
        return Failure(text ? text : "unknown archive error");
    }
    return success();
}

la_ssize_t DecompressedInput::read_callback(archive* reader, void* self, const void** buffer) {
    auto* input = static_cast<DecompressedInput*>(self);
    return input->on_this_thread_ ? input->next_block_here(reader, buffer) : input->next_block(reader, buffer);
}

la_ssize_t DecompressedInput::next_block_here(archive* reader, const void** buffer) {
    auto filled = decoder_->fill(here_.data(), here_.size());
    if (!filled) {
        archive_set_error(reader, EIO, "%s", filled.failure().message.c_str());
        return ARCHIVE_FATAL;
    }
    *buffer = here_.data();
    // A fill of 0 is returned as 0, which libarchive takes as the end of the data.
    return static_cast<la_ssize_t>(*filled);
}

la_ssize_t DecompressedInput::next_block(archive* reader, const void** buffer) {
    std::unique_lock lock(mutex_);
    // The tar reader is done with the block it had.
    if (in_use_ != nullptr) {
        free_.push_back(in_use_);
        in_use_ = nullptr;
        changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !filled_.empty() || done_; });
    // Filled buffers are handed out before the end is reported, so a failure surfaces only after
    // every byte decoded before it.
    if (filled_.empty()) {
        if (!failure_) return 0;
        archive_set_error(reader, EIO, "%s", failure_->c_str());
        return ARCHIVE_FATAL;
    }
    // The buffer stays in in_use_ until the next call, because libarchive may read it until then.
    in_use_ = filled_.front();
    filled_.pop_front();
    *buffer = in_use_->data();
    return static_cast<la_ssize_t>(in_use_->size());
}

std::string* DecompressedInput::free_buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty() || stopping_; });
    if (stopping_) return nullptr;
    std::string* buffer = free_.front();
    free_.pop_front();
    // A published buffer was shrunk to what it held; this restores the full size, and the reserve
    // in open keeps that from reallocating.
    buffer->resize(kBufferSize);
    return buffer;
}

void DecompressedInput::publish(std::string* buffer) {
    {
        std::lock_guard lock(mutex_);
        filled_.push_back(buffer);
    }
    changed_.notify_all();
}

void DecompressedInput::finish(std::optional<std::string> failure) {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
        failure_ = std::move(failure);
    }
    changed_.notify_all();
}

void DecompressedInput::decode() {
    for (;;) {
        std::string* buffer = free_buffer();
        if (buffer == nullptr) return;
        auto filled = decoder_->fill(buffer->data(), buffer->size());
        if (!filled) return finish(filled.failure().message);
        // An empty fill is not published, so the reader never gets a zero-length block in
        // mid-stream.
        if (*filled > 0) {
            buffer->resize(*filled);
            publish(buffer);
        }
        // Less than asked for: the stream has ended.
        if (*filled < kBufferSize) return finish(std::nullopt);
    }
}

}  // namespace kevra
