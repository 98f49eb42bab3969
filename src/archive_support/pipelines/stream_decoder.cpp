/*
 * Decodes a gzip or zstd file a piece at a time into the caller's buffers, and keeps all decoder
 * state between calls so that a member or frame may span many fill() calls. fill() picks the
 * decoder from compression_. Both decoders pull raw bytes through read_input() into the one input_
 * buffer, and they refill it only once the previous bytes are consumed. A failure is stored in
 * failure_ and returned again on every later call; once ended_ is set, fill() gives 0. For zstd,
 * each frame start passes the window guard before it is decompressed, and each piece of output is
 * reported to the guard.
 */
#include "archive_support/pipelines/stream_decoder.h"

#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"

namespace kevra {
namespace {

constexpr std::size_t kGzipInput = 32768;  // gzip input goes through a 32 KiB buffer
constexpr std::size_t kZstdInput = 1 << 20;

}  // namespace

// budget_ is built from archive_size before guard_, which holds a reference to it; the order of
// the members in the class keeps it so.
StreamDecoder::StreamDecoder(int fd, std::uint64_t archive_size, StreamCompression compression)
    : fd_(fd), compression_(compression), budget_(archive_size) {}

StreamDecoder::~StreamDecoder() {
    if (gzip_started_) inflateEnd(&gzip_);
}

Failure StreamDecoder::fail(std::string reason) {
    failure_ = reason;
    return Failure(std::move(reason));
}

Result<std::size_t> StreamDecoder::fill(char* out, std::size_t size) {
    // A stored failure is repeated rather than retried, so the decoder never resumes from a broken
    // state.
    if (failure_) return Failure(*failure_);
    if (ended_ || size == 0) return std::size_t{0};
    return compression_ == StreamCompression::Zstd ? fill_zstd(out, size) : fill_gzip(out, size);
}

StreamDecoder::Input StreamDecoder::read_input(std::size_t size) {
    input_.resize(size);
    for (;;) {
        const ssize_t n = ::read(fd_, input_.data(), size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure_ = "read the archive: " + os_error_text(errno);
            return Input::Failed;
        }
        input_.resize(static_cast<std::size_t>(n));
        // A read of 0 bytes marks the end of the file, after which neither decoder reads again.
        input_ended_ = n == 0;
        return n > 0 ? Input::Read : Input::Ended;
    }
}

// Every gzip member in turn; the stream ends at the end of the file or at
// bytes that do not start another member.
Result<std::size_t> StreamDecoder::fill_gzip(char* out, std::size_t size) {
    if (!gzip_started_) {
        // Window bits 15 plus 16 make zlib take only a gzip wrapper, with a 32 KiB window.
        if (inflateInit2(&gzip_, 15 + 16) != Z_OK) return fail("cannot start the gzip decoder");
        gzip_started_ = true;
    }
    std::size_t used = 0;
    while (used < size) {
        if (gzip_.avail_in == 0 && !input_ended_) {
            if (read_input(kGzipInput) == Input::Failed) return Failure(*failure_);
            gzip_.next_in = reinterpret_cast<Bytef*>(input_.data());
            gzip_.avail_in = static_cast<uInt>(input_.size());
        }
        const bool no_input = gzip_.avail_in == 0;
        if (!in_member_) {
            // The file must hold one member at least; after it, anything
            // that does not begin another member ends the stream.
            const bool magic = !no_input && gzip_.next_in[0] == 0x1f;
            if (!magic && !any_member_) return fail(no_input ? "gzip data ends early" : "not gzip data");
            if (!magic) {
                ended_ = true;
                return used;
            }
            in_member_ = any_member_ = true;
        }
        gzip_.next_out = reinterpret_cast<Bytef*>(out + used);
        gzip_.avail_out = static_cast<uInt>(size - used);
        const int result = inflate(&gzip_, Z_NO_FLUSH);
        used = size - gzip_.avail_out;
        if (result == Z_STREAM_END) {
            in_member_ = false;
            inflateReset(&gzip_);
        } else if (result == Z_BUF_ERROR && no_input) {
            return fail("gzip data ends early");
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            return fail(std::string("damaged gzip data: ") + (gzip_.msg ? gzip_.msg : "inflate failed"));
        }
    }
    return used;
}

// Every zstd frame in turn.
Result<std::size_t> StreamDecoder::fill_zstd(char* out, std::size_t size) {
    if (!zstd_) {
        zstd_.reset(ZSTD_createDCtx());
        if (!zstd_) return fail("cannot start the zstd decoder");
        ZstdWindowGuard::limit(zstd_.get());
    }
    ZSTD_outBuffer target{out, size, 0};
    while (target.pos < size) {
        if (zstd_in_.pos == zstd_in_.size && !input_ended_) {
            const Input read = read_input(kZstdInput);
            if (read == Input::Failed) return Failure(*failure_);
            any_input_ = any_input_ || read == Input::Read;
            zstd_in_ = {input_.data(), input_.size(), 0};
        }
        const bool no_input = zstd_in_.pos == zstd_in_.size;
        if (no_input && !any_input_) return fail("zstd data ends early");  // an empty file holds no frame
        // Input that runs out between frames is the clean end.
        if (no_input && pending_ == 0) {
            ended_ = true;
            return target.pos;
        }
        if (pending_ == 0) {
            // A frame starts here: its window is judged before zstd takes it.
            const std::string_view next(static_cast<const char*>(zstd_in_.src) + zstd_in_.pos,
                                        zstd_in_.size - zstd_in_.pos);
            if (auto refused = guard_.frame_starts(next)) return fail(*refused);
        }
        const std::size_t before = target.pos;
        // pending_ is 0 only once a frame has been decoded and flushed whole, so the next pass
        // treats the bytes that follow as a new frame start.
        pending_ = ZSTD_decompressStream(zstd_.get(), &target, &zstd_in_);
        if (ZSTD_isError(pending_)) return fail(zstd_decoding_failure(pending_));
        if (auto refused = guard_.produced(target.pos - before)) return fail(*refused);
        // No input is left, a frame is unfinished and no output was made: the file is truncated,
        // and without this check the loop would spin forever.
        if (no_input && pending_ != 0 && target.pos == before) return fail("zstd data ends early");
    }
    return target.pos;
}

}  // namespace kevra
