/*
 * Compresses one raw deflate stream in parallel. write cuts the input into kBlockSize blocks, and
 * each block goes to the pool with the block before it as its dictionary. Every block but the last
 * ends with a sync flush, which leaves the output byte-aligned, so the delivered pieces join into
 * one stream. Each job puts its block's CRC-32 in front of the output, and delivery, in order on
 * the caller's thread, merges the CRCs and counts into the shared totals.
 */
#include "archive_support/pipelines/parallel_deflate.h"

#include <zlib.h>

#include <stdexcept>

#include "archive_support/pipelines/archive_bytes.h"

namespace kevra {
namespace {

constexpr std::size_t kWindow = 32 * 1024;

// One deflate state per thread and level, reset for every block: setting up
// a fresh state costs more than compressing a small block.
class ThreadDeflater {
public:
    explicit ThreadDeflater(int level) : level_(level) {
        stream_ = {};
        // Window bits of -15 give raw deflate, with no zlib header or trailer, which is what gzip
        // carries.
        if (deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("deflateInit2 failed");
        }
    }
    ~ThreadDeflater() { deflateEnd(&stream_); }
    int level() const { return level_; }
    z_stream& stream() { return stream_; }

private:
    int level_;
    z_stream stream_;
};

}  // namespace

std::string deflate_block(int level, std::string_view dictionary, std::string_view input, bool last) {
    thread_local std::unique_ptr<ThreadDeflater> deflater;
    // The state is rebuilt only when this thread is asked for a different level.
    if (!deflater || deflater->level() != level) deflater = std::make_unique<ThreadDeflater>(level);
    z_stream& stream = deflater->stream();
    deflateReset(&stream);
    if (!dictionary.empty()) {
        // Deflate reaches back at most 32 KiB, so only the dictionary's tail can matter.
        if (dictionary.size() > kWindow) dictionary = dictionary.substr(dictionary.size() - kWindow);
        deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size()));
    }
    std::string out;
    out.resize(deflateBound(&stream, static_cast<uLong>(input.size())) + 16);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    std::size_t produced = 0;
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(out.size() - produced);
        const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
        produced = out.size() - stream.avail_out;
        // A sync flush is complete once all input is taken and output space is left over. A full
        // buffer may hide more output, so the buffer doubles and deflate goes on where it stopped.
        if (last ? result == Z_STREAM_END : (stream.avail_out != 0 && stream.avail_in == 0)) break;
        out.resize(out.size() * 2);
    }
    out.resize(produced);
    return out;
}

ParallelDeflateStream::ParallelDeflateStream(OrderedPool& pool, int level, Output output)
    : pool_(pool),
      level_(level < 0 ? 0 : (level > 9 ? 9 : level)),
      output_(std::make_shared<Output>(std::move(output))),
      totals_(std::make_shared<DeflateTotals>()) {
    current_.reserve(kBlockSize);
}

Status ParallelDeflateStream::write(std::string_view data) {
    while (!data.empty()) {
        // With 100 bytes free in the block, a 300-byte write fills and submits that block, then
        // starts the next one with the other 200 bytes.
        const std::size_t take = std::min(data.size(), kBlockSize - current_.size());
        current_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (current_.size() == kBlockSize) {
            if (auto submitted = submit_block(false); !submitted) return submitted;
        }
    }
    return success();
}

// The last block may be empty; it still carries the final deflate block.
Status ParallelDeflateStream::finish() { return submit_block(true); }

Status ParallelDeflateStream::submit_block(bool last) {
    auto input = std::make_shared<const std::string>(std::move(current_));
    current_ = std::string();
    current_.reserve(kBlockSize);
    // The previous block is shared, not copied, to serve as this block's dictionary.
    auto dictionary = previous_;
    previous_ = input;
    // The level is copied into a local so that the job captures a value and not this object.
    const int level = level_;
    // The block's CRC travels in front of its compressed bytes.
    auto work = [input, dictionary, level, last] {
        std::string result;
        put32(result, crc32_of(*input));
        result += deflate_block(level, dictionary ? std::string_view(*dictionary) : std::string_view(), *input, last);
        return result;
    };
    auto deliver = [totals = totals_, output = output_, length = input->size()](std::string&& result) {
        const auto crc = static_cast<std::uint32_t>(get_le(std::string_view(result).substr(0, 4)));
        // crc32_combine needs the blocks in order, which the pool's in-order delivery provides.
        totals->crc32 = static_cast<std::uint32_t>(crc32_combine(totals->crc32, crc, static_cast<z_off_t>(length)));
        totals->input += length;
        // Stripping the CRC leaves only deflate bytes for the output.
        result.erase(0, 4);
        totals->output += result.size();
        return (*output)(std::move(result));
    };
    return pool_.submit(std::move(work), std::move(deliver));
}

}  // namespace kevra
