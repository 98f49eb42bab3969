#include "archive_support/zip/zip_entry_reader.h"

#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <memory>

#include "archive_support/pipelines/archive_bytes.h"
#include "archive_support/pipelines/zstd_errors.h"
#include "archive_support/zip/winzip_aes.h"

namespace kevra {
namespace {

constexpr std::size_t kPiece = 1 << 20;
constexpr std::size_t kAesCodeSize = 10;

// The entry's stored bytes, read piece by piece from the archive file.
class StoredBytes {
public:
    StoredBytes(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), left_(size) {}
    std::uint64_t left() const { return left_; }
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
            if (result == Z_STREAM_END) {
                ended_ = true;
                return success();
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                return Failure(std::string("damaged deflate data: ") + (stream_.msg ? stream_.msg : "inflate failed"));
            }
            if (stream_.avail_in == 0 && produced < buffer.size()) break;
        }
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
    Unzstd() : context_(ZSTD_createDCtx(), ZSTD_freeDCtx) {
        if (context_) ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax, kZstdMaxWindowLog);
    }
    Status feed(std::string_view input, bool last, const std::function<Status(std::string_view)>& out) override {
        if (!context_) return Failure("cannot start the zstd decoder");
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        std::string buffer(kPiece, '\0');
        for (;;) {
            ZSTD_outBuffer target{buffer.data(), buffer.size(), 0};
            pending_ = ZSTD_decompressStream(context_.get(), &target, &in);
            if (ZSTD_isError(pending_)) return Failure(zstd_decoding_failure(pending_));
            if (target.pos > 0) {
                if (auto given = out(std::string_view(buffer.data(), target.pos)); !given) return given;
            }
            if (in.pos == in.size && target.pos < target.size) break;
        }
        if (last && pending_ != 0) return Failure("zstd data ends early");
        return success();
    }

private:
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context_;
    std::size_t pending_ = 0;
};

Result<std::unique_ptr<Decompressor>> decompressor_for(std::uint16_t method) {
    switch (method) {
        case 0: return std::unique_ptr<Decompressor>(std::make_unique<Stored>());
        case 8: return std::unique_ptr<Decompressor>(std::make_unique<Inflate>());
        case 93: return std::unique_ptr<Decompressor>(std::make_unique<Unzstd>());
        default: return Failure("unsupported zip method: " + zip_method_name(method));
    }
}

}  // namespace

bool needs_own_zip_reader(const ZipDirectoryEntry& entry) { return entry.aes && entry.aes->method == 93; }

Status read_zip_entry(int fd, const ZipDirectoryEntry& entry, const std::optional<std::string>& password,
                      const std::function<Status(std::string_view)>& consume) {
    // The data follows the local header, whose name and extra field may be
    // longer than the directory's copies (alignment padding).
    StoredBytes header(fd, entry.local_header, 30);
    auto fixed = header.read(30);
    if (!fixed) return std::move(fixed).failure();
    if (get_le(std::string_view(*fixed).substr(0, 4)) != 0x04034b50) return Failure("damaged local header");
    const std::uint64_t data_offset = entry.local_header + 30 + get_le(std::string_view(*fixed).substr(26, 2)) +
                                      get_le(std::string_view(*fixed).substr(28, 2));
    StoredBytes stored(fd, data_offset, entry.compressed_size);

    const std::uint16_t method = entry.aes ? entry.aes->method : entry.method;
    auto decompressor = decompressor_for(method);
    if (!decompressor) return std::move(decompressor).failure();

    std::unique_ptr<WinZipAes> aes;
    std::uint64_t data_size = entry.compressed_size;
    if (entry.aes) {
        const std::size_t salt_size = WinZipAes::salt_size(entry.aes->strength);
        if (salt_size == 0) return Failure("unsupported WinZip AES strength " + std::to_string(entry.aes->strength));
        if (data_size < salt_size + 2 + kAesCodeSize) return Failure("damaged encrypted entry: too short");
        if (!password) return Failure("a password is required for this encrypted entry");
        auto head = stored.read(salt_size + 2);
        if (!head) return std::move(head).failure();
        aes = std::make_unique<WinZipAes>();
        auto verifier = aes->start(*password, std::string_view(*head).substr(0, salt_size), entry.aes->strength);
        if (!verifier) return std::move(verifier).failure();
        if (*verifier != std::string_view(*head).substr(salt_size)) return Failure("wrong password for this encrypted entry");
        data_size -= salt_size + 2 + kAesCodeSize;
    }

    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    std::optional<Failure> refused;  // the consumer's own failure: stop at once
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
    do {
        auto piece = stored.read(std::min<std::uint64_t>(left, kPiece));
        if (!piece) return std::move(piece).failure();
        left -= piece->size();
        if (aes) {
            if (auto decrypted = aes->decrypt(piece->data(), piece->size()); !decrypted) return decrypted;
        }
        if (damage) continue;
        if (auto fed = (*decompressor)->feed(*piece, left == 0, deliver); !fed) {
            if (refused || !aes) return fed;
            damage = std::move(fed).failure();
        }
    } while (left > 0);

    if (aes) {
        auto code = aes->finish();
        if (!code) return std::move(code).failure();
        auto stored_code = stored.read(kAesCodeSize);
        if (!stored_code) return std::move(stored_code).failure();
        if (*code != *stored_code) {
            return Failure("authentication code mismatch: the entry was changed, or the password is wrong");
        }
    }
    if (damage) return *damage;
    if (produced != entry.uncompressed_size) return Failure("the entry holds less data than its size says");
    // AE-2 leaves the CRC out; everything else must match it.
    const bool has_crc = !entry.aes || entry.aes->vendor_version == 1;
    if (has_crc && crc != entry.crc) return Failure("CRC-32 mismatch: the entry is damaged");
    return success();
}

}  // namespace kevra
