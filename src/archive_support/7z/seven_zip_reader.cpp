#include "archive_support/7z/seven_zip_reader.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "archive_support/pipelines/archive_bytes.h"
#include "archive_support/7z/lzma2_parts.h"
#include "archive_support/pipelines/ordered_pool.h"
#include "archive_support/7z/seven_zip_format.h"
#include "common/file_io.h"

namespace kevra {
namespace sz = sevenzip;

namespace {

constexpr std::uint64_t kMaxHeaderSize = 256u << 20;
// Splitting LZMA2 into parts pays off once a folder holds more than one;
// a part larger than the limit is left to a single decoder, so memory stays
// bounded for streams with one dictionary throughout.
constexpr std::uint64_t kPartsWorthIt = 8u << 20;
constexpr std::uint64_t kMinPartSize = 4u << 20;
constexpr std::uint64_t kMaxPartSize = 64u << 20;

// Thrown inside the parser only; read_seven_zip turns it into a Failure.
struct Damaged : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct PasswordRequired : std::runtime_error {
    PasswordRequired() : std::runtime_error("PasswordRequired") {}
};

// Bounds-checked reading of header bytes.
class ByteReader {
public:
    explicit ByteReader(std::string_view data) : data_(data) {}
    std::size_t remaining() const { return data_.size() - pos_; }
    unsigned char byte() {
        if (pos_ >= data_.size()) throw Damaged("truncated archive header");
        return static_cast<unsigned char>(data_[pos_++]);
    }
    std::string_view bytes(std::uint64_t count) {
        if (count > remaining()) throw Damaged("truncated archive header");
        const auto view = data_.substr(pos_, static_cast<std::size_t>(count));
        pos_ += static_cast<std::size_t>(count);
        return view;
    }
    std::uint64_t number() {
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
    // A count of things that each take at least one byte of what is left.
    std::size_t count() {
        const std::uint64_t value = number();
        if (value > remaining() + 1) throw Damaged("implausible count in archive header");
        return static_cast<std::size_t>(value);
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(get_le(bytes(4))); }
    std::uint64_t u64() { return get_le(bytes(8)); }
    void expect(unsigned char id) {
        if (byte() != id) throw Damaged("unexpected property in archive header");
    }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

std::vector<bool> read_bits(ByteReader& in, std::size_t count) {
    std::vector<bool> bits(count);
    unsigned char current = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 8 == 0) current = in.byte();
        bits[i] = (current & (0x80 >> (i % 8))) != 0;
    }
    return bits;
}

std::vector<bool> read_defined(ByteReader& in, std::size_t count) {
    if (in.byte() != 0) return std::vector<bool>(count, true);
    return read_bits(in, count);
}

struct Coder {
    std::string id;
    std::uint64_t in = 1, out = 1;
    std::string properties;
};

struct Folder {
    std::vector<Coder> coders;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bind_pairs;  // (in index, out index)
    std::vector<std::uint64_t> packed;                                // in indices fed by pack streams
    std::vector<std::uint64_t> unpack_sizes;                          // per out stream
    std::optional<std::uint32_t> crc;
    std::uint64_t first_pack = 0;
    std::vector<std::uint64_t> sub_sizes;
    std::vector<std::optional<std::uint32_t>> sub_crcs;

    std::uint64_t total_out() const {
        std::uint64_t n = 0;
        for (const auto& c : coders) n += c.out;
        return n;
    }
    std::uint64_t total_in() const {
        std::uint64_t n = 0;
        for (const auto& c : coders) n += c.in;
        return n;
    }
    // The out stream no bind pair consumes: the folder's output.
    std::uint64_t main_out() const {
        for (std::uint64_t i = 0; i < total_out(); ++i) {
            bool bound = false;
            for (const auto& pair : bind_pairs) bound = bound || pair.second == i;
            if (!bound) return i;
        }
        throw Damaged("folder without an output");
    }
    std::uint64_t unpack_size() const { return unpack_sizes.at(main_out()); }
};

struct StreamsInfo {
    std::uint64_t pack_position = 0;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<Folder> folders;
};

Folder read_folder(ByteReader& in) {
    Folder folder;
    const std::size_t coders = in.count();
    if (coders == 0 || coders > 64) throw Damaged("implausible number of coders");
    for (std::size_t i = 0; i < coders; ++i) {
        const unsigned char flags = in.byte();
        if (flags & 0x80) throw Damaged("alternative coder methods are not supported");
        Coder coder;
        coder.id = std::string(in.bytes(flags & 0x0F));
        if (flags & 0x10) {
            coder.in = in.number();
            coder.out = in.number();
            if (coder.in > 64 || coder.out > 64) throw Damaged("implausible coder streams");
        }
        if (flags & 0x20) coder.properties = std::string(in.bytes(in.number()));
        folder.coders.push_back(std::move(coder));
    }
    const std::uint64_t outs = folder.total_out(), ins = folder.total_in();
    if (outs == 0 || ins < outs - 1) throw Damaged("inconsistent coder streams");
    for (std::uint64_t i = 0; i + 1 < outs; ++i) {
        const std::uint64_t in_index = in.number(), out_index = in.number();
        if (in_index >= ins || out_index >= outs) throw Damaged("bind pair out of range");
        folder.bind_pairs.emplace_back(in_index, out_index);
    }
    // The in-streams no bind pair feeds are the ones read from packed data.
    std::vector<std::uint64_t> unbound;
    for (std::uint64_t i = 0; i < ins; ++i) {
        const bool bound = std::any_of(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                                       [i](const auto& pair) { return pair.first == i; });
        if (!bound) unbound.push_back(i);
    }
    if (unbound.size() != ins - (outs - 1)) throw Damaged("inconsistent bind pairs");
    if (unbound.size() == 1) {
        folder.packed = std::move(unbound);
    } else {
        if (unbound.size() > 64) throw Damaged("implausible packed streams");
        for (std::size_t i = 0; i < unbound.size(); ++i) folder.packed.push_back(in.number());
    }
    return folder;
}

void read_pack_info(ByteReader& in, StreamsInfo& info) {
    info.pack_position = in.number();
    const std::size_t count = in.count();
    for (unsigned char id = in.byte(); id != sz::kEnd; id = in.byte()) {
        if (id == sz::kSize) {
            for (std::size_t i = 0; i < count; ++i) info.pack_sizes.push_back(in.number());
        } else if (id == sz::kCRC) {
            const auto defined = read_defined(in, count);
            for (bool d : defined) {
                if (d) in.u32();
            }
        } else {
            throw Damaged("unexpected property in pack info");
        }
    }
    if (info.pack_sizes.size() != count) throw Damaged("pack sizes missing");
}

void read_unpack_info(ByteReader& in, StreamsInfo& info) {
    in.expect(sz::kFolder);
    const std::size_t count = in.count();
    if (in.byte() != 0) throw Damaged("external folders are not supported");
    std::uint64_t next_pack = 0;
    for (std::size_t i = 0; i < count; ++i) {
        info.folders.push_back(read_folder(in));
        info.folders.back().first_pack = next_pack;
        next_pack += info.folders.back().packed.size();
    }
    if (next_pack > info.pack_sizes.size()) throw Damaged("folders use more pack streams than there are");
    in.expect(sz::kCodersUnPackSize);
    for (auto& folder : info.folders) {
        for (std::uint64_t i = 0; i < folder.total_out(); ++i) folder.unpack_sizes.push_back(in.number());
    }
    for (unsigned char id = in.byte(); id != sz::kEnd; id = in.byte()) {
        if (id != sz::kCRC) throw Damaged("unexpected property in coders info");
        const auto defined = read_defined(in, info.folders.size());
        for (std::size_t i = 0; i < defined.size(); ++i) {
            if (defined[i]) info.folders[i].crc = in.u32();
        }
    }
}

void read_substreams(ByteReader& in, StreamsInfo& info) {
    std::vector<std::uint64_t> counts(info.folders.size(), 1);
    unsigned char id = in.byte();
    if (id == sz::kNumUnPackStream) {
        for (auto& n : counts) {
            n = in.number();
            if (n > in.remaining() + (std::uint64_t{1} << 20)) throw Damaged("implausible number of streams");
        }
        id = in.byte();
    }
    for (std::size_t f = 0; f < info.folders.size(); ++f) {
        auto& folder = info.folders[f];
        folder.sub_sizes.clear();
        if (counts[f] == 0) continue;
        std::uint64_t sum = 0;
        if (id == sz::kSize) {
            for (std::uint64_t i = 0; i + 1 < counts[f]; ++i) {
                folder.sub_sizes.push_back(in.number());
                sum += folder.sub_sizes.back();
                if (sum > folder.unpack_size()) throw Damaged("stream sizes exceed their block");
            }
        } else if (counts[f] > 1) {
            throw Damaged("stream sizes missing");
        }
        folder.sub_sizes.push_back(folder.unpack_size() - sum);
    }
    if (id == sz::kSize) id = in.byte();
    // Streams whose CRC is not already known from their folder get one here.
    std::size_t unknown = 0;
    for (const auto& folder : info.folders) {
        const bool known = folder.sub_sizes.size() == 1 && folder.crc;
        if (!known) unknown += folder.sub_sizes.size();
    }
    for (auto& folder : info.folders) {
        folder.sub_crcs.assign(folder.sub_sizes.size(), std::nullopt);
        if (folder.sub_sizes.size() == 1 && folder.crc) folder.sub_crcs[0] = folder.crc;
    }
    while (id != sz::kEnd) {
        if (id != sz::kCRC) throw Damaged("unexpected property in streams info");
        const auto defined = read_defined(in, unknown);
        std::size_t k = 0;
        for (auto& folder : info.folders) {
            if (folder.sub_sizes.size() == 1 && folder.crc) continue;
            for (auto& crc : folder.sub_crcs) {
                if (defined[k++]) crc = in.u32();
            }
        }
        id = in.byte();
    }
}

StreamsInfo read_streams_info(ByteReader& in) {
    StreamsInfo info;
    bool substreams = false;
    for (unsigned char id = in.byte(); id != sz::kEnd; id = in.byte()) {
        if (id == sz::kPackInfo) {
            read_pack_info(in, info);
        } else if (id == sz::kUnPackInfo) {
            read_unpack_info(in, info);
        } else if (id == sz::kSubStreamsInfo) {
            read_substreams(in, info);
            substreams = true;
        } else {
            throw Damaged("unexpected property in streams info");
        }
    }
    if (!substreams) {
        for (auto& folder : info.folders) {
            folder.sub_sizes = {folder.unpack_size()};
            folder.sub_crcs = {folder.crc};
        }
    }
    return info;
}

std::string method_name(std::string_view id) {
    static const std::map<std::string, std::string> kNames = {
        {std::string("\x03\x01\x01", 3), "LZMA"},      {"\x21", "LZMA2"},
        {std::string("\x03\x04\x01", 3), "PPMd"},      {std::string("\x03\x03\x01\x1b", 4), "BCJ2"},
        {std::string("\x04\x01\x08", 3), "Deflate"},   {std::string("\x04\x01\x09", 3), "Deflate64"},
        {std::string("\x04\x02\x02", 3), "BZip2"},     {std::string("\x04\xf7\x11\x01", 4), "Zstandard"},
        {std::string("\x06\xf1\x07\x01", 4), "7zAES"}, {std::string("\x00", 1), "Copy"},
    };
    if (const auto found = kNames.find(std::string(id)); found != kNames.end()) return found->second;
    std::string hex;
    for (unsigned char c : id) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return "method " + hex;
}

// The liblzma filter for a 7z method id, or 0 when there is none.
lzma_vli lzma_filter_for(std::string_view id) {
    static const std::map<std::string, lzma_vli> kFilters = {
        {std::string("\x03\x01\x01", 3), LZMA_FILTER_LZMA1},
        {"\x21", LZMA_FILTER_LZMA2},
        {std::string("\x03\x03\x01\x03", 4), LZMA_FILTER_X86},
        {std::string("\x03\x03\x02\x05", 4), LZMA_FILTER_POWERPC},
        {std::string("\x03\x03\x04\x01", 4), LZMA_FILTER_IA64},
        {std::string("\x03\x03\x05\x01", 4), LZMA_FILTER_ARM},
        {std::string("\x03\x03\x07\x01", 4), LZMA_FILTER_ARMTHUMB},
        {std::string("\x03\x03\x08\x05", 4), LZMA_FILTER_SPARC},
        {"\x0a", LZMA_FILTER_ARM64},
        {"\x03", LZMA_FILTER_DELTA},
    };
    const auto found = kFilters.find(std::string(id));
    return found == kFilters.end() ? 0 : found->second;
}

// The archive file, read at checked positions.
class ArchiveFile {
public:
    Status open(const std::filesystem::path& path) {
        fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_) return Failure::system("open " + path.string(), errno);
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return Failure::system("open " + path.string(), errno);
        size_ = static_cast<std::uint64_t>(st.st_size);
        return success();
    }
    std::uint64_t size() const { return size_; }
    std::string read(std::uint64_t offset, std::uint64_t length) const {
        if (offset > size_ || length > size_ - offset) throw Damaged("archive is truncated");
        std::string out(static_cast<std::size_t>(length), '\0');
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n =
                ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw Damaged("archive is truncated");
            done += static_cast<std::size_t>(n);
        }
        return out;
    }

private:
    UniqueFd fd_;
    std::uint64_t size_ = 0;
};

// The decoded output of one folder, pulled in pieces.
class FolderStream {
public:
    FolderStream(const ArchiveFile& file, const StreamsInfo& info, const Folder& folder, const std::string& password)
        : file_(file), folder_(folder) {
        if (folder.packed.size() != 1) throw Damaged("unsupported 7z method: " + method_name_of_complex(folder));
        std::uint64_t offset = 32 + info.pack_position;
        for (std::uint64_t i = 0; i < folder.first_pack; ++i) offset += info.pack_sizes.at(i);
        pack_offset_ = offset;
        pack_left_ = info.pack_sizes.at(folder.first_pack);
        if (pack_offset_ > file.size() || pack_left_ > file.size() - pack_offset_)
            throw Damaged("archive is truncated");
        out_left_ = folder.unpack_size();
        build_chain(password);
    }
    ~FolderStream() {
        if (lzma_active_) lzma_end(&lzma_);
    }
    bool encrypted() const { return aes_.has_value(); }

    // Up to `max` bytes of output; fails when the data ends early.
    std::string read(std::size_t max) {
        std::string out;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, out_left_));
        out.resize(want);
        std::size_t produced = 0;
        while (produced < want) {
            if (!decoded_.empty()) {
                produced += take_decoded(out.data() + produced, want - produced);
                continue;
            }
            if (parts_) {
                decode_more_parts();
                continue;
            }
            if (input_.empty() && !input_done_) refill();
            if (!lzma_active_) {
                if (input_.empty()) throw Damaged("data ends early");
                const std::size_t take = std::min(input_.size(), want - produced);
                std::copy_n(input_.data(), take, out.data() + produced);
                input_.erase(0, take);
                produced += take;
                continue;
            }
            lzma_.next_in = reinterpret_cast<const uint8_t*>(input_.data());
            lzma_.avail_in = input_.size();
            lzma_.next_out = reinterpret_cast<uint8_t*>(out.data() + produced);
            lzma_.avail_out = want - produced;
            const lzma_ret result = lzma_code(&lzma_, input_done_ && input_.empty() ? LZMA_FINISH : LZMA_RUN);
            input_.erase(0, input_.size() - lzma_.avail_in);
            const std::size_t now = want - lzma_.avail_out;
            const bool progressed = now != produced;
            produced = now;
            if (result == LZMA_STREAM_END && produced < want) throw Damaged("data ends early");
            if (result != LZMA_OK && result != LZMA_STREAM_END) throw Damaged("corrupt compressed data");
            if (!progressed && input_.empty() && input_done_) throw Damaged("data ends early");
        }
        out_left_ -= want;
        return out;
    }

private:
    static std::string method_name_of_complex(const Folder& folder) {
        for (const auto& coder : folder.coders) {
            if (coder.in != 1 || coder.out != 1) return method_name(coder.id);
        }
        return "multiple packed streams";
    }

    // Orders the coders from the packed stream to the output; only chains of
    // single-stream coders exist outside BCJ2.
    void build_chain(const std::string& password) {
        std::vector<const Coder*> chain;  // output side first
        std::vector<std::uint64_t> chain_out_index;
        std::uint64_t out_index = folder_.main_out();
        for (std::size_t guard = 0; guard <= folder_.coders.size(); ++guard) {
            std::uint64_t coder = 0, out_base = 0, in_base = 0;
            for (; coder < folder_.coders.size(); ++coder) {
                if (out_index < out_base + folder_.coders[coder].out) break;
                out_base += folder_.coders[coder].out;
                in_base += folder_.coders[coder].in;
            }
            if (coder >= folder_.coders.size()) throw Damaged("bind pair out of range");
            const Coder& c = folder_.coders[coder];
            if (c.in != 1 || c.out != 1) throw Damaged("unsupported 7z method: " + method_name(c.id));
            chain.push_back(&c);
            chain_out_index.push_back(out_index);
            const std::uint64_t in_index = in_base;
            if (in_index == folder_.packed[0]) {
                apply_chain(chain, chain_out_index, password);
                return;
            }
            bool found = false;
            for (const auto& pair : folder_.bind_pairs) {
                if (pair.first == in_index) {
                    out_index = pair.second;
                    found = true;
                }
            }
            if (!found) throw Damaged("broken coder chain");
        }
        throw Damaged("coder chain loops");
    }

    void apply_chain(const std::vector<const Coder*>& chain, const std::vector<std::uint64_t>& out_indices,
                     const std::string& password) {
        std::vector<lzma_filter> filters;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const Coder& coder = *chain[i];
            if (coder.id == sz::kAes) {
                if (i + 1 != chain.size()) throw Damaged("unsupported 7z method: 7zAES inside a chain");
                start_aes(coder, folder_.unpack_sizes.at(out_indices[i]), password);
                continue;
            }
            if (coder.id == sz::kCopy) continue;
            const lzma_vli id = lzma_filter_for(coder.id);
            if (id == 0) throw Damaged("unsupported 7z method: " + method_name(coder.id));
            lzma_filter filter{id, nullptr};
            if (lzma_properties_decode(&filter, nullptr, reinterpret_cast<const uint8_t*>(coder.properties.data()),
                                       coder.properties.size()) != LZMA_OK) {
                throw Damaged("bad properties for " + method_name(coder.id));
            }
            if (id == LZMA_FILTER_LZMA1) {
                // Without an end marker LZMA stops at the size the folder records.
                auto* options = static_cast<lzma_options_lzma*>(filter.options);
                const std::uint64_t size = folder_.unpack_sizes.at(out_indices[i]);
                filter.id = LZMA_FILTER_LZMA1EXT;
                options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
                options->ext_size_low = static_cast<uint32_t>(size);
                options->ext_size_high = static_cast<uint32_t>(size >> 32);
            }
            filters.push_back(filter);
            owned_options_.emplace_back(filter.options, &std::free);
        }
        if (filters.empty()) return;
        if (filters.size() > LZMA_FILTERS_MAX) throw Damaged("too many filters");
        const lzma_vli last = filters.back().id;
        if (last != LZMA_FILTER_LZMA1EXT && last != LZMA_FILTER_LZMA2) {
            throw Damaged("unsupported 7z method: a filter without LZMA");
        }
        filters.push_back({LZMA_VLI_UNKNOWN, nullptr});
        filters_ = std::move(filters);
        // A part in flight holds at most its packed bytes, its dictionary and its output.
        const unsigned workers = workers_within(3 * kMaxPartSize);
        if (filters_.size() == 2 && last == LZMA_FILTER_LZMA2 && workers > 1 && out_left_ >= kPartsWorthIt) {
            parts_.emplace(kMinPartSize, kMaxPartSize);
            dictionary_size_ = static_cast<const lzma_options_lzma*>(filters_[0].options)->dict_size;
            pool_.emplace(workers, workers);
            return;
        }
        start_single_decoder();
    }

    void start_single_decoder() {
        lzma_ = LZMA_STREAM_INIT;
        lzma_.allocator = lzma_large_page_allocator();
        if (lzma_raw_decoder(&lzma_, filters_.data()) != LZMA_OK) throw Damaged("cannot start the LZMA decoder");
        lzma_active_ = true;
    }

    // LZMA2 parts that start with a dictionary reset decode on every core;
    // this reads ahead until the next part's output is handed over, or hands
    // the stream to a single decoder when it has no small parts. Parts are
    // handed to the pool only while no decoded output waits, so memory stays
    // bounded however much output a little input makes.
    void decode_more_parts() {
        if (waiting_.empty() && !input_ended_) {
            std::vector<Lzma2Part> complete;
            if (input_.empty() && !input_done_) refill();
            if (auto added = parts_->add(input_, complete); !added) throw Damaged(added.failure().message);
            input_.clear();
            if (input_done_ || parts_->oversized()) {
                if (auto finished = parts_->finish(complete); !finished) throw Damaged(finished.failure().message);
                input_ended_ = true;
            }
            for (auto& part : complete) waiting_.push_back(std::move(part));
        }
        while (!waiting_.empty() && decoded_.empty()) {
            submit_part(std::move(waiting_.front()));
            waiting_.pop_front();
        }
        if (!waiting_.empty() || !input_ended_) return;
        if (auto finished = pool_->finish(); !finished) throw Damaged(finished.failure().message);
        if (parts_->oversized()) {
            input_ = std::string(parts_->take_unfinished().view());
            start_single_decoder();
        } else if (decoded_.empty()) {
            throw Damaged("data ends early");
        }
        parts_.reset();
    }

    void submit_part(Lzma2Part&& part) {
        // The pool carries strings; a decoded part travels beside it, in
        // memory shared by the job and its delivery.
        auto shared = std::make_shared<Lzma2Part>(std::move(part));
        auto decoded = std::make_shared<std::optional<Result<LargeBuffer>>>();
        auto submitted = pool_->submit(
            [shared, decoded, dictionary = dictionary_size_] {
                decoded->emplace(decode_lzma2_part(*shared, dictionary));
                return std::string();
            },
            [this, decoded](std::string&&) -> Status {
                if (!**decoded) return (*decoded)->failure();
                decoded_.push_back(std::move(**decoded).value());
                return success();
            });
        if (!submitted) throw Damaged(submitted.failure().message);
    }

    std::size_t take_decoded(char* to, std::size_t room) {
        const LargeBuffer& front = decoded_.front();
        const std::size_t take = std::min(room, front.size() - decoded_offset_);
        std::copy_n(front.data() + decoded_offset_, take, to);
        decoded_offset_ += take;
        if (decoded_offset_ == front.size()) {
            decoded_.pop_front();
            decoded_offset_ = 0;
        }
        return take;
    }

    void start_aes(const Coder& coder, std::uint64_t plain_size, const std::string& password) {
        const std::string& p = coder.properties;
        if (p.empty()) throw Damaged("bad 7zAES properties");
        const unsigned char first = static_cast<unsigned char>(p[0]);
        const unsigned cycles = first & 0x3F;
        std::string salt, iv;
        if (first & 0xC0) {
            if (p.size() < 2) throw Damaged("bad 7zAES properties");
            const unsigned char second = static_cast<unsigned char>(p[1]);
            const std::size_t salt_size = (first >> 7 & 1) + (second >> 4);
            const std::size_t iv_size = (first >> 6 & 1) + (second & 0x0F);
            if (p.size() != 2 + salt_size + iv_size) throw Damaged("bad 7zAES properties");
            salt = p.substr(2, salt_size);
            iv = p.substr(2 + salt_size, iv_size);
        }
        if (password.empty()) throw PasswordRequired();
        auto key = sz::derive_aes_key(password, salt, cycles);
        if (!key) throw Damaged(key.failure().message);
        aes_.emplace();
        if (!aes_->start(*key, iv, false)) throw Damaged("cannot start AES");
        if (pack_left_ % 16 != 0) throw Damaged("encrypted data is not whole blocks");
        if (plain_size > pack_left_) throw Damaged("encrypted data is shorter than its content");
        decrypted_left_ = plain_size;
    }

    void refill() {
        const std::uint64_t take = std::min<std::uint64_t>(pack_left_, 1 << 20);
        input_ = file_.read(pack_offset_, take);
        pack_offset_ += take;
        pack_left_ -= take;
        if (aes_) {
            if (!aes_->update(input_)) throw Damaged("AES");
            if (input_.size() > decrypted_left_) input_.resize(static_cast<std::size_t>(decrypted_left_));
            decrypted_left_ -= input_.size();
        }
        if (pack_left_ == 0) input_done_ = true;
    }

    const ArchiveFile& file_;
    const Folder& folder_;
    std::uint64_t pack_offset_ = 0, pack_left_ = 0, out_left_ = 0, decrypted_left_ = 0;
    std::optional<sz::AesCbc> aes_;
    lzma_stream lzma_ = LZMA_STREAM_INIT;
    bool lzma_active_ = false;
    std::vector<std::unique_ptr<void, void (*)(void*)>> owned_options_;
    std::vector<lzma_filter> filters_;
    std::string input_;
    bool input_done_ = false;
    std::optional<Lzma2Splitter> parts_;
    std::deque<Lzma2Part> waiting_;  // cut out, not yet handed to the pool
    bool input_ended_ = false;       // the splitter has seen all it will see
    std::uint32_t dictionary_size_ = 0;
    std::deque<LargeBuffer> decoded_;
    std::size_t decoded_offset_ = 0;
    std::optional<OrderedPool> pool_;  // last: its workers stop before anything they could touch goes
};

// Decodes a whole (small) folder into memory: the encoded header.
std::string decode_to_memory(const ArchiveFile& file, const StreamsInfo& info, const Folder& folder,
                             const std::string& password) {
    if (folder.unpack_size() > kMaxHeaderSize) throw Damaged("archive header is implausibly large");
    FolderStream stream(file, info, folder, password);
    try {
        std::string out = stream.read(static_cast<std::size_t>(folder.unpack_size()));
        if (folder.crc && crc32_of(out) != *folder.crc) throw Damaged("archive header checksum mismatch");
        return out;
    } catch (const Damaged& damaged) {
        if (stream.encrypted()) throw Damaged(std::string("MaybeBadPassword(") + damaged.what() + ")");
        throw;
    }
}

std::vector<SevenZipEntry> read_files_info(ByteReader& in) {
    const std::size_t count = in.count();
    std::vector<SevenZipEntry> entries(count);
    std::vector<bool> empty_stream(count, false), empty_file, anti;
    std::size_t empties = 0;
    for (std::uint64_t type = in.number(); type != sz::kEnd; type = in.number()) {
        ByteReader property(in.bytes(in.number()));
        switch (type) {
            case sz::kEmptyStream:
                empty_stream = read_bits(property, count);
                empties = 0;
                for (bool e : empty_stream) empties += e ? 1 : 0;
                break;
            case sz::kEmptyFile: empty_file = read_bits(property, empties); break;
            case sz::kAnti: anti = read_bits(property, empties); break;
            case sz::kName: {
                if (property.byte() != 0) throw Damaged("external names are not supported");
                for (auto& entry : entries) {
                    std::string units;
                    for (;;) {
                        const auto pair = property.bytes(2);
                        if (pair[0] == '\0' && pair[1] == '\0') break;
                        units += pair;
                    }
                    entry.name = sz::utf8_from_utf16le(units);
                }
                break;
            }
            case sz::kMTime:
            case sz::kATime: {
                const auto defined = read_defined(property, count);
                if (property.byte() != 0) throw Damaged("external times are not supported");
                for (std::size_t i = 0; i < count; ++i) {
                    if (!defined[i]) continue;
                    (type == sz::kMTime ? entries[i].mtime : entries[i].atime) = property.u64();
                }
                break;
            }
            default: break;  // attributes, creation times, padding: not used
        }
    }
    std::size_t empty_index = 0;
    for (std::size_t i = 0; i < count; ++i) {
        entries[i].has_stream = !empty_stream[i];
        if (empty_stream[i]) {
            const bool is_file = empty_index < empty_file.size() && empty_file[empty_index];
            entries[i].is_directory = !is_file;
            ++empty_index;
        }
    }
    return entries;
}

class Extraction {
public:
    Extraction(const ArchiveFile& file, SevenZipVisitor& visitor, const std::string& password)
        : file_(file), visitor_(visitor), password_(password) {}

    void run(const std::string& header_bytes) {
        std::string current = header_bytes;
        for (int depth = 0; depth < 4; ++depth) {
            ByteReader in(current);
            const unsigned char id = in.byte();
            if (id == sz::kHeader) return read_header(in);
            if (id != sz::kEncodedHeader) throw Damaged("not a 7z header");
            const StreamsInfo info = read_streams_info(in);
            if (info.folders.empty()) throw Damaged("encoded header without data");
            current = decode_to_memory(file_, info, info.folders[0], password_);
        }
        throw Damaged("too many nested headers");
    }

private:
    void read_header(ByteReader& in) {
        StreamsInfo info;
        std::vector<SevenZipEntry> entries;
        for (unsigned char id = in.byte(); id != sz::kEnd; id = in.byte()) {
            if (id == sz::kArchiveProperties) {
                for (std::uint64_t type = in.number(); type != 0; type = in.number()) in.bytes(in.number());
            } else if (id == sz::kMainStreamsInfo) {
                info = read_streams_info(in);
            } else if (id == sz::kFilesInfo) {
                entries = read_files_info(in);
            } else {
                throw Damaged("unsupported property in archive header");
            }
        }
        deliver(info, entries);
    }

    void deliver(const StreamsInfo& info, std::vector<SevenZipEntry>& entries) {
        std::size_t folder_index = 0, sub_index = 0;
        std::unique_ptr<FolderStream> stream;
        for (auto& entry : entries) {
            if (entry.has_stream) {
                while (folder_index < info.folders.size() && sub_index >= info.folders[folder_index].sub_sizes.size()) {
                    ++folder_index;
                    sub_index = 0;
                    stream.reset();
                }
                if (folder_index >= info.folders.size()) throw Damaged("more files than streams");
                entry.size = info.folders[folder_index].sub_sizes[sub_index];
            }
            auto wanted = visitor_.begin(entry);
            if (!wanted) throw Visited(std::move(wanted).failure());
            if (entry.has_stream) {
                const Folder& folder = info.folders[folder_index];
                if (!stream) stream = std::make_unique<FolderStream>(file_, info, folder, password_);
                std::uint32_t crc = 0;
                std::uint64_t left = entry.size;
                try {
                    while (left > 0) {
                        const std::string chunk =
                            stream->read(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
                        if (chunk.empty()) throw Damaged("data ends early");
                        crc = crc32_of(chunk, crc);
                        left -= chunk.size();
                        if (*wanted) {
                            if (auto written = visitor_.data(chunk); !written)
                                throw Visited(std::move(written).failure());
                        }
                    }
                    const auto& expected = folder.sub_crcs[sub_index];
                    if (expected && *expected != crc) throw Damaged("checksum mismatch for " + entry.name);
                } catch (const Damaged& damaged) {
                    if (stream->encrypted()) throw Damaged(std::string("MaybeBadPassword(") + damaged.what() + ")");
                    throw;
                }
                ++sub_index;
            }
            if (auto ended = visitor_.end(entry); !ended) throw Visited(std::move(ended).failure());
        }
    }

public:
    // A visitor's own failure, carried out of the loop unchanged.
    struct Visited {
        Failure failure;
    };

private:
    const ArchiveFile& file_;
    SevenZipVisitor& visitor_;
    const std::string& password_;
};

}  // namespace

Status read_seven_zip(const std::filesystem::path& archive, const std::string& password, SevenZipVisitor& visitor) {
    ArchiveFile file;
    if (auto opened = file.open(archive); !opened) return opened;
    try {
        const std::string start_bytes = file.read(0, 32);
        ByteReader start(start_bytes);
        const auto signature = start.bytes(6);
        if (signature != std::string_view(reinterpret_cast<const char*>(sz::kSignature.data()), 6)) {
            throw Damaged("not a 7z archive");
        }
        if (start.byte() != 0) throw Damaged("unsupported 7z version");
        start.byte();
        const std::uint32_t start_crc = start.u32();
        const std::string next_fields = file.read(12, 20);
        if (crc32_of(next_fields) != start_crc) throw Damaged("start header checksum mismatch");
        const std::uint64_t offset = start.u64(), size = start.u64();
        const std::uint32_t next_crc = start.u32();
        if (size == 0) return success();  // an archive without entries
        if (size > kMaxHeaderSize || offset > file.size() ||
            size > file.size() - 32 - std::min(offset, file.size() - 32)) {
            throw Damaged("archive is truncated");
        }
        const std::string header = file.read(32 + offset, size);
        if (crc32_of(header) != next_crc) throw Damaged("archive header checksum mismatch");
        Extraction(file, visitor, password).run(header);
        return success();
    } catch (const PasswordRequired&) {
        return Failure("PasswordRequired");
    } catch (const Damaged& damaged) {
        return Failure(damaged.what());
    } catch (const Extraction::Visited& visited) {
        return visited.failure;
    } catch (const std::out_of_range&) {
        return Failure("damaged archive header");
    } catch (const std::bad_alloc&) {
        return Failure("archive needs more memory than is available");
    }
}

}  // namespace kevra
