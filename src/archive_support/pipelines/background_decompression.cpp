/*
 * Runs a gzip or zstd decoder on its own thread and feeds the decoded tar bytes to libarchive
 * through a read callback. Four 1 MiB buffers circulate between two queues. The decoder takes free
 * ones through free_buffer and fills them, then hands them over with publish. next_block gives
 * filled ones to the reader one at a time, returning the previous block to the free queue. finish
 * records either the end or an error for the reader. The destructor sets stopping_ so a decoder
 * waiting for a buffer gives up, then joins the thread.
 */
#include "archive_support/pipelines/background_decompression.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <memory>

#include "archive_support/pipelines/zstd_limits.h"

namespace kevra {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;
// At most four MiB of decoded data exist at once, including the block the reader holds.
constexpr std::size_t kBuffers = 4;
constexpr std::size_t kGzipInput = 32768;  // gzip input goes through a 32 KiB buffer
constexpr std::size_t kZstdInput = 1 << 20;

}  // namespace

// Setting stopping_ releases a decoder blocked in free_buffer. The thread is joined only if open
// got far enough to start it.
BackgroundDecompression::~BackgroundDecompression() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Status BackgroundDecompression::open(archive* reader, const std::filesystem::path& path,
                                     StreamCompression compression) {
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return Failure(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return Failure(os_error_text(errno));
    archive_size_ = static_cast<std::uint64_t>(st.st_size);
    buffers_.resize(kBuffers);
    for (auto& buffer : buffers_) {
        buffer.reserve(kBufferSize);
        free_.push_back(&buffer);
    }
    // The decoder must already be running, because archive_read_open2 reads its first data through
    // read_callback.
    thread_ = std::thread([this, compression] { compression == StreamCompression::Zstd ? decode_zstd() : decode_gzip(); });
    if (archive_read_open2(reader, this, nullptr, read_callback, nullptr, nullptr) != ARCHIVE_OK) {
        const char* text = archive_error_string(reader);
        return Failure(text ? text : "unknown archive error");
    }
    return success();
}

la_ssize_t BackgroundDecompression::read_callback(archive* reader, void* self, const void** buffer) {
    return static_cast<BackgroundDecompression*>(self)->next_block(reader, buffer);
}

la_ssize_t BackgroundDecompression::next_block(archive* reader, const void** buffer) {
    std::unique_lock lock(mutex_);
    // The tar reader is done with the block it had.
    if (in_use_ != nullptr) {
        free_.push_back(in_use_);
        in_use_ = nullptr;
        changed_.notify_all();
    }
    // Blocks until a decoded buffer is ready or the decoder has finished. Buffers published before
    // finish are still handed out first.
    changed_.wait(lock, [&] { return !filled_.empty() || done_; });
    if (filled_.empty()) {
        // No buffers left and no failure is the normal end, and returning 0 tells libarchive the
        // input is exhausted. A recorded failure becomes an EIO error carrying the decoder's
        // message.
        if (!failure_) return 0;
        archive_set_error(reader, EIO, "%s", failure_->c_str());
        return ARCHIVE_FATAL;
    }
    in_use_ = filled_.front();
    filled_.pop_front();
    *buffer = in_use_->data();
    return static_cast<la_ssize_t>(in_use_->size());
}

std::string* BackgroundDecompression::free_buffer() {
    std::unique_lock lock(mutex_);
    // Waiting here is what bounds memory: the decoder stalls until the reader returns a block.
    // Once stopping_ is set it returns nullptr, and the decoder then exits without calling finish.
    changed_.wait(lock, [&] { return !free_.empty() || stopping_; });
    if (stopping_) return nullptr;
    std::string* buffer = free_.front();
    free_.pop_front();
    // Sized to full capacity so the decoder can write into it directly. publish_rest later trims
    // it to the bytes actually used.
    buffer->resize(kBufferSize);
    return buffer;
}

void BackgroundDecompression::publish(std::string* buffer) {
    {
        std::lock_guard lock(mutex_);
        filled_.push_back(buffer);
    }
    changed_.notify_all();
}

void BackgroundDecompression::finish(std::optional<std::string> failure) {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
        failure_ = std::move(failure);
    }
    changed_.notify_all();
}

BackgroundDecompression::Input BackgroundDecompression::read_input(std::string& into, std::size_t size) {
    into.resize(size);
    for (;;) {
        const ssize_t n = ::read(fd_.get(), into.data(), size);
        // Reads interrupted by a signal are retried. A short read is accepted, and 0 bytes means
        // end of file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            finish("read the archive: " + os_error_text(errno));
            return Input::Failed;
        }
        into.resize(static_cast<std::size_t>(n));
        return n > 0 ? Input::Read : Input::Ended;
    }
}

void BackgroundDecompression::publish_rest(std::string* buffer, std::size_t used) {
    if (buffer == nullptr || used == 0) return;
    buffer->resize(used);
    publish(buffer);
}

// Every gzip member in turn; the stream ends at the end of the file or at
// bytes that do not start another member.
void BackgroundDecompression::decode_gzip() {
    z_stream stream{};
    // Window bits of 15 + 16 make zlib decode gzip framing with the largest window.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return finish("cannot start the gzip decoder");
    const std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&stream, inflateEnd);
    std::string input;
    bool input_ended = false, in_member = false, any_member = false;
    std::string* out = nullptr;
    std::size_t used = 0;
    for (;;) {
        if (stream.avail_in == 0 && !input_ended) {
            const Input read = read_input(input, kGzipInput);
            if (read == Input::Failed) return;
            input_ended = read == Input::Ended;
            stream.next_in = reinterpret_cast<Bytef*>(input.data());
            stream.avail_in = static_cast<uInt>(input.size());
        }
        const bool no_input = stream.avail_in == 0;
        if (!in_member) {
            // The file must hold one member at least; after it, anything
            // that does not begin another member ends the stream.
            const bool magic = !no_input && stream.next_in[0] == 0x1f;
            if (!magic && !any_member) return finish(no_input ? "gzip data ends early" : "not gzip data");
            if (!magic) {
                publish_rest(out, used);
                return finish(std::nullopt);
            }
            in_member = any_member = true;
        }
        if (out == nullptr) {
            out = free_buffer();
            if (out == nullptr) return;
            used = 0;
        }
        stream.next_out = reinterpret_cast<Bytef*>(out->data() + used);
        stream.avail_out = static_cast<uInt>(out->size() - used);
        const int result = inflate(&stream, Z_NO_FLUSH);
        // used counts the bytes filled so far in this buffer. A partly filled buffer carries over
        // into the next pass, and across members.
        used = out->size() - stream.avail_out;
        if (result == Z_STREAM_END) {
            in_member = false;
            // The reset lets the same decoder take the next member, so concatenated gzip members
            // decode as one tar stream.
            inflateReset(&stream);
        } else if (result == Z_BUF_ERROR && no_input) {
            return finish("gzip data ends early");
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            return finish(std::string("damaged gzip data: ") + (stream.msg ? stream.msg : "inflate failed"));
        }
        if (used == out->size()) {
            publish(out);
            out = nullptr;
        }
    }
}

// Every zstd frame in turn.
void BackgroundDecompression::decode_zstd() {
    const std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!context) return finish("cannot start the zstd decoder");
    const MemoryBudget budget(archive_size_);
    ZstdWindowGuard guard(budget);
    ZstdWindowGuard::limit(context.get());
    std::string input;
    ZSTD_inBuffer in{nullptr, 0, 0};
    bool input_ended = false;
    std::size_t pending = 0;  // nonzero while a frame is unfinished
    bool any_input = false;
    std::string* out = nullptr;
    ZSTD_outBuffer target{nullptr, 0, 0};
    for (;;) {
        if (in.pos == in.size && !input_ended) {
            const Input read = read_input(input, kZstdInput);
            if (read == Input::Failed) return;
            input_ended = read == Input::Ended;
            any_input = any_input || read == Input::Read;
            in = {input.data(), input.size(), 0};
        }
        const bool no_input = in.pos == in.size;
        if (no_input && !any_input) return finish("zstd data ends early");  // an empty file holds no frame
        // End of input between frames is the clean end. Whatever sits in the current buffer is
        // published before finishing.
        if (no_input && pending == 0) {
            publish_rest(out, target.pos);
            return finish(std::nullopt);
        }
        if (out == nullptr) {
            out = free_buffer();
            if (out == nullptr) return;
            target = {out->data(), out->size(), 0};
        }
        if (pending == 0) {
            // A frame starts here: its window is judged before zstd takes it.
            const std::string_view next(static_cast<const char*>(in.src) + in.pos, in.size - in.pos);
            if (auto refused = guard.frame_starts(next)) return finish(*refused);
        }
        const std::size_t before = target.pos;
        // Returns 0 once a frame is fully decoded and flushed, otherwise a nonzero hint. The hint
        // is used here only to tell that a frame is still open.
        pending = ZSTD_decompressStream(context.get(), &target, &in);
        if (ZSTD_isError(pending)) return finish(zstd_decoding_failure(pending));
        // The guard is told how many bytes this call produced, and it may refuse to continue.
        if (auto refused = guard.produced(target.pos - before)) return finish(*refused);
        // Running out of input inside a frame with no new output means the data is truncated.
        // Without this check the loop would spin forever.
        if (no_input && pending != 0 && target.pos == before) return finish("zstd data ends early");
        if (target.pos == target.size) {
            publish(out);
            out = nullptr;
        }
    }
}

}  // namespace kevra
