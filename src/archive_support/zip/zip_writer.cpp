#include "archive_support/zip/zip_writer.h"

#include "archive_support/pipelines/archive_bytes.h"
#include "archive_support/zip/winzip_aes.h"

namespace kevra {
namespace {

constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kDataDescriptorFlag = 0x0008;
constexpr std::uint16_t kEncryptedFlag = 0x0001;
constexpr std::uint16_t kUtf8NameFlag = 0x0800;

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

struct ZipWriter::Entry {
    std::string name;
    std::uint16_t flags = 0;
    bool encrypted = false;
    std::uint64_t offset = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::unique_ptr<WinZipAes> aes;
};

ZipWriter::ZipWriter(ArchiveOutput& out, int level, std::optional<std::string> password)
    : out_(out),
      level_(level),
      password_(std::move(password)),
      pool_(0, 4 * online_processors() + 4),
      finished_(std::make_shared<std::vector<std::shared_ptr<Entry>>>()) {}

ZipWriter::~ZipWriter() = default;

Status ZipWriter::start_entry(const std::string& name) {
    if (auto ended = end_entry(); !ended) return ended;
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->encrypted = password_.has_value();
    // Bit 11 says the name is UTF-8; without it readers take it for an old
    // DOS code page and show non-ASCII names wrongly.
    entry->flags = kDataDescriptorFlag | (entry->encrypted ? kEncryptedFlag : 0) | (is_ascii(name) ? 0 : kUtf8NameFlag);

    std::string header;
    put32(header, 0x04034b50);
    put16(header, 51);
    put16(header, entry->flags);
    put16(header, entry->encrypted ? 99 : 8);
    put32(header, 0);  // time and date
    put32(header, 0);  // CRC-32: in the data descriptor
    put32(header, 0);
    put32(header, 0);
    put16(header, name.size());
    put16(header, entry->encrypted ? 11 : 0);
    header += name;
    if (entry->encrypted) header += winzip_aes_extra_field();

    std::optional<std::array<unsigned char, 16>> salt;
    if (entry->encrypted) {
        auto random = WinZipAes::random_salt();
        if (!random) return std::move(random).failure();
        salt = *random;
    }
    auto deliver = [this, entry, salt, password = password_](std::string&& bytes) -> Status {
        entry->offset = out_.position();
        if (salt) {
            entry->aes = std::make_unique<WinZipAes>();
            const std::string salt_bytes(reinterpret_cast<const char*>(salt->data()), salt->size());
            auto verifier = entry->aes->start(*password, salt_bytes, 3);
            if (!verifier) return std::move(verifier).failure();
            bytes += salt_bytes + *verifier;
            entry->compressed += salt_bytes.size() + verifier->size();
        }
        return out_.write(bytes);
    };
    if (auto submitted = pool_.submit_ready(std::move(header), std::move(deliver)); !submitted) return submitted;

    entry_ = entry;
    stream_ = std::make_unique<ParallelDeflateStream>(pool_, level_, [this, entry](std::string&& data) -> Status {
        if (entry->aes) {
            if (auto encrypted = entry->aes->encrypt(data); !encrypted) return encrypted;
        }
        entry->compressed += data.size();
        return out_.write(data);
    });
    return success();
}

Status ZipWriter::write(std::string_view data) { return stream_->write(data); }

Status ZipWriter::end_entry() {
    if (!entry_) return success();
    auto entry = std::move(entry_);
    entry_.reset();
    if (auto finished = stream_->finish(); !finished) return finished;
    auto totals = stream_->totals();
    stream_.reset();
    // Delivered after the entry's last block: the sizes and CRC are known.
    auto deliver = [this, entry, totals, finished = finished_](std::string&&) -> Status {
        std::string tail;
        if (entry->aes) {
            auto code = entry->aes->finish();
            if (!code) return std::move(code).failure();
            tail += *code;
            entry->compressed += code->size();
            entry->aes.reset();
        }
        entry->crc = entry->encrypted ? 0 : totals->crc32;  // AE-2 leaves the CRC out
        entry->uncompressed = totals->input;
        put32(tail, 0x08074b50);
        put32(tail, entry->crc);
        if (entry->compressed >= kMax32 || entry->uncompressed >= kMax32) {
            put64(tail, entry->compressed);
            put64(tail, entry->uncompressed);
        } else {
            put32(tail, entry->compressed);
            put32(tail, entry->uncompressed);
        }
        finished->push_back(entry);
        return out_.write(tail);
    };
    return pool_.submit_ready(std::string(), std::move(deliver));
}

Status ZipWriter::finish() {
    if (auto ended = end_entry(); !ended) return ended;
    if (auto drained = pool_.finish(); !drained) return drained;

    const std::uint64_t directory_offset = out_.position();
    std::string directory;
    for (const auto& entry : *finished_) {
        std::string zip64;
        if (entry->uncompressed >= kMax32) put64(zip64, entry->uncompressed);
        if (entry->compressed >= kMax32) put64(zip64, entry->compressed);
        if (entry->offset >= kMax32) put64(zip64, entry->offset);
        std::string extra = entry->encrypted ? winzip_aes_extra_field() : std::string();
        if (!zip64.empty()) {
            put16(extra, 0x0001);
            put16(extra, zip64.size());
            extra += zip64;
        }
        put32(directory, 0x02014b50);
        put16(directory, 20);  // made by: version 2.0, MS-DOS attributes
        put16(directory, 20);
        put16(directory, entry->flags);
        put16(directory, entry->encrypted ? 99 : 8);
        put32(directory, 0);  // time and date
        put32(directory, entry->crc);
        put32(directory, std::min(entry->compressed, kMax32));
        put32(directory, std::min(entry->uncompressed, kMax32));
        put16(directory, entry->name.size());
        put16(directory, extra.size());
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes: no permission bits recorded
        put32(directory, std::min(entry->offset, kMax32));
        directory += entry->name;
        directory += extra;
        if (directory.size() >= (1u << 20)) {
            if (auto written = out_.write(directory); !written) return written;
            directory.clear();
        }
    }
    if (auto written = out_.write(directory); !written) return written;
    const std::uint64_t directory_size = out_.position() - directory_offset;
    const std::uint64_t count = finished_->size();

    std::string end;
    if (count >= 0xFFFF || directory_size >= kMax32 || directory_offset >= kMax32) {
        const std::uint64_t zip64_end_offset = out_.position();
        put32(end, 0x06064b50);
        put64(end, 44);
        put16(end, 45);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, directory_size);
        put64(end, directory_offset);
        put32(end, 0x07064b50);
        put32(end, 0);
        put64(end, zip64_end_offset);
        put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, std::min<std::uint64_t>(count, 0xFFFF));
    put16(end, std::min<std::uint64_t>(count, 0xFFFF));
    put32(end, std::min(directory_size, kMax32));
    put32(end, std::min(directory_offset, kMax32));
    put16(end, 0);
    return out_.write(end);
}

}  // namespace kevra
