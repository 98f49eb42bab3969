/*
 * Writes a zip archive from front to back without seeking: each entry's local header carries a
 * zero CRC and zero sizes, and a data descriptor after the data gives them. A streamed entry goes
 * through start_entry, write and end_entry into a ParallelDeflateStream; small entries given whole
 * collect in a Batch that one pool job deflates and frames. Every piece of output reaches `out_`
 * through a deliver callback of `pool_` that reads out_.position() just before writing. Central
 * directory records are added in those same callbacks, so offsets follow the order in which
 * deliveries reach the output. finish() drains the pool before writing the directory and end
 * records.
 */
#include "archive_support/zip/zip_writer.h"

#include "archive_support/pipelines/archive_bytes.h"
#include "archive_support/zip/winzip_aes.h"
#include "common/cores.h"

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

constexpr std::size_t kBatchBytes = 1 << 20;
constexpr std::size_t kBatchEntries = 2048;

// Bit 11 says the name is UTF-8; without it readers take it for an old DOS
// code page and show non-ASCII names wrongly.
std::uint16_t name_flag(std::string_view name) { return is_ascii(name) ? 0 : kUtf8NameFlag; }

// The local header: its CRC and sizes are 0, the data descriptor after the
// data carries them.
std::string local_header(std::string_view name, std::uint16_t flags, bool encrypted) {
    std::string header;
    // 30 fixed bytes, the name, and room for the 11-byte AES extra field whose length is written
    // below.
    header.reserve(30 + name.size() + 11);
    put32(header, 0x04034b50);
    put16(header, 51);
    put16(header, flags);
    // Method 99 marks WinZip AES encryption; 8 is deflate.
    put16(header, encrypted ? 99 : 8);
    put32(header, 0);  // time and date
    put32(header, 0);  // CRC-32 and sizes: in the data descriptor
    put32(header, 0);
    put32(header, 0);
    put16(header, name.size());
    put16(header, encrypted ? 11 : 0);
    header += name;
    if (encrypted) header += winzip_aes_extra_field();
    return header;
}

std::uint16_t entry_flags(std::string_view name, bool encrypted) {
    // Every entry sets the data-descriptor flag, because its header is written before its sizes
    // are known.
    return kDataDescriptorFlag | (encrypted ? kEncryptedFlag : 0) | name_flag(name);
}

// The data descriptor, with 8-byte sizes where 4 bytes do not hold them.
std::string data_descriptor(std::uint32_t crc, std::uint64_t compressed, std::uint64_t uncompressed) {
    std::string tail;
    put32(tail, 0x08074b50);
    put32(tail, crc);
    // For an uncompressed size of 5,000,000,000, both sizes take 8 bytes and the descriptor is 24
    // bytes; with both below 0xFFFFFFFF it is 16.
    if (compressed >= kMax32 || uncompressed >= kMax32) {
        put64(tail, compressed);
        put64(tail, uncompressed);
    } else {
        put32(tail, compressed);
        put32(tail, uncompressed);
    }
    return tail;
}

// Starts `aes` for one entry and gives what goes before its data: the salt
// and the password verification value.
Result<std::string> start_encryption(WinZipAes& aes, const std::string& password,
                                     const std::array<unsigned char, 16>& salt) {
    const std::string salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
    auto verifier = aes.start(password, salt_bytes, 3);
    if (!verifier) return std::move(verifier).failure();
    // The prefix is the 16 salt bytes followed by the verifier; the callers count it in the
    // entry's compressed size.
    return salt_bytes + *verifier;
}

}  // namespace

// Whole entries waiting to go to a worker together, and what the worker
// found out about each.
struct ZipWriter::Batch {
    struct Item {
        std::string name;
        std::size_t begin = 0, size = 0;  // in `input`
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t local_size = 0;  // header and data in the archive
    };
    std::string input;
    std::vector<Item> items;
    std::optional<Failure> failure;  // set by the worker
};

// The entry being streamed: its name, what the directory will say of it,
// and its encryption while it lasts.
struct ZipWriter::Entry {
    std::string name;
    Record record;
    std::unique_ptr<WinZipAes> aes;
};

ZipWriter::ZipWriter(ArchiveOutput& out, int level, std::optional<std::string> password)
    : out_(out),
      level_(level),
      password_(std::move(password)),
      pool_(0, 4 * available_cores() + 4) {}

ZipWriter::~ZipWriter() = default;

Status ZipWriter::start_entry(const std::string& name) {
    // Ending the streamed entry and sending off pending whole entries first keeps their bytes
    // ahead of this header.
    if (auto ended = end_entry(); !ended) return ended;
    if (auto submitted = submit_batch(); !submitted) return submitted;
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    Record& record = entry->record;
    record.encrypted = password_.has_value();
    record.flags = entry_flags(name, record.encrypted);
    std::string header = local_header(name, record.flags, record.encrypted);

    // The salt is drawn here, so a failure returns before any part of the entry is submitted.
    std::optional<std::array<unsigned char, 16>> salt;
    if (record.encrypted) {
        auto random = WinZipAes::random_salt();
        if (!random) return std::move(random).failure();
        salt = *random;
    }
    // Runs on delivery: the offset recorded is where the header actually begins, and the cipher is
    // started there, with its prefix sent right after the header.
    auto deliver = [this, entry, salt, password = password_](std::string&& bytes) -> Status {
        entry->record.offset = out_.position();
        if (salt) {
            entry->aes = std::make_unique<WinZipAes>();
            auto prefix = start_encryption(*entry->aes, *password, *salt);
            if (!prefix) return std::move(prefix).failure();
            bytes += *prefix;
            // The salt and verifier count as compressed data in the sizes the directory records.
            entry->record.compressed += prefix->size();
        }
        return out_.write(bytes);
    };
    if (auto submitted = pool_.submit_ready(std::move(header), std::move(deliver)); !submitted) return submitted;

    // Set only once the header is submitted, so a failure above leaves no entry for end_entry to
    // close.
    entry_ = entry;
    // Each deflated chunk is encrypted in place when a password is set, then counted and written.
    stream_ = std::make_unique<ParallelDeflateStream>(pool_, level_, [this, entry](std::string&& data) -> Status {
        if (entry->aes) {
            if (auto encrypted = entry->aes->encrypt(data); !encrypted) return encrypted;
        }
        entry->record.compressed += data.size();
        return out_.write(data);
    });
    return success();
}

Status ZipWriter::add_whole_entry(const std::string& name, std::string_view data) {
    if (auto ended = end_entry(); !ended) return ended;
    if (!batch_) batch_ = std::make_shared<Batch>();
    batch_->items.push_back({name, batch_->input.size(), data.size()});
    batch_->input.append(data);
    // Sixteen entries of 64 KiB reach 1 MiB, so the sixteenth sends the batch off; 2048 tiny
    // entries do so by count.
    if (batch_->input.size() >= kBatchBytes || batch_->items.size() >= kBatchEntries) return submit_batch();
    return success();
}

Status ZipWriter::submit_batch() {
    if (!batch_) return success();
    // Taking the batch out makes later whole entries start a new one while this one is being
    // worked on.
    auto batch = std::move(batch_);
    batch_.reset();
    // Runs on a worker and fills in each item's CRC, compressed size and local size, which the
    // deliver callback later reads through the shared batch.
    auto work = [batch, level = level_, password = password_]() -> std::string {
        std::string out;
        for (auto& item : batch->items) {
            const std::size_t item_start = out.size();
            const std::string_view data = std::string_view(batch->input).substr(item.begin, item.size);
            std::string payload = deflate_block(level, {}, data, true);
            const std::uint32_t crc = crc32_of(data);
            if (password) {
                // Each entry has its own salt, and so its own keys.
                auto salt = WinZipAes::random_salt();
                if (!salt) {
                    batch->failure = std::move(salt).failure();
                    // Returns an empty result with `failure` set; the deliver callback returns
                    // that failure instead of writing.
                    return {};
                }
                WinZipAes aes;
                auto prefix = start_encryption(aes, *password, *salt);
                auto encrypted = prefix ? aes.encrypt(payload) : Status(prefix.failure());
                auto code = encrypted ? aes.finish() : Result<std::string>(encrypted.failure());
                if (!code) {
                    batch->failure = std::move(code).failure();
                    return {};
                }
                payload = *prefix + payload + *code;
            }
            item.crc = password ? 0 : crc;  // AE-2 leaves the CRC out
            item.compressed = payload.size();
            out += local_header(item.name, entry_flags(item.name, password.has_value()), password.has_value());
            out += payload;
            out += data_descriptor(item.crc, item.compressed, item.size);
            // Counts the header, payload and descriptor of this item, so deliver can step from one
            // item's offset to the next.
            item.local_size = out.size() - item_start;
        }
        return out;
    };
    auto deliver = [this, batch](std::string&& bytes) -> Status {
        if (batch->failure) return *batch->failure;
        // Offsets start where the batch's bytes will land, and each record is added before the
        // bytes are written.
        std::uint64_t offset = out_.position();
        for (const auto& item : batch->items) {
            add_to_directory({item.name, entry_flags(item.name, password_.has_value()), password_.has_value(), item.crc,
                              item.compressed, item.size, offset});
            offset += item.local_size;
        }
        return out_.write(bytes);
    };
    return pool_.submit(std::move(work), std::move(deliver));
}

void ZipWriter::add_to_directory(const Record& record) {
    // A new piece starts once the last one holds 1 MiB.
    if (directory_.empty() || directory_.back().size() >= (1u << 20)) {
        directory_.emplace_back();
        directory_.back().reserve((1u << 20) + 512);
    }
    std::string& directory = directory_.back();
    std::string zip64;
    // The zip64 field lists only the values that do not fit, in this order: uncompressed,
    // compressed, offset.
    if (record.uncompressed >= kMax32) put64(zip64, record.uncompressed);
    if (record.compressed >= kMax32) put64(zip64, record.compressed);
    if (record.offset >= kMax32) put64(zip64, record.offset);
    std::string extra = record.encrypted ? winzip_aes_extra_field() : std::string();
    if (!zip64.empty()) {
        put16(extra, 0x0001);
        put16(extra, zip64.size());
        extra += zip64;
    }
    put32(directory, 0x02014b50);
    put16(directory, 20);  // made by: version 2.0, MS-DOS attributes
    put16(directory, 20);
    put16(directory, record.flags);
    put16(directory, record.encrypted ? 99 : 8);
    put32(directory, 0);  // time and date
    put32(directory, record.crc);
    // A value that does not fit shows as 0xFFFFFFFF: an entry at offset 5,000,000,000 gets
    // 0xFFFFFFFF in the offset field and its real offset as 8 bytes in the 0x0001 extra field.
    put32(directory, std::min(record.compressed, kMax32));
    put32(directory, std::min(record.uncompressed, kMax32));
    put16(directory, record.name.size());
    put16(directory, extra.size());
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes: no permission bits recorded
    put32(directory, std::min(record.offset, kMax32));
    directory += record.name;
    directory += extra;
    ++entries_;
}

// Needs a started entry: only start_entry sets `stream_`, and end_entry clears it.
Status ZipWriter::write(std::string_view data) { return stream_->write(data); }

Status ZipWriter::end_entry() {
    if (!entry_) return success();
    auto entry = std::move(entry_);
    entry_.reset();
    // The stream is finished before the tail is submitted, so the tail is delivered after the
    // entry's last block.
    if (auto finished = stream_->finish(); !finished) return finished;
    auto totals = stream_->totals();
    stream_.reset();
    // Delivered after the entry's last block: the sizes and CRC are known.
    auto deliver = [this, entry, totals](std::string&&) -> Status {
        std::string tail;
        if (entry->aes) {
            // The authentication code follows the data and counts toward the compressed size.
            auto code = entry->aes->finish();
            if (!code) return std::move(code).failure();
            tail += *code;
            entry->record.compressed += code->size();
            entry->aes.reset();
        }
        Record& record = entry->record;
        record.crc = record.encrypted ? 0 : totals->crc32;  // AE-2 leaves the CRC out
        record.uncompressed = totals->input;
        // `name` is a view of the entry's string; add_to_directory copies it into the directory
        // straight away.
        record.name = entry->name;
        tail += data_descriptor(record.crc, record.compressed, record.uncompressed);
        add_to_directory(record);
        return out_.write(tail);
    };
    // An empty job; the deliver callback builds the tail only once the totals and the compressed
    // size are final.
    return pool_.submit_ready(std::string(), std::move(deliver));
}

Status ZipWriter::finish() {
    if (auto ended = end_entry(); !ended) return ended;
    if (auto submitted = submit_batch(); !submitted) return submitted;
    // Draining first means every deliver callback has run, so all records are in the directory and
    // the output position is final.
    if (auto drained = pool_.finish(); !drained) return drained;

    const std::uint64_t directory_offset = out_.position();
    for (auto& piece : directory_) {
        if (auto written = out_.write(piece); !written) return written;
        // Each piece is freed once it is written.
        piece = std::string();
    }
    const std::uint64_t directory_size = out_.position() - directory_offset;
    const std::uint64_t count = entries_;

    std::string end;
    // Zip64 end records are needed when the count reaches 0xFFFF or the directory's size or offset
    // reaches 0xFFFFFFFF.
    if (count >= 0xFFFF || directory_size >= kMax32 || directory_offset >= kMax32) {
        const std::uint64_t zip64_end_offset = out_.position();
        put32(end, 0x06064b50);
        // 44 is the record's size after its signature and this field: 2+2+4+4+8+8+8+8.
        put64(end, 44);
        put16(end, 45);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, count);
        put64(end, count);
        put64(end, directory_size);
        put64(end, directory_offset);
        // The zip64 locator: its signature, disk 0, where the zip64 end record starts, and one
        // disk in all.
        put32(end, 0x07064b50);
        put32(end, 0);
        put64(end, zip64_end_offset);
        put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    // The clamped fields tell readers to take these values from the zip64 record.
    put16(end, std::min<std::uint64_t>(count, 0xFFFF));
    put16(end, std::min<std::uint64_t>(count, 0xFFFF));
    put32(end, std::min(directory_size, kMax32));
    put32(end, std::min(directory_offset, kMax32));
    put16(end, 0);
    return out_.write(end);
}

}  // namespace kevra
