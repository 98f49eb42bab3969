/*
 * Turns a 7z folder's coder graph into a chain of pull-based Sources. Builder starts at the
 * folder's main output and picks a decoder for each coder: a liblzma filter chain, copy, AES-CBC,
 * inflate, bzip2 or BCJ2. It follows bind pairs into other coders, or into PackedSource readers of
 * the archive's pack streams. Decoders built on SizedSource stop at the output size the folder
 * records, and treat running dry before it as damage. FolderStream owns the resulting chain, reads
 * the folder's unpack size from it, and records whether a 7zAES coder was reached even when
 * building throws. ArchiveFile supplies bounds-checked positional reads of the archive, and
 * KeyCache memoises 7zAES key derivations with a cap on how many distinct ones an archive may
 * request.
 */
#include "archive_support/7z/folder_sources.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>

#include "archive_support/7z/bcj2.h"
#include "archive_support/7z/lzma2_parts.h"
#include "archive_support/pipelines/large_memory.h"
#include "archive_support/pipelines/ordered_pool.h"

namespace kevra::sevenzip {
namespace {

// Each Input pulls its source in pieces of up to 1 MiB; the buffer is allocated on the first
// refill.
constexpr std::size_t kInputPiece = 1 << 20;
// Splitting LZMA2 into parts pays off once a folder holds more than one;
// a part larger than the limit is left to a single decoder, so memory stays
// bounded for streams with one dictionary throughout.
constexpr std::uint64_t kPartsWorthIt = 8u << 20;
// These two bounds are handed to the Lzma2Splitter for the parts it cuts. kMaxPartSize also sizes
// the 3 x 64 MiB memory estimate for one worker.
constexpr std::uint64_t kMinPartSize = 4u << 20;
constexpr std::uint64_t kMaxPartSize = 64u << 20;

// A coder's input, read a piece at a time. The buffer is never cleared:
// an entry of a few bytes touches a page of it, not a MiB.
class Input {
public:
    explicit Input(std::unique_ptr<Source> source) : source_(std::move(source)) {}
    // The bytes not consumed yet; refilled when empty. Empty at the end.
    std::string_view available() {
        // A refill happens only once the current piece is fully consumed. ended_ latches on the
        // first empty read, so the source is never asked again after it has ended.
        if (position_ == size_ && !ended_) {
            if (!buffer_) buffer_.reset(new char[kInputPiece]);
            size_ = source_->read(buffer_.get(), kInputPiece);
            position_ = 0;
            ended_ = size_ == 0;
        }
        return std::string_view(buffer_.get() + position_, size_ - position_);
    }
    void consume(std::size_t count) { position_ += count; }
    // What is left of the current piece, and the source for the rest.
    std::string take_rest() { return std::string(buffer_.get() + position_, size_ - position_); }
    std::unique_ptr<Source> release() { return std::move(source_); }

private:
    std::unique_ptr<Source> source_;
    std::unique_ptr<char[]> buffer_;
    std::size_t size_ = 0, position_ = 0;
    bool ended_ = false;
};

class PackedSource : public Source {
public:
    PackedSource(const ArchiveFile& file, std::uint64_t offset, std::uint64_t size)
        : file_(file), offset_(offset), left_(size) {}
    std::size_t read(char* to, std::size_t max) override {
        // Returns 0 once the pack stream's recorded size is used up. A read that would run past
        // the archive's end throws from read_into.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(max, left_));
        if (take == 0) return 0;
        file_.read_into(offset_, to, take);
        offset_ += take;
        left_ -= take;
        return take;
    }

private:
    const ArchiveFile& file_;
    std::uint64_t offset_, left_;
};

// Bytes already in memory, then the rest of a stream.
class PrefixedSource : public Source {
public:
    PrefixedSource(std::string prefix, std::unique_ptr<Source> rest) : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
    std::size_t read(char* to, std::size_t max) override {
        // The prefix is served first, possibly over several calls, and only then does reading pass
        // to rest_; a null rest_ simply ends the stream.
        if (position_ < prefix_.size()) {
            const std::size_t take = std::min(max, prefix_.size() - position_);
            std::copy_n(prefix_.data() + position_, take, to);
            position_ += take;
            return take;
        }
        return rest_ ? rest_->read(to, max) : 0;
    }

private:
    std::string prefix_;
    std::size_t position_ = 0;
    std::unique_ptr<Source> rest_;
};

// The base of the coders below: an output of a known size, pulled piece by piece.
class SizedSource : public Source {
public:
    explicit SizedSource(std::uint64_t size) : left_(size) {}
    // Callers never get more than the declared size. Running dry before it throws, so 0 is
    // returned only once left_ has reached 0.
    std::size_t read(char* to, std::size_t max) override {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max, left_));
        if (want == 0) return 0;
        const std::size_t produced = produce(to, want);
        if (produced == 0) throw Damaged("data ends early");
        left_ -= produced;
        return produced;
    }

protected:
    // Between 1 and `want` bytes, or 0 when the data has ended.
    virtual std::size_t produce(char* to, std::size_t want) = 0;

private:
    std::uint64_t left_;
};

class CopySource : public SizedSource {
public:
    CopySource(std::unique_ptr<Source> input, std::uint64_t size) : SizedSource(size), input_(std::move(input)) {}

protected:
    // Passes bytes straight through; the size cap and the early-end check come from SizedSource.
    std::size_t produce(char* to, std::size_t want) override { return input_->read(to, want); }

private:
    std::unique_ptr<Source> input_;
};

class AesSource : public SizedSource {
public:
    AesSource(std::unique_ptr<Source> input, const std::array<unsigned char, 32>& key, std::string_view iv,
              std::uint64_t size)
        : SizedSource(size), input_(std::move(input)) {
        if (!cbc_.start(key, iv, false)) throw Damaged("cannot start AES");
    }

protected:
    std::size_t produce(char* to, std::size_t want) override {
        // Only whole 16-byte blocks are passed to cbc_.update: new input joins pending_, the
        // largest multiple of 16 moves into plain_, and the rest waits. For example, 1,048,581
        // pending bytes give 1,048,576 to process and 5 kept. The loop repeats while a refill
        // still yields less than one block.
        while (position_ == plain_.size()) {
            const std::string_view more = input_.available();
            if (more.empty()) {
                // At the end of input, bytes short of a block are damage; with none left over the
                // stream simply ends.
                if (!pending_.empty()) throw Damaged("encrypted data is not whole blocks");
                return 0;
            }
            pending_.append(more);
            input_.consume(more.size());
            plain_ = pending_.substr(0, pending_.size() - pending_.size() % 16);
            pending_.erase(0, plain_.size());
            if (!cbc_.update(plain_)) throw Damaged("AES");
            position_ = 0;
        }
        const std::size_t take = std::min(want, plain_.size() - position_);
        std::copy_n(plain_.data() + position_, take, to);
        position_ += take;
        return take;
    }

private:
    Input input_;
    AesCbc cbc_;
    std::string pending_, plain_;
    std::size_t position_ = 0;
};

// A chain of liblzma filters ending in LZMA or LZMA2.
class LzmaSource : public SizedSource {
public:
    // filters_ point into the option structs that options_ owns and frees with their deleters, so
    // both stay members for as long as the decoder lives.
    LzmaSource(std::unique_ptr<Source> input, std::vector<lzma_filter> filters,
               std::vector<std::unique_ptr<void, void (*)(void*)>> options, std::uint64_t size)
        : SizedSource(size), input_(std::move(input)), options_(std::move(options)), filters_(std::move(filters)) {
        stream_.allocator = lzma_large_page_allocator();
        if (lzma_raw_decoder(&stream_, filters_.data()) != LZMA_OK) throw Damaged("cannot start the LZMA decoder");
    }
    ~LzmaSource() override { lzma_end(&stream_); }

protected:
    std::size_t produce(char* to, std::size_t want) override {
        for (;;) {
            const std::string_view in = input_.available();
            stream_.next_in = reinterpret_cast<const uint8_t*>(in.data());
            stream_.avail_in = in.size();
            stream_.next_out = reinterpret_cast<uint8_t*>(to);
            stream_.avail_out = want;
            // An empty input view means the source has ended, so LZMA_FINISH is passed to let
            // liblzma flush its last output or report the stream as incomplete.
            const lzma_ret result = lzma_code(&stream_, in.empty() ? LZMA_FINISH : LZMA_RUN);
            input_.consume(in.size() - stream_.avail_in);
            const std::size_t produced = want - stream_.avail_out;
            if (result == LZMA_MEM_ERROR) throw std::bad_alloc();
            if (result != LZMA_OK && result != LZMA_STREAM_END) throw Damaged("corrupt compressed data");
            // The loop repeats only when input was taken but no output came yet. It returns 0 at
            // stream end or end of input, which SizedSource turns into damage if bytes were still
            // expected.
            if (produced > 0 || result == LZMA_STREAM_END || in.empty()) return produced;
        }
    }

private:
    Input input_;
    std::vector<std::unique_ptr<void, void (*)(void*)>> options_;
    std::vector<lzma_filter> filters_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

// Plain bytes dressed as LZMA2 chunks that are stored, not compressed: the
// form in which liblzma's branch filters (BCJ, ARM64, Delta...), which it
// runs only in front of LZMA2, can be applied to any coder's output.
class StoredLzma2Source : public Source {
public:
    explicit StoredLzma2Source(std::unique_ptr<Source> input) : input_(std::move(input)) {}
    std::size_t read(char* to, std::size_t max) override {
        std::size_t produced = 0;
        // Fills the caller's buffer across chunk boundaries. After the one-byte end marker has
        // been handed out, it returns short and then 0.
        while (produced < max) {
            if (position_ == chunk_.size()) {
                if (ended_) break;
                next_chunk();
            }
            const std::size_t take = std::min(max - produced, chunk_.size() - position_);
            std::copy_n(chunk_.data() + position_, take, to + produced);
            position_ += take;
            produced += take;
        }
        return produced;
    }

private:
    void next_chunk() {
        // Reads up to 64 KiB, looping over short reads. It frames the data with a three-byte
        // header: the control byte (01 for the first chunk, 02 for later ones), then the size
        // minus one, big-endian. A full 65,536-byte chunk gets FF FF.
        constexpr std::size_t kChunk = 64 * 1024;  // the largest stored chunk
        std::string data(kChunk, '\0');
        std::size_t filled = 0;
        while (filled < kChunk) {
            const std::size_t n = input_->read(data.data() + filled, kChunk - filled);
            if (n == 0) break;
            filled += n;
        }
        position_ = 0;
        if (filled == 0) {
            chunk_.assign(1, '\0');  // the end marker
            ended_ = true;
            return;
        }
        const std::size_t size = filled - 1;
        chunk_ = {first_ ? '\x01' : '\x02', static_cast<char>(size >> 8), static_cast<char>(size & 0xFF)};
        chunk_.append(data.data(), filled);
        first_ = false;
    }
    std::unique_ptr<Source> input_;
    std::string chunk_;
    std::size_t position_ = 0;
    bool first_ = true;
    bool ended_ = false;
};

class InflateSource : public SizedSource {
public:
    InflateSource(std::unique_ptr<Source> input, std::uint64_t size) : SizedSource(size), input_(std::move(input)) {
        // Negative window bits select raw deflate with a 32 KiB window, with no zlib or gzip
        // header expected.
        if (inflateInit2(&stream_, -15) != Z_OK) throw Damaged("cannot start the deflate decoder");
    }
    ~InflateSource() override { inflateEnd(&stream_); }

protected:
    std::size_t produce(char* to, std::size_t want) override {
        for (;;) {
            const std::string_view in = input_.available();
            stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            stream_.avail_in = static_cast<uInt>(in.size());
            stream_.next_out = reinterpret_cast<Bytef*>(to);
            stream_.avail_out = static_cast<uInt>(want);
            const int result = inflate(&stream_, Z_NO_FLUSH);
            input_.consume(in.size() - stream_.avail_in);
            const std::size_t produced = want - stream_.avail_out;
            // Z_BUF_ERROR only means no progress was possible on this call. It is tolerated, and
            // with empty input the read returns whatever was produced, possibly 0.
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) throw Damaged("corrupt deflate data");
            if (produced > 0 || result == Z_STREAM_END || in.empty()) return produced;
        }
    }

private:
    Input input_;
    z_stream stream_{};
};

// BZip2 data, possibly several streams one after another.
class Bzip2Source : public SizedSource {
public:
    Bzip2Source(std::unique_ptr<Source> input, std::uint64_t size) : SizedSource(size), input_(std::move(input)) {
        start();
    }
    ~Bzip2Source() override { BZ2_bzDecompressEnd(&stream_); }

protected:
    std::size_t produce(char* to, std::size_t want) override {
        for (;;) {
            const std::string_view in = input_.available();
            // After one bzip2 stream ends, remaining input restarts the decoder for the next
            // concatenated stream; with no input left, the data has ended.
            if (ended_ && in.empty()) return 0;
            if (ended_) {
                BZ2_bzDecompressEnd(&stream_);
                start();
            }
            stream_.next_in = const_cast<char*>(in.data());
            stream_.avail_in = static_cast<unsigned>(in.size());
            stream_.next_out = to;
            stream_.avail_out = static_cast<unsigned>(want);
            const int result = BZ2_bzDecompress(&stream_);
            input_.consume(in.size() - stream_.avail_in);
            const std::size_t produced = want - stream_.avail_out;
            if (result == BZ_STREAM_END) ended_ = true;
            if (result != BZ_OK && result != BZ_STREAM_END) throw Damaged("corrupt bzip2 data");
            // A BZ_STREAM_END without output does not return while input remains, so the next pass
            // starts the following stream.
            if (produced > 0 || in.empty()) return produced;
        }
    }

private:
    void start() {
        // The struct is zeroed before init so the allocator fields are null and libbzip2 uses its
        // default allocation.
        stream_ = {};
        ended_ = false;
        // The zero arguments ask for no diagnostic output and the normal, not the small-memory,
        // decompression mode.
        if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw Damaged("cannot start the bzip2 decoder");
    }
    Input input_;
    bz_stream stream_{};
    bool ended_ = false;
};

// LZMA2 whose parts start with a dictionary reset, decoded on every core,
// or, with one core, one after another on the reading thread: kevra's own
// decoder of whole parts is faster than a streaming one, and one core has
// nothing to gain from handing work to another thread. It reads ahead until
// the next part's output is handed over, or hands the stream to a single
// decoder when it has no small parts. Parts are decoded only while no
// decoded output waits, and all parts together may not claim more output
// than the folder has, so memory stays bounded however much output a
// little input claims.
class Lzma2PartsSource : public SizedSource {
public:
    Lzma2PartsSource(std::unique_ptr<Source> input, std::uint32_t dictionary, std::uint64_t size, unsigned workers)
        : SizedSource(size),
          input_(std::move(input)),
          dictionary_(dictionary),
          claimed_left_(size),
          splitter_(std::in_place, kMinPartSize, kMaxPartSize, size) {
        // With one worker no pool is made, and submit decodes each part on the reading thread.
        if (workers > 1) pool_.emplace(workers, workers);
    }
    // The delivery callbacks capture this and push into decoded_, so the pool is stopped before
    // any member is destroyed.
    ~Lzma2PartsSource() override { pool_.reset(); }

protected:
    std::size_t produce(char* to, std::size_t want) override {
        for (;;) {
            // Decoded parts always go out first. single_ exists only once splitting has stopped,
            // so its output follows every part.
            if (!decoded_.empty()) return take_decoded(to, want);
            if (single_) return single_->read(to, want);
            if (!decode_more()) return 0;
        }
    }

private:
    // False when the stream has ended without more output.
    bool decode_more() {
        // Input reaches the splitter only while no cut part waits for submission, which keeps
        // read-ahead bounded.
        if (waiting_.empty() && !input_ended_) {
            std::vector<Lzma2Part> complete;
            const std::string_view more = input_.available();
            if (auto added = splitter_->add(more, complete); !added) throw Damaged(added.failure().message);
            input_.consume(more.size());
            // An empty read ends the input. A part larger than the limit also ends splitting, and
            // what remains goes to the single decoder below.
            if (more.empty() || splitter_->oversized()) {
                if (auto finished = splitter_->finish(complete); !finished) throw Damaged(finished.failure().message);
                input_ended_ = true;
            }
            for (auto& part : complete) {
                // claimed_left_ is the output not yet claimed by parts; it later becomes the size
                // expected from the single decoder.
                claimed_left_ -= part.unpacked_size;
                waiting_.push_back(std::move(part));
            }
        }
        while (!waiting_.empty() && decoded_.empty()) {
            submit(std::move(waiting_.front()));
            waiting_.pop_front();
        }
        // True asks produce to look again, because parts still wait or the splitter still expects
        // input.
        if (!waiting_.empty() || !input_ended_) return true;
        if (pool_) {
            if (auto finished = pool_->finish(); !finished) throw Damaged(finished.failure().message);
        }
        if (splitter_->oversized()) {
            // One dictionary throughout: the rest goes to a single decoder.
            std::string rest = splitter_->take_unfinished();
            rest += input_.take_rest();
            // The options are malloc'd because the owned list frees them with std::free, the same
            // deleter used for options from lzma_properties_decode.
            lzma_options_lzma* options = static_cast<lzma_options_lzma*>(std::malloc(sizeof(lzma_options_lzma)));
            if (!options) throw std::bad_alloc();
            *options = lzma_options_lzma{};
            options->dict_size = dictionary_;
            std::vector<std::unique_ptr<void, void (*)(void*)>> owned;
            owned.emplace_back(options, &std::free);
            single_ = std::make_unique<LzmaSource>(
                std::make_unique<PrefixedSource>(std::move(rest), input_.release()),
                std::vector<lzma_filter>{{LZMA_FILTER_LZMA2, options}, {LZMA_VLI_UNKNOWN, nullptr}}, std::move(owned),
                claimed_left_);
            splitter_.reset();
            return true;
        }
        splitter_.reset();
        // With splitting finished and no single decoder, the stream has ended once decoded_ is
        // empty.
        return !decoded_.empty();
    }

    void submit(Lzma2Part&& part) {
        if (!pool_) {
            auto decoded = decode_lzma2_part(part, dictionary_);
            if (!decoded) throw Damaged(decoded.failure().message);
            decoded_.push_back(std::move(decoded).value());
            return;
        }
        // The pool carries strings; a decoded part travels beside it, in
        // memory shared by the job and its delivery.
        auto shared = std::make_shared<Lzma2Part>(std::move(part));
        auto decoded = std::make_shared<std::optional<Result<LargeBuffer>>>();
        auto submitted = pool_->submit(
            [shared, decoded, dictionary = dictionary_] {
                decoded->emplace(decode_lzma2_part(*shared, dictionary));
                return std::string();
            },
            [this, decoded](std::string&&) -> Status {
                // A failed decode is returned as the delivery's Status instead of being pushed
                // into decoded_.
                if (!**decoded) return (*decoded)->failure();
                decoded_.push_back(std::move(**decoded).value());
                return success();
            });
        if (!submitted) throw Damaged(submitted.failure().message);
    }

    std::size_t take_decoded(char* to, std::size_t room) {
        const LargeBuffer& front = decoded_.front();
        // Copies from the front buffer only, so one call never spans two parts. A buffer read to
        // its end is freed at once.
        const std::size_t take = std::min(room, front.size() - decoded_offset_);
        std::copy_n(front.data() + decoded_offset_, take, to);
        decoded_offset_ += take;
        if (decoded_offset_ == front.size()) {
            decoded_.pop_front();
            decoded_offset_ = 0;
        }
        return take;
    }

    Input input_;
    std::uint32_t dictionary_;
    std::uint64_t claimed_left_;
    std::optional<Lzma2Splitter> splitter_;
    std::deque<Lzma2Part> waiting_;  // cut out, not yet handed to the pool
    bool input_ended_ = false;       // the splitter has seen all it will see
    std::deque<LargeBuffer> decoded_;
    std::size_t decoded_offset_ = 0;
    std::unique_ptr<Source> single_;
    std::optional<OrderedPool> pool_;  // its workers stop before anything they could touch goes
};

// The liblzma filter for a 7z method id, or 0 when there is none.
lzma_vli lzma_filter_for(std::string_view id) {
    // Keys are raw method-id bytes, and two different ids may map to the same filter. None of the
    // mapped filter ids is 0, so 0 can stand for none.
    static const std::map<std::string, lzma_vli> kFilters = {
        {std::string("\x03\x01\x01", 3), LZMA_FILTER_LZMA1},
        {"\x21", LZMA_FILTER_LZMA2},
        {std::string("\x03\x03\x01\x03", 4), LZMA_FILTER_X86},
        {"\x04", LZMA_FILTER_X86},
        {std::string("\x03\x03\x02\x05", 4), LZMA_FILTER_POWERPC},
        {"\x05", LZMA_FILTER_POWERPC},
        {std::string("\x03\x03\x04\x01", 4), LZMA_FILTER_IA64},
        {"\x06", LZMA_FILTER_IA64},
        {std::string("\x03\x03\x05\x01", 4), LZMA_FILTER_ARM},
        {"\x07", LZMA_FILTER_ARM},
        {std::string("\x03\x03\x07\x01", 4), LZMA_FILTER_ARMTHUMB},
        {"\x08", LZMA_FILTER_ARMTHUMB},
        {std::string("\x03\x03\x08\x05", 4), LZMA_FILTER_SPARC},
        {"\x09", LZMA_FILTER_SPARC},
        {"\x0a", LZMA_FILTER_ARM64},
        {"\x03", LZMA_FILTER_DELTA},
    };
    const auto found = kFilters.find(std::string(id));
    return found == kFilters.end() ? 0 : found->second;
}

Damaged unsupported(std::string_view id) { return Damaged("unsupported 7z method: " + method_name(id)); }

// Builds the source of each out stream from the coders bound to it.
class Builder {
public:
    // first_in_ and first_out_ are running sums of the coders' stream counts, giving each coder's
    // first folder-wide stream index. For example, coders with 4 ins and 1 out, then 1 in and 1
    // out, give first_in_ {0,4} and first_out_ {0,1}.
    Builder(const FolderContext& context, const Folder& folder)
        : context_(context), folder_(folder), coders_(read_folder_coders(context.header, folder)) {
        for (std::uint32_t c = 0, in = 0, out = 0; c < coders_.coders.size(); ++c) {
            first_in_.push_back(in);
            first_out_.push_back(out);
            in += coders_.coders[c].in;
            out += coders_.coders[c].out;
        }
    }
    bool encrypted() const { return encrypted_; }

    std::unique_ptr<Source> out_stream(std::uint32_t out) {
        const std::size_t c = coder_of(out);
        const Coder& coder = coders_.coders[c];
        // Each supported coder has a single output, so an out stream index maps straight to its
        // coder.
        if (coder.out != 1) throw unsupported(coder.id);
        const std::uint64_t size = context_.streams.out_size(folder_, out);
        // Every id liblzma knows, whether LZMA or a branch filter, goes through lzma_chain, which
        // may merge several coders into one decoder.
        if (lzma_filter_for(coder.id) != 0) return lzma_chain(c, size);
        if (coder.id == kCopy) return std::make_unique<CopySource>(in_stream(c, 0), size);
        if (coder.id == kAes) return aes(c, size);
        if (coder.id == std::string_view("\x04\x01\x08", 3)) return std::make_unique<InflateSource>(in_stream(c, 0), size);
        if (coder.id == std::string_view("\x04\x02\x02", 3)) return std::make_unique<Bzip2Source>(in_stream(c, 0), size);
        // BCJ2 is accepted only with four inputs, passed as main, call, jump and range coder in
        // the coder's own order.
        if (coder.id == std::string_view("\x03\x03\x01\x1b", 4) && coder.in == 4) {
            return std::make_unique<Bcj2Source>(in_stream(c, 0), in_stream(c, 1), in_stream(c, 2), in_stream(c, 3), size);
        }
        throw unsupported(coder.id);
    }

private:
    std::size_t coder_of(std::uint32_t out) const {
        // Finds the last coder whose first out stream is not above out. With first_out_ {0,1}, out
        // 1 makes upper_bound return index 2, so coder 1.
        return static_cast<std::size_t>(std::upper_bound(first_out_.begin(), first_out_.end(), out) - first_out_.begin()) -
               1;
    }

    // The source feeding in stream `index` of coder `c`: another coder's
    // output, or a pack stream read from the file.
    std::unique_ptr<Source> in_stream(std::size_t c, std::uint32_t index) {
        const std::uint32_t in = first_in_[c] + index;
        if (index >= coders_.coders[c].in) throw Damaged("broken coder chain");
        // An in stream bound to another coder's output is built recursively. Otherwise it must be
        // listed among the packed streams, at folder.first_pack plus its position in that list.
        for (const auto& [bound_in, bound_out] : coders_.bind_pairs) {
            if (bound_in == in) return out_stream(bound_out);
        }
        for (std::size_t k = 0; k < coders_.packed.size(); ++k) {
            if (coders_.packed[k] != in) continue;
            const auto pack = static_cast<std::size_t>(folder_.first_pack + k);
            return std::make_unique<PackedSource>(context_.file, context_.streams.pack_offsets.at(pack),
                                                  context_.streams.pack_sizes.at(pack));
        }
        throw Damaged("broken coder chain");
    }

    // liblzma runs a branch filter only in front of LZMA or LZMA2, so the
    // coders down to the LZMA one become a single decoder; filters over any
    // other coder get its output as stored LZMA2 chunks.
    std::unique_ptr<Source> lzma_chain(std::size_t c, std::uint64_t size) {
        // Walks down from coder c through the coder bound to its first input, stopping at an LZMA
        // or LZMA2 coder. An unbound input, a non-liblzma coder, or a third filter without LZMA
        // behind it ends the walk. The filters then run over stored LZMA2 chunks.
        std::vector<std::size_t> chain{c};
        bool over_other_coder = false;
        while (true) {
            const lzma_vli id = lzma_filter_for(coders_.coders[chain.back()].id);
            if (id == LZMA_FILTER_LZMA1 || id == LZMA_FILTER_LZMA2) break;
            std::optional<std::uint32_t> next;
            for (const auto& [bound_in, bound_out] : coders_.bind_pairs) {
                if (bound_in == first_in_[chain.back()]) next = bound_out;
            }
            if (!next || lzma_filter_for(coders_.coders[coder_of(*next)].id) == 0 || chain.size() >= 3) {
                over_other_coder = true;
                break;
            }
            chain.push_back(coder_of(*next));
        }
        const std::size_t last = chain.back();
        // coded_size is the output size of the last coder in the chain, which both the dictionary
        // clamp and the LZMA1 length below use.
        const std::uint64_t coded_size = context_.streams.out_size(folder_, first_out_[last]);
        std::vector<lzma_filter> filters;
        std::vector<std::unique_ptr<void, void (*)(void*)>> owned;
        for (const std::size_t coder : chain) {
            const Coder& described = coders_.coders[coder];
            lzma_filter filter{lzma_filter_for(described.id), nullptr};
            if (lzma_properties_decode(&filter, nullptr, reinterpret_cast<const uint8_t*>(described.properties.data()),
                                       described.properties.size()) != LZMA_OK) {
                throw Damaged("bad properties for " + method_name(described.id));
            }
            owned.emplace_back(filter.options, &std::free);
            if (filter.id == LZMA_FILTER_LZMA1 || filter.id == LZMA_FILTER_LZMA2) {
                // A dictionary larger than all the output is never filled.
                auto* options = static_cast<lzma_options_lzma*>(filter.options);
                // For example, a 64 MiB dictionary over 100,000 bytes of output becomes 100,000.
                // Output smaller than LZMA_DICT_SIZE_MIN still gets that minimum.
                options->dict_size = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                    coded_size, LZMA_DICT_SIZE_MIN, std::max<std::uint64_t>(options->dict_size, LZMA_DICT_SIZE_MIN)));
                // The budget is checked against the clamped size; a refusal message stops the
                // folder with that text.
                if (auto refused = context_.budget.refusal(options->dict_size, "an LZMA dictionary")) {
                    throw Damaged(*refused);
                }
                if (filter.id == LZMA_FILTER_LZMA1) {
                    // Without an end marker LZMA stops at the size the folder records.
                    filter.id = LZMA_FILTER_LZMA1EXT;
                    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
                    // The 64-bit size is split into two 32-bit halves. An end marker before that
                    // size is still accepted.
                    options->ext_size_low = static_cast<uint32_t>(coded_size);
                    options->ext_size_high = static_cast<uint32_t>(coded_size >> 32);
                }
            }
            filters.push_back(filter);
        }
        auto input = in_stream(last, 0);
        if (over_other_coder) {
            // calloc zeroes every other option field; only dict_size is set, to the minimum.
            auto* stored = static_cast<lzma_options_lzma*>(std::calloc(1, sizeof(lzma_options_lzma)));
            if (!stored) throw std::bad_alloc();
            stored->dict_size = LZMA_DICT_SIZE_MIN;
            owned.emplace_back(stored, &std::free);
            filters.push_back({LZMA_FILTER_LZMA2, stored});
            // liblzma now decodes the other coder's output as if it were LZMA2 data, and the
            // branch filters run in front of it.
            input = std::make_unique<StoredLzma2Source>(std::move(input));
        }
        filters.push_back({LZMA_VLI_UNKNOWN, nullptr});
        // A part in flight holds at most its packed bytes, its dictionary and
        // its output; where not even one fits, the streaming decoder holds
        // only the dictionary.
        if (chain.size() == 1 && filters[0].id == LZMA_FILTER_LZMA2 && size >= kPartsWorthIt &&
            one_worker_fits(3 * kMaxPartSize)) {
            // The parts decoder needs only the already clamped dictionary size; the built filter
            // list and its owned options are dropped on this path.
            const auto dictionary = static_cast<const lzma_options_lzma*>(filters[0].options)->dict_size;
            return std::make_unique<Lzma2PartsSource>(std::move(input), dictionary, size,
                                                      workers_within(3 * kMaxPartSize));
        }
        return std::make_unique<LzmaSource>(std::move(input), std::move(filters), std::move(owned), size);
    }

    std::unique_ptr<Source> aes(std::size_t c, std::uint64_t size) {
        const std::string& p = coders_.coders[c].properties;
        if (p.empty()) throw Damaged("bad 7zAES properties");
        const auto first = static_cast<unsigned char>(p[0]);
        // The low six bits of the first property byte give the derivation cycles, and its top two
        // bits add one byte each to the salt and IV sizes. The second byte's nibbles supply the
        // rest of those sizes. For example, 0x53 0x0F means 19 cycles, no salt, and a 16-byte IV,
        // for 18 property bytes in all.
        const unsigned cycles = first & 0x3F;
        std::string salt, iv;
        if (first & 0xC0) {
            if (p.size() < 2) throw Damaged("bad 7zAES properties");
            const auto second = static_cast<unsigned char>(p[1]);
            const std::size_t salt_size = (first >> 7 & 1) + (second >> 4);
            const std::size_t iv_size = (first >> 6 & 1) + (second & 0x0F);
            if (p.size() != 2 + salt_size + iv_size) throw Damaged("bad 7zAES properties");
            salt = p.substr(2, salt_size);
            iv = p.substr(2 + salt_size, iv_size);
        }
        // Set before the password check, so FolderStream still learns the folder is encrypted when
        // PasswordRequired is thrown.
        encrypted_ = true;
        if (context_.password.empty()) throw PasswordRequired();
        // Keys come from the cache shared through the context, so coders with the same password,
        // salt and cycles derive only once.
        const auto& key = context_.keys.key(context_.password, salt, cycles);
        return std::make_unique<AesSource>(in_stream(c, 0), key, iv, size);
    }

    const FolderContext& context_;
    const Folder& folder_;
    FolderCoders coders_;
    std::vector<std::uint32_t> first_in_, first_out_;
    bool encrypted_ = false;
};

}  // namespace

Status ArchiveFile::open(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor from being inherited across exec.
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return Failure::system("open " + path.string(), errno);
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return Failure::system("open " + path.string(), errno);
    // The size is taken once at open; every later read is checked against it and refused as
    // truncation beyond it.
    size_ = static_cast<std::uint64_t>(st.st_size);
    return success();
}

std::string ArchiveFile::read(std::uint64_t offset, std::uint64_t length) const {
    // Writing the check as length > size_ - offset keeps offset + length from overflowing.
    if (offset > size_ || length > size_ - offset) throw Damaged("archive is truncated");
    std::string out(static_cast<std::size_t>(length), '\0');
    read_into(offset, out.data(), out.size());
    return out;
}

void ArchiveFile::read_into(std::uint64_t offset, char* to, std::size_t length) const {
    if (offset > size_ || length > size_ - offset) throw Damaged("archive is truncated");
    for (std::size_t done = 0; done < length;) {
        // pread does not move a shared file offset, so reads at different offsets do not disturb
        // each other. EINTR retries, and an early 0 counts as truncation.
        const ssize_t n = ::pread(fd_.get(), to + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Damaged("archive is truncated");
        done += static_cast<std::size_t>(n);
    }
}

const std::array<unsigned char, 32>& KeyCache::key(const std::string& password, const std::string& salt,
                                                    unsigned cycles) {
    // The key is indexed by password, salt and cycle count together, so any difference derives a
    // new key.
    const auto index = std::make_tuple(password, salt, cycles);
    if (const auto found = keys_.find(index); found != keys_.end()) return found->second;
    // Only new derivations count toward kMaxDerivations; cached keys are returned however often
    // they are requested.
    if (keys_.size() >= kMaxDerivations) {
        throw Damaged("the archive asks for more than " + std::to_string(kMaxDerivations) +
                      " different 7zAES key derivations, each costing up to a second; kevra stops here");
    }
    auto derived = derive_aes_key(password, salt, cycles);
    if (!derived) throw Damaged(derived.failure().message);
    return keys_.emplace(index, *derived).first->second;
}

FolderStream::FolderStream(const FolderContext& context, const Folder& folder)
    : left_(context.streams.unpack_size(folder)) {
    Builder builder(context, folder);
    try {
        output_ = builder.out_stream(folder.main_out);
    } catch (...) {
        encrypted_ = builder.encrypted();
        throw;
    }
    encrypted_ = builder.encrypted();
}

FolderStream::~FolderStream() = default;

std::string_view FolderStream::read(char* to, std::size_t max) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(max, left_));
    std::size_t produced = 0;
    // Loops because a source may return short reads; 0 before the request is filled means the
    // folder's data ends early. The result views the caller's buffer and is empty once the whole
    // unpack size has been read.
    while (produced < wanted) {
        const std::size_t n = output_->read(to + produced, wanted - produced);
        if (n == 0) throw Damaged("data ends early");
        produced += n;
    }
    left_ -= produced;
    return std::string_view(to, produced);
}

}  // namespace kevra::sevenzip
