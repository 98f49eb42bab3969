/*
 * Writes a 7z archive in one pass over the output. It reserves 32 bytes for the start header and
 * groups non-empty files into solid blocks under 4 GiB. Each block is cut into LZMA2 parts that
 * are encoded on a worker pool, and with a password the parts are AES-encrypted as they are
 * written. The header is written after all blocks because it needs their packed sizes and CRCs. It
 * is LZMA-compressed, encrypted when a password is given, and described by a small encoded-header
 * record. The start header is then patched with that record's offset, size and CRC. SevenZipFiles
 * holds each file's name, optional path, size and time packed into shared text blocks.
 */
#include "archive_support/7z/seven_zip_writer.h"

#include <lzma.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>

#include "archive_support/pipelines/archive_bytes.h"
#include "archive_support/7z/lzma2_parts.h"
#include "archive_support/pipelines/ordered_pool.h"
#include "archive_support/7z/seven_zip_format.h"
#include "cli/progress.h"
#include "common/file_io.h"

namespace kevra {
namespace sz = sevenzip;

namespace {

// A block is flushed before adding a file would bring its total to this limit.
constexpr std::uint64_t kSolidLimit = std::uint64_t{1} << 32;
// Passed to the key derivation and recorded in the low bits of the first 7zAES property byte.
constexpr unsigned kAesCyclesPower = 8;

// The one-byte LZMA2 property: the smallest coded size that holds the dictionary.
char lzma2_dictionary_property(std::uint32_t dictionary) {
    for (unsigned p = 0; p < 40; ++p) {
        // Sizes run 2·2^11, 3·2^11, 2·2^12, 3·2^12, and so on. For example, an 8 MiB dictionary
        // (2^23) first fits at p = 22, because 2 << 22 = 2^23.
        const std::uint64_t size = std::uint64_t{2 | (p & 1)} << (p / 2 + 11);
        if (size >= dictionary) return static_cast<char>(p);
    }
    // Reached only for dictionaries above 3 GiB, the size at p = 39.
    return 40;
}

Result<lzma_options_lzma> preset_options(std::uint32_t level) {
    lzma_options_lzma options{};
    // lzma_lzma_preset returns true on failure. Levels above 9 are clamped to 9, so they behave as
    // 9.
    if (lzma_lzma_preset(&options, std::min<std::uint32_t>(level, 9))) return Failure("unsupported LZMA2 preset");
    return options;
}

// Everything known about one solid block after it was written.
struct WrittenFolder {
    std::uint64_t packed = 0;      // bytes in the archive (after encryption and its padding)
    std::uint64_t compressed = 0;  // LZMA2 bytes
    std::uint64_t unpacked = 0;
    // One size and one CRC per file, in the order of the block.
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint32_t> crcs;
};

// Encrypts a stream of bytes with AES-CBC, holding back what does not fill a block.
class BlockEncryptor {
public:
    Status start(const std::array<unsigned char, 32>& key, std::string_view iv) { return cbc_.start(key, iv, true); }
    // Only whole 16-byte blocks are encrypted; the remainder waits for the next call or for
    // finish. For example, 5 held bytes plus 30 new ones encrypt 32 and keep 3.
    Result<std::string> update(std::string_view data) {
        pending_ += data;
        std::string whole = pending_.substr(0, pending_.size() - pending_.size() % 16);
        pending_.erase(0, whole.size());
        if (auto done = cbc_.update(whole); !done) return std::move(done).failure();
        return whole;
    }
    // The rest, padded with zeros to a whole block.
    Result<std::string> finish() {
        std::string rest = std::move(pending_);
        pending_.clear();
        // Nothing held means nothing is emitted, with no extra block. The padding is counted in
        // the packed size, while the real length comes from the compressed size in the header.
        if (rest.size() % 16) rest.resize(rest.size() + 16 - rest.size() % 16, '\0');
        if (auto done = cbc_.update(rest); !done) return std::move(done).failure();
        return rest;
    }

private:
    sz::AesCbc cbc_;
    std::string pending_;
};

struct Encryption {
    std::array<unsigned char, 32> key{};
    std::string salt, iv;

    std::string properties() const {
        // The first byte flags that a salt and an IV follow and carries the cycles power. In 0xFF,
        // each nibble is a length minus one, giving the 16-byte salt and the 16-byte IV that
        // follow.
        std::string props{static_cast<char>(0xC0 | kAesCyclesPower), static_cast<char>(0xFF)};
        return props + salt + iv;
    }
};

void put_coder(std::string& out, std::string_view id, std::string_view properties) {
    // The low bits hold the length of the coder id, and 0x20 marks that properties follow.
    out.push_back(static_cast<char>(id.size() | 0x20));
    out += id;
    sz::put_number(out, properties.size());
    out += properties;
}

// A folder's coder list: [7zAES, codec] bound in 1 <- out 0, or the codec alone.
void put_folder(std::string& out, std::string_view codec, std::string_view codec_properties,
                const std::optional<Encryption>& encryption) {
    if (encryption) {
        sz::put_number(out, 2);
        put_coder(out, sz::kAes, encryption->properties());
        put_coder(out, codec, codec_properties);
        // One bind pair connects input 1 (the codec) to output 0 (7zAES), so the packed stream is
        // decrypted first and then decoded.
        sz::put_number(out, 1);
        sz::put_number(out, 0);
    } else {
        sz::put_number(out, 1);
        put_coder(out, codec, codec_properties);
    }
}

// Reads the block's files in order into fixed-size buffers that run across file boundaries. Each
// full buffer is handed to the pool as one part with emit as its sink, and the final buffer is
// flagged last. Sizes and CRCs come from the bytes actually read.
Result<WrittenFolder> write_folder(ArchiveOutput& out, const SevenZipFiles& files,
                                   const std::vector<std::uint32_t>& block, const lzma_options_lzma& options,
                                   const std::optional<Encryption>& encryption) {
    WrittenFolder folder;
    std::optional<BlockEncryptor> encryptor;
    if (encryption) {
        encryptor.emplace();
        if (auto started = encryptor->start(encryption->key, encryption->iv); !started)
            return std::move(started).failure();
    }
    auto emit = [&](std::string&& chunk) -> Status {
        // An empty encoded part is taken as a failure of the encoder.
        if (chunk.empty()) return Failure("LZMA2 compression failed");
        // Counted before encryption; this is the 7zAES output size that the header records.
        folder.compressed += chunk.size();
        if (encryptor) {
            auto encrypted = encryptor->update(chunk);
            if (!encrypted) return std::move(encrypted).failure();
            chunk = std::move(encrypted).value();
        }
        folder.packed += chunk.size();
        return out.write(chunk);
    };

    // Independent parts on every core; a dictionary never spans two parts,
    // so each is at least as large as the dictionary. The reader decodes
    // such parts on every core too.
    const std::size_t chunk_size = std::max<std::size_t>(16u << 20, options.dict_size);
    // Each worker holds an encoder (hundreds of MiB at the top levels), its
    // input and its output.
    lzma_options_lzma encoder_options = options;
    const lzma_filter encoder[] = {{LZMA_FILTER_LZMA2, &encoder_options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // liblzma reports UINT64_MAX when it cannot compute the usage. The clamp keeps the per-worker
    // sum below from overflowing.
    const std::uint64_t encoder_memory = std::min(lzma_raw_encoder_memusage(encoder), std::uint64_t{1} << 40);
    const unsigned workers = workers_within(encoder_memory + 2 * std::uint64_t{chunk_size});
    OrderedPool pool(workers, workers + 1);
    std::string chunk;
    chunk.reserve(chunk_size);
    auto submit = [&](bool last) {
        // The buffer goes into a shared_ptr so the task stays copyable, and a freshly reserved
        // buffer replaces the moved-from one.
        auto input = std::make_shared<std::string>(std::move(chunk));
        chunk = std::string();
        chunk.reserve(chunk_size);
        // Options are captured by value because each task may run after this frame has moved on.
        return pool.submit([input, options, last] { return encode_lzma2_part(options, *input, last); }, emit);
    };

    PieceReader reader(1 << 20);
    for (const std::uint32_t index : block) {
        const std::filesystem::path path = files.path(index);
        std::uint32_t crc = 0;
        std::uint64_t read_total = 0;
        auto read = reader.read(path, [&](std::string_view data) -> Status {
            // The CRC is chained across pieces, so the whole file gets one CRC.
            crc = crc32_of(data, crc);
            read_total += data.size();
            ProgressLine::report(data.size());
            while (!data.empty()) {
                // Fills the current part up to chunk_size, so every part except the last is
                // exactly chunk_size.
                const std::size_t take = std::min(data.size(), chunk_size - chunk.size());
                chunk.append(data.substr(0, take));
                data.remove_prefix(take);
                if (chunk.size() == chunk_size) {
                    if (auto submitted = submit(false); !submitted) return submitted;
                }
            }
            return success();
        });
        if (!read) return std::move(read).failure();
        // The block was planned from the stat size, and the header sizes must match what was read.
        if (read_total != files.size(index)) {
            return Failure("read " + path.string(), "the file changed size while it was being archived");
        }
        // Reports one finished file to the progress line.
        ProgressLine::report(0, 1);
        folder.sizes.push_back(read_total);
        folder.crcs.push_back(crc);
        folder.unpacked += read_total;
    }
    // Always submitted, even when it is empty after a full part, so that exactly one part is
    // flagged last.
    if (auto submitted = submit(true); !submitted) return std::move(submitted).failure();
    if (auto drained = pool.finish(); !drained) return std::move(drained).failure();
    // Runs only after the pool is drained, so the padded tail follows every encrypted part.
    if (encryptor) {
        auto rest = encryptor->finish();
        if (!rest) return std::move(rest).failure();
        folder.packed += rest->size();
        if (auto written = out.write(*rest); !written) return std::move(written).failure();
    }
    return folder;
}

std::string bit_vector(const std::vector<bool>& bits) {
    std::string out((bits.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < bits.size(); ++i) {
        // Most significant bit first. For 10 bits, bit 0 sets 0x80 of byte 0 and bit 9 sets 0x40
        // of byte 1.
        if (bits[i]) out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
    }
    return out;
}

// The header LZMA-compressed; the output grows as it comes, never to a
// bound computed in advance (for many files that bound is tens of MiB).
Result<std::string> compress_header(const lzma_filter* filters, std::string_view header) {
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) return Failure("LZMA compression of the archive header failed");
    // Frees the encoder on every return path, including failures inside the loop.
    struct Ender {
        lzma_stream& stream;
        ~Ender() { lzma_end(&stream); }
    } ender{stream};
    std::string out;
    stream.next_in = reinterpret_cast<const uint8_t*>(header.data());
    stream.avail_in = header.size();
    for (;;) {
        const std::size_t used = out.size();
        // Grows the output by 1 MiB each round and trims whatever the encoder left unused.
        out.resize(used + (1 << 20));
        stream.next_out = reinterpret_cast<uint8_t*>(out.data() + used);
        stream.avail_out = 1 << 20;
        const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
        out.resize(out.size() - stream.avail_out);
        if (result == LZMA_STREAM_END) return out;
        if (result != LZMA_OK) return Failure("LZMA compression of the archive header failed");
    }
}

// Writes a property id, its byte length and its data.
void put_property(std::string& header, unsigned char id, const std::string& data) {
    header.push_back(static_cast<char>(id));
    sz::put_number(header, data.size());
    header += data;
}

}  // namespace

void SevenZipFiles::add(std::string_view name, const struct stat& st, std::string_view path) {
    constexpr std::size_t kBlock = 1 << 20;
    const std::size_t length = name.size() + path.size();
    // Starts a new block when this entry would overflow the current one. A name and path longer
    // than 1 MiB get a block of their own, sized to fit.
    if (text_.empty() || text_.back().size() + length > std::max(kBlock, length)) {
        text_.emplace_back();
        text_.back().reserve(std::max(kBlock, length));
    }
    std::string& block = text_.back();
    // Positions are stored as 32-bit values; the name and path sit together at `at`, with the path
    // right after the name.
    entries_.push_back({static_cast<std::uint32_t>(text_.size() - 1), static_cast<std::uint32_t>(block.size()),
                        static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(path.size()),
                        static_cast<std::uint64_t>(st.st_size), sz::to_filetime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
    block.append(name);
    block.append(path);
}

std::string_view SevenZipFiles::name(std::size_t i) const {
    const Entry& entry = entries_[i];
    return std::string_view(text_[entry.block]).substr(entry.at, entry.name_length);
}

std::filesystem::path SevenZipFiles::path(std::size_t i) const {
    const Entry& entry = entries_[i];
    // A zero-length path means the file is read from root joined with its name.
    if (entry.path_length == 0) return root_ / name(i);
    return std::string(std::string_view(text_[entry.block]).substr(entry.at + entry.name_length, entry.path_length));
}

Status write_seven_zip(ArchiveOutput& out, const SevenZipFiles& files, std::uint32_t level,
                       const std::optional<std::string>& password) {
    const std::uint64_t start = out.position();
    // A placeholder for the start header, rewritten by write_at once the next-header fields are
    // known.
    if (auto written = out.write(std::string(32, '\0')); !written) return written;

    auto options = preset_options(level);
    if (!options) return std::move(options).failure();
    std::optional<Encryption> encryption;
    if (password) {
        Encryption e;
        unsigned char random[32];
        // One random draw: the first 16 bytes become the salt and the last 16 the IV.
        if (RAND_bytes(random, sizeof random) != 1) return Failure("random salt and IV");
        e.salt.assign(reinterpret_cast<char*>(random), 16);
        e.iv.assign(reinterpret_cast<char*>(random + 16), 16);
        auto key = sz::derive_aes_key(*password, e.salt, kAesCyclesPower);
        if (!key) return std::move(key).failure();
        e.key = *key;
        encryption = std::move(e);
    }

    // Sizes and times first: files are grouped into solid blocks by size.

    std::vector<WrittenFolder> folders;
    std::vector<std::uint32_t> block;
    std::uint64_t block_total = 0;
    // Writes the pending block as a folder and resets the total. An empty block writes nothing.
    auto flush_block = [&]() -> Status {
        if (block.empty()) return success();
        auto folder = write_folder(out, files, block, *options, encryption);
        if (!folder) return std::move(folder).failure();
        folders.push_back(std::move(folder).value());
        block.clear();
        block_total = 0;
        return success();
    };
    for (std::size_t i = 0; i < files.count(); ++i) {
        if (files.size(i) == 0) continue;  // empty files have no stream
        // A file that alone reaches the limit still gets a block, because the check needs a
        // non-empty block. For example, files of 3 GiB and 2 GiB go into two blocks.
        if (!block.empty() && block_total + files.size(i) >= kSolidLimit) {
            if (auto flushed = flush_block(); !flushed) return flushed;
        }
        block.push_back(static_cast<std::uint32_t>(i));
        block_total += files.size(i);
    }
    if (auto flushed = flush_block(); !flushed) return flushed;

    std::string start_header(sz::kSignature.begin(), sz::kSignature.end());
    // Signature followed by the version bytes 0 and 4.
    start_header += std::string{0, 4};
    // With no files, the next-header offset, size and CRC are all zero, and the start-header CRC
    // covers those 20 zero bytes.
    if (files.count() == 0) {
        std::string next(20, '\0');
        put32(start_header, crc32_of(next));
        return out.write_at(start, start_header + next);
    }

    // The header proper.
    const std::string lzma2_property(1, lzma2_dictionary_property(options->dict_size));
    std::string header{static_cast<char>(sz::kHeader)};
    // When every file is empty there are no folders, and the streams info is left out.
    if (!folders.empty()) {
        header += static_cast<char>(sz::kMainStreamsInfo);
        header += static_cast<char>(sz::kPackInfo);
        // Packed streams start at offset 0, right after the start header.
        sz::put_number(header, 0);
        sz::put_number(header, folders.size());
        header += static_cast<char>(sz::kSize);
        for (const auto& f : folders) sz::put_number(header, f.packed);
        header += static_cast<char>(sz::kEnd);
        header += static_cast<char>(sz::kUnPackInfo);
        header += static_cast<char>(sz::kFolder);
        sz::put_number(header, folders.size());
        header += '\0';
        // Every folder has the same coder layout and the same LZMA2 dictionary property.
        for (std::size_t i = 0; i < folders.size(); ++i) put_folder(header, sz::kLzma2, lzma2_property, encryption);
        header += static_cast<char>(sz::kCodersUnPackSize);
        for (const auto& f : folders) {
            // Coder output sizes follow the coder order: 7zAES output, which is the compressed
            // LZMA2 bytes, then the LZMA2 output.
            if (encryption) sz::put_number(header, f.compressed);
            sz::put_number(header, f.unpacked);
        }
        header += static_cast<char>(sz::kEnd);
        header += static_cast<char>(sz::kSubStreamsInfo);
        header += static_cast<char>(sz::kNumUnPackStream);
        bool several = false;
        for (const auto& f : folders) {
            sz::put_number(header, f.sizes.size());
            several = several || f.sizes.size() > 1;
        }
        // All but the last size of each folder are listed, since the last one follows from the
        // folder's unpacked total.
        if (several) {
            header += static_cast<char>(sz::kSize);
            for (const auto& f : folders) {
                for (std::size_t i = 0; i + 1 < f.sizes.size(); ++i) sz::put_number(header, f.sizes[i]);
            }
        }
        header += static_cast<char>(sz::kCRC);
        // All CRCs are defined.
        header += '\1';
        for (const auto& f : folders) {
            for (auto crc : f.crcs) put32(header, crc);
        }
        header += static_cast<char>(sz::kEnd);
        header += static_cast<char>(sz::kEnd);
    }
    header += static_cast<char>(sz::kFilesInfo);
    sz::put_number(header, files.count());
    std::vector<bool> empty_stream;
    bool any_empty = false;
    for (std::size_t i = 0; i < files.count(); ++i) {
        empty_stream.push_back(files.size(i) == 0);
        any_empty = any_empty || files.size(i) == 0;
    }
    if (any_empty) {
        // One bit per file marks those with no stream.
        put_property(header, sz::kEmptyStream, bit_vector(empty_stream));
        std::size_t empties = 0;
        for (bool e : empty_stream) empties += e ? 1 : 0;
        // One bit per stream-less entry marks each one as an empty file rather than a folder.
        put_property(header, sz::kEmptyFile, bit_vector(std::vector<bool>(empties, true)));
    }
    // Names and times go straight into the header: for many files each is
    // tens of MiB, not to be held twice.
    std::uint64_t names_size = 1;
    for (std::size_t i = 0; i < files.count(); ++i) names_size += sz::utf16le_from_utf8(files.name(i)).size() + 2;
    header.reserve(header.size() + names_size + 8 * files.count() + 64);
    header.push_back(static_cast<char>(sz::kName));
    sz::put_number(header, names_size);
    header.push_back('\0');  // not external
    for (std::size_t i = 0; i < files.count(); ++i) {
        header += sz::utf16le_from_utf8(files.name(i));
        header.append(2, '\0');
    }
    header.push_back(static_cast<char>(sz::kMTime));
    // Two bytes for the all-defined flag and the external flag, then 8 per file.
    sz::put_number(header, 2 + 8 * files.count());
    header += std::string{1, 0};  // all defined, not external
    for (std::size_t i = 0; i < files.count(); ++i) put64(header, files.mtime(i));
    header += static_cast<char>(sz::kEnd);
    header += static_cast<char>(sz::kEnd);

    // Stored encoded: LZMA-compressed, then encrypted with a password.
    lzma_options_lzma header_options{};
    // Names and times of many files are long runs of near repeats: a longer
    // match search finds them (the header of a folder of 100,000 files packs
    // to about a sixth less), and plain byte contexts suit them best.
    lzma_lzma_preset(&header_options, 5);
    header_options.nice_len = 64;
    header_options.lc = 0;
    header_options.lp = 0;
    header_options.pb = 0;
    // A raw LZMA1 stream; its 5 property bytes go into the encoded-header folder.
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &header_options}, {LZMA_VLI_UNKNOWN, nullptr}};
    auto packed = compress_header(filters, header);
    if (!packed) return std::move(packed).failure();
    const std::string compressed = std::move(packed).value();
    uint32_t props_size = 0;
    // LZMA1 properties are 5 bytes: the lc/lp/pb byte and the dictionary size.
    std::string lzma_properties(5, '\0');
    if (lzma_properties_size(&props_size, &filters[0]) != LZMA_OK ||
        lzma_properties_encode(&filters[0], reinterpret_cast<uint8_t*>(lzma_properties.data())) != LZMA_OK) {
        return Failure("LZMA header properties");
    }
    std::string packed_header;
    if (!encryption) packed_header = compressed;
    if (encryption) {
        BlockEncryptor encryptor;
        if (auto started = encryptor.start(encryption->key, encryption->iv); !started) return started;
        auto body = encryptor.update(compressed);
        auto tail = encryptor.finish();
        // Encrypted with the same key and IV as the file data.
        if (!body || !tail) return Failure("encrypt the archive header");
        packed_header = *body + *tail;
    }
    // Header offsets are relative to the end of the 32-byte start header.
    const std::uint64_t packed_header_position = out.position() - start - 32;
    if (auto written = out.write(packed_header); !written) return written;

    // Describes how to read the packed header: its position, size, coders, unpacked sizes and CRC.
    std::string encoded{static_cast<char>(sz::kEncodedHeader), static_cast<char>(sz::kPackInfo)};
    sz::put_number(encoded, packed_header_position);
    sz::put_number(encoded, 1);
    encoded += static_cast<char>(sz::kSize);
    sz::put_number(encoded, packed_header.size());
    encoded += static_cast<char>(sz::kEnd);
    encoded += static_cast<char>(sz::kUnPackInfo);
    encoded += static_cast<char>(sz::kFolder);
    sz::put_number(encoded, 1);
    encoded += '\0';
    put_folder(encoded, sz::kLzma, lzma_properties, encryption);
    encoded += static_cast<char>(sz::kCodersUnPackSize);
    // With a password, the 7zAES output size comes first, matching the coder order used for the
    // folders.
    if (encryption) sz::put_number(encoded, compressed.size());
    sz::put_number(encoded, header.size());
    encoded += static_cast<char>(sz::kCRC);
    encoded += '\1';
    // The CRC covers the plain header, which is checked after decoding.
    put32(encoded, crc32_of(header));
    encoded += static_cast<char>(sz::kEnd);
    encoded += static_cast<char>(sz::kEnd);

    const std::uint64_t encoded_position = out.position() - start - 32;
    if (auto written = out.write(encoded); !written) return written;
    std::string next;
    // The next-header fields are the record's offset, its size and its CRC. The start-header CRC
    // covers these 20 bytes.
    put64(next, encoded_position);
    put64(next, encoded.size());
    put32(next, crc32_of(encoded));
    put32(start_header, crc32_of(next));
    // Overwrites the 32 placeholder bytes at the archive's start.
    return out.write_at(start, start_header + next);
}

}  // namespace kevra
