/*
 * Parses a 7z header held in memory. ByteReader throws Damaged on any short or malformed field,
 * and HeaderLimits adds up the memory each count would commit, refusing once its budget says so.
 * read_header reads archive properties, then streams info, then entries. read_streams_info in turn
 * reads pack info, folders with their coders, and substreams, each later part indexing lists an
 * earlier one filled. parse_coders checks each folder's coder graph. read_folder_coders parses it
 * again later from the offset recorded in the Folder, and method_name turns a method id into a
 * readable name for messages.
 */
#include "archive_support/7z/seven_zip_header.h"

#include <algorithm>
#include <map>

#include "archive_support/7z/seven_zip_format.h"
#include "archive_support/pipelines/archive_bytes.h"

namespace kevra::sevenzip {

unsigned char ByteReader::byte() {
    if (pos_ >= data_.size()) throw Damaged("truncated archive header");
    return static_cast<unsigned char>(data_[pos_++]);
}

// The view points into the reader's own data, so it lives only as long as the buffer the reader
// was built over.
std::string_view ByteReader::bytes(std::uint64_t count) {
    if (count > remaining()) throw Damaged("truncated archive header");
    const auto view = data_.substr(pos_, static_cast<std::size_t>(count));
    pos_ += static_cast<std::size_t>(count);
    return view;
}

// The leading one bits of the first byte count the bytes that follow, and its remaining low bits
// give the top part. Example: 0x81 0x2C reads 0x2C, then meets the clear 0x40 bit and adds (0x81 &
// 0x3F) << 8, giving 300. With 0xFF first, all eight bytes are read and the value is theirs alone.
std::uint64_t ByteReader::number() {
    const unsigned char first = byte();
    std::uint64_t value = 0;
    unsigned char mask = 0x80;
    for (int i = 0; i < 8; ++i) {
        if ((first & mask) == 0) return value | (std::uint64_t{first & (mask - 1u)} << (8 * i));
        value |= std::uint64_t{byte()} << (8 * i);
        mask >>= 1;
    }
    return value;
}

std::size_t ByteReader::count() {
    const std::uint64_t value = number();
    // A count may exceed the bytes left by at most one; anything larger is refused before it sizes
    // a vector or a loop.
    if (value > remaining() + 1) throw Damaged("implausible count in archive header");
    return static_cast<std::size_t>(value);
}

// Little-endian fixed-width fields, read through get_le.
std::uint32_t ByteReader::u32() { return static_cast<std::uint32_t>(get_le(bytes(4))); }
std::uint64_t ByteReader::u64() { return get_le(bytes(8)); }

void ByteReader::expect(unsigned char id) {
    if (byte() != id) throw Damaged("unexpected property in archive header");
}

void HeaderLimits::keep(std::uint64_t bytes, const std::string& claim) {
    // The running total saturates at UINT64_MAX rather than wrapping, so a huge claim can never
    // bring it back under the budget.
    kept_ = bytes > UINT64_MAX - kept_ ? UINT64_MAX : kept_ + bytes;
    if (auto refused = budget_.refusal(kept_, "memory for " + claim)) throw Damaged(*refused);
}

namespace {

// The format's own limits: a folder joins at most 64 coders and 64 streams.
constexpr std::uint32_t kMaxCoders = 64;
constexpr std::uint32_t kMaxStreams = 64;

// Bits are read most significant first: bit i is mask 0x80 >> (i % 8) of byte i / 8, so 0xA0 gives
// 1, 0, 1, 0 and then zeros.
std::vector<bool> read_bits(ByteReader& in, std::size_t count) {
    std::vector<bool> bits(count);
    if (count > 8 * in.remaining()) throw Damaged("truncated archive header");
    unsigned char current = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 8 == 0) current = in.byte();
        bits[i] = (current & (0x80 >> (i % 8))) != 0;
    }
    return bits;
}

std::vector<bool> read_defined(ByteReader& in, std::size_t count) {
    // A nonzero leading byte means all items are defined and no bit vector follows.
    if (in.byte() != 0) return std::vector<bool>(count, true);
    return read_bits(in, count);
}

std::size_t ones(const std::vector<bool>& bits) { return static_cast<std::size_t>(std::count(bits.begin(), bits.end(), true)); }

// Parses and checks one folder's coder list. The out stream that no bind
// pair consumes is the folder's output; walking back from it must meet
// every coder once, so decoding never loops.
FolderCoders parse_coders(ByteReader& in, std::uint32_t& main_out) {
    // Layout per coder: the flags' low four bits give the id's length, 0x10 marks explicit in and
    // out stream counts, and 0x20 marks a properties blob with its own length. Without 0x10, the
    // Coder's default counts stand.
    FolderCoders folder;
    const std::size_t coders = in.count();
    if (coders == 0 || coders > kMaxCoders) throw Damaged("implausible number of coders");
    std::uint32_t ins = 0, outs = 0;
    for (std::size_t i = 0; i < coders; ++i) {
        const unsigned char flags = in.byte();
        if (flags & 0x80) throw Damaged("alternative coder methods are not supported");
        Coder coder;
        coder.id = std::string(in.bytes(flags & 0x0F));
        if (flags & 0x10) {
            const std::uint64_t coder_in = in.number(), coder_out = in.number();
            if (coder_in == 0 || coder_out == 0 || coder_in > kMaxStreams || coder_out > kMaxStreams) {
                throw Damaged("implausible coder streams");
            }
            coder.in = static_cast<std::uint32_t>(coder_in);
            coder.out = static_cast<std::uint32_t>(coder_out);
        }
        if (flags & 0x20) coder.properties = std::string(in.bytes(in.number()));
        ins += coder.in;
        outs += coder.out;
        if (ins > kMaxStreams || outs > kMaxStreams) throw Damaged("implausible coder streams");
        folder.coders.push_back(std::move(coder));
    }
    // There are outs - 1 bind pairs and at least one packed input, so ins must be at least outs.
    if (ins < outs) throw Damaged("inconsistent coder streams");
    std::vector<bool> in_bound(ins, false), out_bound(outs, false);
    // Each bind pair feeds one coder's out stream into another's in stream, and no stream may be
    // bound twice.
    for (std::uint32_t i = 0; i + 1 < outs; ++i) {
        const std::uint64_t in_index = in.number(), out_index = in.number();
        if (in_index >= ins || out_index >= outs || in_bound[in_index] || out_bound[out_index]) {
            throw Damaged("bind pair out of range");
        }
        in_bound[in_index] = out_bound[out_index] = true;
        folder.bind_pairs.emplace_back(static_cast<std::uint32_t>(in_index), static_cast<std::uint32_t>(out_index));
    }
    // Example: AES feeding LZMA2 has two coders with one in and one out each, so one bind pair and
    // 2 - 1 = 1 packed stream.
    const std::uint32_t packed = ins - (outs - 1);
    // A single packed stream is not stored; it is the one in stream no pair binds.
    if (packed == 1) {
        for (std::uint32_t i = 0; i < ins; ++i) {
            if (!in_bound[i]) folder.packed.push_back(i);
        }
    } else {
        for (std::uint32_t i = 0; i < packed; ++i) {
            const std::uint64_t index = in.number();
            if (index >= ins || in_bound[index]) throw Damaged("inconsistent bind pairs");
            in_bound[index] = true;
            folder.packed.push_back(static_cast<std::uint32_t>(index));
        }
    }
    // outs - 1 distinct out streams are bound, so exactly one is left free, and that one is the
    // folder's output.
    main_out = static_cast<std::uint32_t>(std::find(out_bound.begin(), out_bound.end(), false) - out_bound.begin());

    // Walk back from the output: each coder once, every in stream bound or packed.
    std::vector<std::uint32_t> first_in(coders), first_out(coders);
    for (std::size_t c = 0, i = 0, o = 0; c < coders; ++c) {
        first_in[c] = static_cast<std::uint32_t>(i);
        first_out[c] = static_cast<std::uint32_t>(o);
        i += folder.coders[c].in;
        o += folder.coders[c].out;
    }
    std::vector<bool> visited(coders, false);
    std::vector<std::uint32_t> pending{main_out};
    std::size_t reached = 0;
    while (!pending.empty()) {
        const std::uint32_t out = pending.back();
        pending.pop_back();
        const std::size_t coder =
            static_cast<std::size_t>(std::upper_bound(first_out.begin(), first_out.end(), out) - first_out.begin()) - 1;
        if (visited[coder]) throw Damaged("the coders of a folder loop");
        visited[coder] = true;
        ++reached;
        // Each in stream bound to another coder's output continues the walk; packed in streams end
        // it.
        for (std::uint32_t i = first_in[coder]; i < first_in[coder] + folder.coders[coder].in; ++i) {
            for (const auto& [bound_in, bound_out] : folder.bind_pairs) {
                if (bound_in == i) pending.push_back(bound_out);
            }
        }
    }
    if (reached != coders) throw Damaged("a coder of a folder is not used");
    return folder;
}

void read_pack_info(ByteReader& in, StreamsInfo& info, HeaderLimits& limits) {
    const std::uint64_t file_size = limits.file_size();
    // Pack streams begin 32 bytes into the file, after its fixed start header, plus pack_position.
    info.pack_position = in.number();
    const std::size_t count = in.count();
    // Sixteen bytes are counted per pack stream, for its offset and its size.
    limits.keep(16 * std::uint64_t{count}, std::to_string(count) + " pack streams");
    for (unsigned char id = in.byte(); id != kEnd; id = in.byte()) {
        if (id == kSize) {
            std::uint64_t end = 32;
            if (info.pack_position > file_size) throw Damaged("archive is truncated");
            end += info.pack_position;
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint64_t size = in.number();
                // All of them lie in the file. An empty one costs a byte of
                // header, so their number still follows the header's size.
                if (size > file_size || end > file_size - size) throw Damaged("archive is truncated");
                info.pack_offsets.push_back(end);
                end += size;
                info.pack_sizes.push_back(size);
            }
        } else if (id == kCRC) {
            const auto defined = read_defined(in, count);
            for (bool d : defined) {
                // Pack stream CRCs are read past and not kept.
                if (d) in.u32();
            }
        } else {
            throw Damaged("unexpected property in pack info");
        }
    }
    if (info.pack_sizes.size() != count) throw Damaged("pack sizes missing");
}

void read_unpack_info(ByteReader& in, StreamsInfo& info, HeaderLimits& limits) {
    in.expect(kFolder);
    const std::size_t count = in.count();
    limits.keep(sizeof(Folder) * std::uint64_t{count}, std::to_string(count) + " folders");
    if (in.byte() != 0) throw Damaged("external folders are not supported");
    std::uint64_t next_pack = 0;
    std::size_t next_unpack = 0;
    for (std::size_t i = 0; i < count; ++i) {
        Folder folder;
        // The coder list's offset is kept so read_folder_coders can parse it again without storing
        // it now.
        folder.coders_at = in.position();
        const FolderCoders coders = parse_coders(in, folder.main_out);
        for (const auto& coder : coders.coders) folder.out_streams += coder.out;
        folder.packed_count = static_cast<std::uint32_t>(coders.packed.size());
        folder.first_pack = next_pack;
        // first_pack and first_unpack index this folder's entries in the shared pack_sizes and
        // unpack_sizes lists.
        folder.first_unpack = next_unpack;
        next_pack += folder.packed_count;
        next_unpack += folder.out_streams;
        // Each folder reads pack streams of its own, so there are never more
        // folders than pack streams.
        if (next_pack > info.pack_sizes.size()) throw Damaged("folders use more pack streams than there are");
        info.folders.push_back(folder);
    }
    in.expect(kCodersUnPackSize);
    limits.keep(8 * std::uint64_t{next_unpack}, std::to_string(next_unpack) + " coder outputs");
    info.unpack_sizes.reserve(next_unpack);
    // One size for every coder output, over all folders in order.
    for (std::size_t i = 0; i < next_unpack; ++i) info.unpack_sizes.push_back(in.number());
    for (unsigned char id = in.byte(); id != kEnd; id = in.byte()) {
        if (id != kCRC) throw Damaged("unexpected property in coders info");
        const auto defined = read_defined(in, info.folders.size());
        for (std::size_t i = 0; i < defined.size(); ++i) {
            // A defined CRC belongs to the folder's whole output.
            if (defined[i]) info.folders[i].crc = in.u32();
        }
    }
}

void read_substreams(ByteReader& in, StreamsInfo& info, HeaderLimits& limits) {
    unsigned char id = in.byte();
    if (id == kNumUnPackStream) {
        std::uint64_t total = 0;
        for (auto& folder : info.folders) {
            // The number of streams in each folder, stated for each folder when the property is
            // present.
            folder.substreams = in.number();
            // Every stream but a folder's last has its size written out.
            if (folder.substreams > 1 && folder.substreams - 1 > in.remaining()) {
                throw Damaged("implausible number of streams");
            }
            total += folder.substreams;
        }
        // A size, a checksum and whether it is known, for every stream.
        limits.keep(13 * total, std::to_string(total) + " streams");
        id = in.byte();
    }
    for (auto& folder : info.folders) {
        // first_substream indexes this folder's entries in sub_sizes, sub_crcs and
        // sub_crc_defined.
        folder.first_substream = info.sub_sizes.size();
        if (folder.substreams == 0) continue;
        // Every size but the last is written out, a byte at least each.
        if (folder.substreams > 1 && id != kSize) throw Damaged("stream sizes missing");
        if (folder.substreams - 1 > in.remaining()) throw Damaged("implausible number of streams");
        std::uint64_t sum = 0;
        for (std::uint64_t i = 0; i + 1 < folder.substreams; ++i) {
            info.sub_sizes.push_back(in.number());
            sum += info.sub_sizes.back();
            // The running sum is checked against the folder's size from info.unpack_size. Example:
            // a 1000-byte folder with sizes 300 and 200 gives its last stream 500.
            if (sum > info.unpack_size(folder)) throw Damaged("stream sizes exceed their block");
        }
        info.sub_sizes.push_back(info.unpack_size(folder) - sum);
    }
    if (id == kSize) id = in.byte();
    // Streams whose CRC is not already known from their folder get one here.
    info.sub_crcs.assign(info.sub_sizes.size(), 0);
    info.sub_crc_defined.assign(info.sub_sizes.size(), false);
    std::size_t unknown = 0;
    for (const auto& folder : info.folders) {
        // A folder with a single stream passes its own CRC to that stream, and the kCRC list below
        // skips it.
        if (folder.substreams == 1 && folder.crc) {
            info.sub_crcs[folder.first_substream] = *folder.crc;
            info.sub_crc_defined[folder.first_substream] = true;
        } else {
            unknown += folder.substreams;
        }
    }
    while (id != kEnd) {
        if (id != kCRC) throw Damaged("unexpected property in streams info");
        const auto defined = read_defined(in, unknown);
        // k walks the defined bits in folder order, over only the streams still lacking a CRC.
        std::size_t k = 0;
        for (const auto& folder : info.folders) {
            if (folder.substreams == 1 && folder.crc) continue;
            for (std::size_t s = folder.first_substream; s < folder.first_substream + folder.substreams; ++s) {
                if (defined[k++]) {
                    info.sub_crcs[s] = in.u32();
                    info.sub_crc_defined[s] = true;
                }
            }
        }
        id = in.byte();
    }
}

FilesInfo read_files_info(ByteReader& in, HeaderLimits& limits) {
    FilesInfo files;
    files.count = in.count();
    // Half a byte is counted per entry, roughly for its bits.
    limits.keep(std::uint64_t{files.count} / 2, std::to_string(files.count) + " entries");
    files.empty_stream.assign(files.count, false);
    for (std::uint64_t type = in.number(); type != kEnd; type = in.number()) {
        // Each property carries its length, so it is read from its own slice and unknown ones are
        // skipped whole.
        ByteReader property(in.bytes(in.number()));
        switch (type) {
            case kEmptyStream: files.empty_stream = read_bits(property, files.count); break;
            // Empty-file and anti bits exist only for empty streams, counted from whatever
            // kEmptyStream has been read before them.
            case kEmptyFile: files.empty_file = read_bits(property, ones(files.empty_stream)); break;
            case kAnti: files.anti = read_bits(property, ones(files.empty_stream)); break;
            case kName:
                if (property.byte() != 0) throw Damaged("external names are not supported");
                // Names stay as raw UTF-16LE bytes pointing into the header.
                files.names = property.bytes(property.remaining());
                break;
            case kMTime:
            case kATime: {
                auto defined = read_defined(property, files.count);
                if (property.byte() != 0) throw Damaged("external times are not supported");
                // Eight bytes of FILETIME for each defined entry, kept as a view.
                const std::string_view times = property.bytes(8 * std::uint64_t{ones(defined)});
                (type == kMTime ? files.mtime_defined : files.atime_defined) = std::move(defined);
                (type == kMTime ? files.mtimes : files.atimes) = times;
                break;
            }
            default: break;  // attributes, creation times, padding: not used
        }
    }
    return files;
}

}  // namespace

StreamsInfo read_streams_info(ByteReader& in, HeaderLimits& limits) {
    StreamsInfo info;
    // The parts come in this order, each at most once: a later part reads
    // what the earlier ones set up, so any other order would leave the
    // lists it indexes out of step.
    constexpr unsigned char kOrder[] = {kPackInfo, kUnPackInfo, kSubStreamsInfo};
    std::size_t next_part = 0;
    bool substreams = false;
    for (unsigned char id = in.byte(); id != kEnd; id = in.byte()) {
        while (next_part < std::size(kOrder) && kOrder[next_part] != id) ++next_part;
        if (next_part == std::size(kOrder)) throw Damaged("damaged archive header");
        ++next_part;
        if (id == kPackInfo) {
            read_pack_info(in, info, limits);
        } else if (id == kUnPackInfo) {
            read_unpack_info(in, info, limits);
        } else {
            read_substreams(in, info, limits);
            substreams = true;
        }
    }
    if (!substreams) {
        // Without a substreams part, each folder is one stream with the folder's size and CRC.
        limits.keep(13 * std::uint64_t{info.folders.size()}, std::to_string(info.folders.size()) + " streams");
        for (auto& folder : info.folders) {
            folder.first_substream = info.sub_sizes.size();
            info.sub_sizes.push_back(info.unpack_size(folder));
            info.sub_crcs.push_back(folder.crc.value_or(0));
            info.sub_crc_defined.push_back(folder.crc.has_value());
        }
    }
    return info;
}

Header read_header(ByteReader& in, HeaderLimits& limits) {
    Header header;
    // Archive properties, streams and entries, each at most once, in order.
    constexpr unsigned char kOrder[] = {kArchiveProperties, kMainStreamsInfo, kFilesInfo};
    std::size_t next_part = 0;
    for (unsigned char id = in.byte(); id != kEnd; id = in.byte()) {
        if (id == kAdditionalStreamsInfo) throw Damaged("unsupported property in archive header");
        while (next_part < std::size(kOrder) && kOrder[next_part] != id) ++next_part;
        if (next_part == std::size(kOrder)) throw Damaged("damaged archive header");
        ++next_part;
        if (id == kArchiveProperties) {
            // Archive properties are read past: a type, a length and that many bytes, until type
            // 0.
            for (std::uint64_t type = in.number(); type != 0; type = in.number()) in.bytes(in.number());
        } else if (id == kMainStreamsInfo) {
            header.streams = read_streams_info(in, limits);
        } else {
            header.files = read_files_info(in, limits);
        }
    }
    return header;
}

FolderCoders read_folder_coders(std::string_view header, const Folder& folder) {
    // Parses again from the offset saved in read_unpack_info; the checks run again, and the output
    // index is dropped.
    ByteReader in(header.substr(folder.coders_at));
    std::uint32_t main_out = 0;
    return parse_coders(in, main_out);
}

std::string method_name(std::string_view id) {
    static const std::map<std::string, std::string> kNames = {
        {std::string("\x00", 1), "Copy"},
        {"\x03", "Delta"},
        {"\x04", "x86"},
        {"\x05", "PPC"},
        {"\x06", "IA64"},
        {"\x07", "ARM"},
        {"\x08", "ARMT"},
        {"\x09", "SPARC"},
        {"\x0a", "ARM64"},
        {"\x0b", "RISCV"},
        {"\x21", "LZMA2"},
        {std::string("\x02\x03\x02", 3), "Swap2"},
        {std::string("\x02\x03\x04", 3), "Swap4"},
        {std::string("\x03\x01\x01", 3), "LZMA"},
        {std::string("\x03\x03\x01\x03", 4), "BCJ"},
        {std::string("\x03\x03\x01\x1b", 4), "BCJ2"},
        {std::string("\x03\x03\x02\x05", 4), "PPC"},
        {std::string("\x03\x03\x04\x01", 4), "IA64"},
        {std::string("\x03\x03\x05\x01", 4), "ARM"},
        {std::string("\x03\x03\x07\x01", 4), "ARMT"},
        {std::string("\x03\x03\x08\x05", 4), "SPARC"},
        {std::string("\x03\x04\x01", 3), "PPMd"},
        {std::string("\x04\x01\x08", 3), "Deflate"},
        {std::string("\x04\x01\x09", 3), "Deflate64"},
        {std::string("\x04\x02\x02", 3), "BZip2"},
        {std::string("\x04\xf7\x11\x01", 4), "Zstandard"},
        {std::string("\x04\xf7\x11\x02", 4), "Brotli"},
        {std::string("\x04\xf7\x11\x04", 4), "LZ4"},
        {std::string("\x04\xf7\x11\x05", 4), "LZ5"},
        {std::string("\x04\xf7\x11\x06", 4), "Lizard"},
        {std::string("\x06\xf1\x07\x01", 4), "7zAES"},
    };
    if (const auto found = kNames.find(std::string(id)); found != kNames.end()) return found->second;
    // Unknown ids are shown in uppercase hex: the single byte 0xAB becomes "method AB".
    std::string hex;
    for (unsigned char c : id) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return "method " + hex;
}

}  // namespace kevra::sevenzip
