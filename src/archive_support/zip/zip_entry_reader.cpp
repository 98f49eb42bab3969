/*
 * Reads one zip entry's content straight from the archive file and hands the plain bytes to a
 * consumer. read_zip_entry finds where the data starts after the local header, and for WinZip AES
 * entries checks the password verifier and decrypts each piece in place. It then feeds pieces of
 * at most one MiB to a Decompressor picked by method, whose output goes through a callback that
 * counts bytes and keeps a running CRC. After the last piece it checks, in order, the
 * authentication code, any decoding failure held back, the size and the CRC. needs_own_zip_reader
 * decides which entries take this path instead of the library.
 */
#include "archive_support/zip/zip_entry_reader.h"

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "archive_support/pipelines/archive_bytes.h"
#include "archive_support/pipelines/large_memory.h"
#include "archive_support/pipelines/zstd_limits.h"
#include "archive_support/zip/winzip_aes.h"

namespace kevra {
namespace {

// Both the most read from the archive at once and the size of each decompressor's output buffer;
// one feed call may hand out several such pieces.
constexpr std::size_t kPiece = 1 << 20;
// The authentication code that follows AES data; it is read separately after the data and never
// fed to a decompressor.
constexpr std::size_t kAesCodeSize = 10;

// The entry's stored bytes, read piece by piece from the archive file.
class StoredBytes {
public:
    // offset is absolute in the file, and size caps what all reads together may return.
    StoredBytes(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), left_(size) {}
    std::uint64_t left() const { return left_; }
    // Returns exactly min(want, left) bytes or a failure: pread is retried on EINTR and after
    // short reads, and a zero return means the file ends before the entry does. With left at 3 MiB
    // and want at 1 MiB it returns 1 MiB and leaves 2 MiB; once left is 0 it returns an empty
    // string.
    Result<std::string> read(std::uint64_t want) {
        std::string bytes(static_cast<std::size_t>(std::min(want, left_)), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset_ + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Failure(os_error_text(errno));
            if (n == 0) return Failure("the archive ends inside an entry");
            done += static_cast<std::size_t>(n);
        }
        offset_ += bytes.size();
        left_ -= bytes.size();
        return bytes;
    }

private:
    int fd_;
    std::uint64_t offset_, left_;
};

// Turns compressed pieces into plain ones for one method.
class Decompressor {
public:
    virtual ~Decompressor() = default;
    // Called with successive input pieces, last set only on the final one; out may be called any
    // number of times, its failure is returned unchanged, and input still incomplete when last is
    // set is a failure.
    virtual Status feed(std::string_view input, bool last, const std::function<Status(std::string_view)>& out) = 0;
};

class Stored : public Decompressor {
public:
    Status feed(std::string_view input, bool, const std::function<Status(std::string_view)>& out) override {
        return input.empty() ? success() : out(input);
    }
};

class Inflate : public Decompressor {
public:
    // Window bits of -15 select raw deflate with no zlib header or checksum; a failed start is
    // remembered and reported by the first feed.
    Inflate() { ok_ = inflateInit2(&stream_, -15) == Z_OK; }
    ~Inflate() override { inflateEnd(&stream_); }
    Status feed(std::string_view input, bool last, const std::function<Status(std::string_view)>& out) override {
        if (!ok_) return Failure("cannot start the deflate decoder");
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream_.avail_in = static_cast<uInt>(input.size());
        std::string buffer(kPiece, '\0');
        for (;;) {
            stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream_.avail_out = static_cast<uInt>(buffer.size());
            const int result = inflate(&stream_, Z_NO_FLUSH);
            const std::size_t produced = buffer.size() - stream_.avail_out;
            if (produced > 0) {
                if (auto given = out(std::string_view(buffer.data(), produced)); !given) return given;
            }
            // Returns at once at the stream's end; input after it is not looked at in this call.
            if (result == Z_STREAM_END) {
                ended_ = true;
                return success();
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                return Failure(std::string("damaged deflate data: ") + (stream_.msg ? stream_.msg : "inflate failed"));
            }
            // A full output buffer may mean more output is pending, so inflate runs again; it
            // stops only when all input is taken and the buffer was not filled. Z_BUF_ERROR here
            // means no progress was possible, not damage.
            if (stream_.avail_in == 0 && produced < buffer.size()) break;
        }
        // A missing stream end is an error only on the last piece; earlier pieces may simply stop
        // mid-stream.
        if (last && !ended_) return Failure("deflate data ends early");
        return success();
    }

private:
    z_stream stream_{};
    bool ok_ = false;
    bool ended_ = false;
};

class Unzstd : public Decompressor {
public:
    // A context that cannot be created is reported by the first feed rather than here.
    explicit Unzstd(const MemoryBudget& budget) : context_(ZSTD_createDCtx(), ZSTD_freeDCtx), guard_(budget) {
        if (context_) ZstdWindowGuard::limit(context_.get());
    }
    Status feed(std::string_view input, bool last, const std::function<Status(std::string_view)>& out) override {
        if (!context_) return Failure("cannot start the zstd decoder");
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        std::string buffer(kPiece, '\0');
        for (;;) {
            // Where a new frame begins, the guard is shown its first bytes and can refuse them
            // before zstd decodes any of that frame.
            if (between_frames_ && in.pos < in.size) {
                const std::string_view next(input.data() + in.pos, in.size - in.pos);
                if (auto refused = guard_.frame_starts(next)) return Failure(*refused);
            }
            ZSTD_outBuffer target{buffer.data(), buffer.size(), 0};
            const std::size_t result = ZSTD_decompressStream(context_.get(), &target, &in);
            if (ZSTD_isError(result)) return Failure(zstd_decoding_failure(result));
            // The guard also sees every output count and can stop decoding partway.
            if (auto refused = guard_.produced(target.pos)) return Failure(*refused);
            if (target.pos > 0) {
                if (auto given = out(std::string_view(buffer.data(), target.pos)); !given) return given;
            }
            // 0: a frame has ended and all of it has been handed over. Asked
            // again with no input, zstd would wait for the next frame's header.
            between_frames_ = result == 0;
            // Stops once input is used up and either a frame is complete or the buffer had room
            // left; a buffer filled exactly to 1 MiB means zstd may still hold output, so it is
            // asked again.
            if (in.pos == in.size && (between_frames_ || target.pos < target.size)) break;
        }
        if (last && !between_frames_) return Failure("zstd data ends early");
        return success();
    }

private:
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context_;
    ZstdWindowGuard guard_;
    bool between_frames_ = true;
};

// BZip2 data, possibly several streams one after another.
class Unbzip2 : public Decompressor {
public:
    // Verbosity 0, and 0 for the small-memory mode, so the usual faster decoding is used.
    Unbzip2() { ok_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK; }
    ~Unbzip2() override { BZ2_bzDecompressEnd(&stream_); }
    Status feed(std::string_view input, bool last, const std::function<Status(std::string_view)>& out) override {
        if (!ok_) return Failure("cannot start the bzip2 decoder");
        stream_.next_in = const_cast<char*>(input.data());
        stream_.avail_in = static_cast<unsigned>(input.size());
        std::string buffer(kPiece, '\0');
        // Keeps going while input remains or while a stream is unfinished, so output left inside
        // the decoder is drained even after the input is used up.
        while (stream_.avail_in > 0 || !between_streams_) {
            // After a stream end with input still left, the decoder is ended and started afresh
            // for the next stream; the unread input pointer and count are saved first because
            // resetting stream_ clears them.
            if (between_streams_) {
                BZ2_bzDecompressEnd(&stream_);
                char* const next = stream_.next_in;
                const unsigned left = stream_.avail_in;
                stream_ = {};
                if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) return Failure("cannot start the bzip2 decoder");
                stream_.next_in = next;
                stream_.avail_in = left;
                between_streams_ = false;
            }
            stream_.next_out = buffer.data();
            stream_.avail_out = static_cast<unsigned>(buffer.size());
            const int result = BZ2_bzDecompress(&stream_);
            const std::size_t produced = buffer.size() - stream_.avail_out;
            // Checked before any output is handed on, so a call that reports damage passes none of
            // its bytes.
            if (result != BZ_OK && result != BZ_STREAM_END) return Failure("damaged bzip2 data");
            if (produced > 0) {
                if (auto given = out(std::string_view(buffer.data(), produced)); !given) return given;
            }
            if (result == BZ_STREAM_END) {
                between_streams_ = true;
            } else if (stream_.avail_in == 0 && produced < buffer.size()) {
                break;
            }
        }
        if (last && !between_streams_) return Failure("bzip2 data ends early");
        return success();
    }

private:
    bz_stream stream_{};
    bool ok_ = false;
    // Starts false, so a last piece that never completed a stream is reported as ending early,
    // including an entry with no data at all.
    bool between_streams_ = false;
};

// liblzma in zip: XZ streams (method 95), or LZMA (method 14) after its own
// small header of a version, a size and the five property bytes.
class Unxz : public Decompressor {
public:
    // The decoder itself is started by the first feed, since LZMA needs its header bytes first.
    Unxz(std::uint16_t method, const ZipDirectoryEntry& entry, const MemoryBudget& budget)
        : lzma_header_(method == 14), entry_(entry), budget_(budget) {
        stream_.allocator = lzma_large_page_allocator();
    }
    ~Unxz() override { lzma_end(&stream_); }
    Status feed(std::string_view input, bool last, const std::function<Status(std::string_view)>& out) override {
        if (!started_) {
            if (lzma_header_) {
                // The 9 header bytes may arrive split across pieces; they are gathered in header_
                // and taken off the input, and the decoder starts only once all 9 are there.
                const std::size_t take = std::min(input.size(), 9 - header_.size());
                header_.append(input.substr(0, take));
                input.remove_prefix(take);
                if (header_.size() < 9) return last ? Failure("damaged lzma data: its header is cut short") : success();
            }
            if (auto started = start(); !started) return started;
        }
        stream_.next_in = reinterpret_cast<const std::uint8_t*>(input.data());
        stream_.avail_in = input.size();
        std::string buffer(kPiece, '\0');
        for (;;) {
            stream_.next_out = reinterpret_cast<std::uint8_t*>(buffer.data());
            stream_.avail_out = buffer.size();
            // LZMA_FINISH on the last piece tells liblzma that no more input follows.
            const lzma_ret result = lzma_code(&stream_, last ? LZMA_FINISH : LZMA_RUN);
            const std::size_t produced = buffer.size() - stream_.avail_out;
            if (produced > 0) {
                if (auto given = out(std::string_view(buffer.data(), produced)); !given) return given;
            }
            if (result == LZMA_STREAM_END) {
                ended_ = true;
                break;
            }
            // Reports the budget's refusal for the memory liblzma asked for, or a general text
            // when the budget gives none.
            if (result == LZMA_MEMLIMIT_ERROR) {
                return Failure(budget_.refusal(lzma_memusage(&stream_), "an XZ dictionary")
                                   .value_or("the archive asks for more memory than an archive of its size may use"));
            }
            if (result != LZMA_OK && result != LZMA_BUF_ERROR) return Failure("damaged " + name() + " data");
            if (stream_.avail_in == 0 && produced < buffer.size()) break;
        }
        if (last && !ended_) return Failure(name() + " data ends early");
        return success();
    }

private:
    std::string name() const { return lzma_header_ ? "lzma" : "xz"; }

    Status start() {
        started_ = true;
        if (!lzma_header_) {
            // The budget's limit becomes liblzma's memory limit, and LZMA_CONCATENATED accepts
            // several XZ streams one after another.
            if (lzma_stream_decoder(&stream_, budget_.limit(), LZMA_CONCATENATED) != LZMA_OK) {
                return Failure("cannot start the xz decoder");
            }
            return success();
        }
        // Two bytes of version, two of property size (5), then the properties.
        if (get_le(std::string_view(header_).substr(2, 2)) != 5) return Failure("damaged lzma data: unknown header");
        lzma_filter filter{LZMA_FILTER_LZMA1EXT, nullptr};
        if (lzma_properties_decode(&filter, nullptr, reinterpret_cast<const std::uint8_t*>(header_.data() + 4), 5) !=
            LZMA_OK) {
            return Failure("damaged lzma data: bad properties");
        }
        // lzma_properties_decode allocates the options; owning them here frees them with the
        // decoder.
        options_.reset(static_cast<lzma_options_lzma*>(filter.options));
        // A dictionary larger than the whole entry is never filled.
        options_->dict_size = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
            entry_.uncompressed_size, LZMA_DICT_SIZE_MIN, std::max<std::uint32_t>(options_->dict_size, LZMA_DICT_SIZE_MIN)));
        // Checked after shrinking, so only a dictionary the entry can fill counts against the
        // budget.
        if (auto refused = budget_.refusal(options_->dict_size, "an LZMA dictionary")) return Failure(*refused);
        // The data ends at the entry's size, or at an end marker (flag bit 1).
        options_->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        // The 64-bit size goes to liblzma as two 32-bit halves.
        options_->ext_size_low = static_cast<std::uint32_t>(entry_.uncompressed_size);
        options_->ext_size_high = static_cast<std::uint32_t>(entry_.uncompressed_size >> 32);
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, options_.get()}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_raw_decoder(&stream_, filters) != LZMA_OK) return Failure("cannot start the lzma decoder");
        return success();
    }

    struct FreeOptions {
        void operator()(lzma_options_lzma* options) const { std::free(options); }
    };
    bool lzma_header_;
    const ZipDirectoryEntry& entry_;
    const MemoryBudget& budget_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    std::unique_ptr<lzma_options_lzma, FreeOptions> options_;
    std::string header_;
    bool started_ = false;
    bool ended_ = false;
};

// For AES entries the method given here is the one inside the encryption, not the entry's own.
Result<std::unique_ptr<Decompressor>> decompressor_for(std::uint16_t method, const ZipDirectoryEntry& entry,
                                                       const MemoryBudget& budget) {
    switch (method) {
        case 0: return std::unique_ptr<Decompressor>(std::make_unique<Stored>());
        case 8: return std::unique_ptr<Decompressor>(std::make_unique<Inflate>());
        case 12: return std::unique_ptr<Decompressor>(std::make_unique<Unbzip2>());
        case 14:
        case 95: return std::unique_ptr<Decompressor>(std::make_unique<Unxz>(method, entry, budget));
        case 93: return std::unique_ptr<Decompressor>(std::make_unique<Unzstd>(budget));
        default: return Failure("unsupported zip method: " + zip_method_name(method));
    }
}

}  // namespace

bool needs_own_zip_reader(const ZipDirectoryEntry& entry) {
    // The library cannot decrypt what WinZip AES wraps around anything but
    // stored and deflate data; and it would grant any window or dictionary
    // that zstd, LZMA or XZ data asks for. The old PKWARE encryption is the
    // library's alone.
    if (entry.aes) return entry.aes->method != 0 && entry.aes->method != 8;
    // Unencrypted entries from here on: only zstd, LZMA and XZ leave the library, while stored,
    // deflate and bzip2 stay with it.
    if (entry.flags & 1) return false;
    return entry.method == 14 || entry.method == 93 || entry.method == 95;
}

Result<std::uint64_t> zip_entry_data_offset(int fd, const ZipDirectoryEntry& entry) {
    // The data follows the local header, whose name and extra field may be
    // longer than the directory's copies (alignment padding).
    StoredBytes header(fd, entry.local_header, 30);
    auto fixed = header.read(30);
    if (!fixed) return std::move(fixed).failure();
    // Checks the local header signature before trusting its lengths.
    if (get_le(std::string_view(*fixed).substr(0, 4)) != 0x04034b50) return Failure("damaged local header");
    // The name and extra lengths come from the local header itself: a header at 1000 with a name
    // of 8 bytes and 28 of extra field puts the data at 1066.
    return entry.local_header + 30 + get_le(std::string_view(*fixed).substr(26, 2)) +
           get_le(std::string_view(*fixed).substr(28, 2));
}

Status read_zip_entry(int fd, const ZipDirectoryEntry& entry, const std::optional<std::string>& password,
                      const MemoryBudget& budget, const std::function<Status(std::string_view)>& consume) {
    auto data_offset = zip_entry_data_offset(fd, entry);
    if (!data_offset) return std::move(data_offset).failure();
    StoredBytes stored(fd, *data_offset, entry.compressed_size);

    // Refused before any data is read.
    if ((entry.flags & 1) && !entry.aes) {
        return Failure("unsupported zip encryption: the old PKWARE kind, in an archive kevra reads without the library");
    }
    const std::uint16_t method = entry.aes ? entry.aes->method : entry.method;
    auto decompressor = decompressor_for(method, entry, budget);
    if (!decompressor) return std::move(decompressor).failure();

    std::unique_ptr<WinZipAes> aes;
    std::uint64_t data_size = entry.compressed_size;
    if (entry.aes) {
        // A salt size of 0 marks a strength this code does not know.
        const std::size_t salt_size = WinZipAes::salt_size(entry.aes->strength);
        if (salt_size == 0) return Failure("unsupported WinZip AES strength " + std::to_string(entry.aes->strength));
        // The data must at least hold the salt, the 2-byte password verifier and the code; with a
        // 16-byte salt anything under 28 bytes is refused.
        if (data_size < salt_size + 2 + kAesCodeSize) return Failure("damaged encrypted entry: too short");
        if (!password) return Failure("a password is required for this encrypted entry");
        auto head = stored.read(salt_size + 2);
        if (!head) return std::move(head).failure();
        aes = std::make_unique<WinZipAes>();
        auto verifier = aes->start(*password, std::string_view(*head).substr(0, salt_size), entry.aes->strength);
        if (!verifier) return std::move(verifier).failure();
        // The verifier derived from the password must match the two stored bytes after the salt,
        // which catches most wrong passwords before any decryption.
        if (*verifier != std::string_view(*head).substr(salt_size)) return Failure("wrong password for this encrypted entry");
        // data_size now counts only the encrypted content, between the verifier and the code.
        data_size -= salt_size + 2 + kAesCodeSize;
    }

    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    std::optional<Failure> refused;  // the consumer's own failure: stop at once
    // A size overrun is caught before consume sees the surplus piece; refused marks failures that
    // come from the consumer, so they are never mistaken for damage.
    const auto deliver = [&](std::string_view piece) -> Status {
        produced += piece.size();
        if (produced > entry.uncompressed_size) return Failure("the entry holds more data than its size says");
        crc = crc32_of(piece, crc);
        auto consumed = consume(piece);
        if (!consumed) refused = consumed.failure();
        return consumed;
    };
    // Data that fails to decode is judged by the authentication code first:
    // changed bytes (or a wrong password) say so, rather than "damaged".
    std::optional<Failure> damage;
    std::uint64_t left = data_size;
    // A do-while, so an entry with no data still makes one feed call with an empty piece and last
    // set, letting each decompressor judge empty input.
    do {
        auto piece = stored.read(std::min<std::uint64_t>(left, kPiece));
        if (!piece) return std::move(piece).failure();
        left -= piece->size();
        if (aes) {
            // Decrypts the piece in place before it is decoded.
            if (auto decrypted = aes->decrypt(piece->data(), piece->size()); !decrypted) return decrypted;
        }
        // After an AES entry fails to decode, the rest is still read and decrypted so the
        // authentication code covers every byte, but nothing more is fed.
        if (damage) continue;
        if (auto fed = (*decompressor)->feed(*piece, left == 0, deliver); !fed) {
            // The consumer's failures, and decoding failures of unencrypted entries, end reading
            // at once; AES decoding failures wait for the code check.
            if (refused || !aes) return fed;
            damage = std::move(fed).failure();
        }
    } while (left > 0);

    // The stored code follows the data, so it is read only after all data pieces.
    if (aes) {
        auto code = aes->finish();
        if (!code) return std::move(code).failure();
        auto stored_code = stored.read(kAesCodeSize);
        if (!stored_code) return std::move(stored_code).failure();
        if (*code != *stored_code) {
            return Failure("authentication code mismatch: the entry was changed, or the password is wrong");
        }
    }
    // Damage is reported only once the code has matched, so changed bytes or a wrong password are
    // named as such.
    if (damage) return *damage;
    // Too much data was already caught in deliver; here only too little remains to check.
    if (produced != entry.uncompressed_size) return Failure("the entry holds less data than its size says");
    // AE-2 leaves the CRC out; everything else must match it.
    const bool has_crc = !entry.aes || entry.aes->vendor_version == 1;
    if (has_crc && crc != entry.crc) return Failure("CRC-32 mismatch: the entry is damaged");
    return success();
}

}  // namespace kevra
