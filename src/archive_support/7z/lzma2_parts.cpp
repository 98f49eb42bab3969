/*
 * Splits and joins LZMA2 streams at dictionary resets so that each part can be coded on its own.
 * encode_lzma2_part compresses one part through liblzma, and decode_lzma2_part decodes one part
 * into a buffer of its announced size. Lzma2Splitter is fed a stream in pieces and walks its chunk
 * headers. It keeps the bytes not yet cut in current_, with start_ at the part in progress and
 * next_chunk_ at the next header to read. scan() steps over whole chunks and complete() copies
 * each finished part out, and once the end marker has been seen, add() takes no more input.
 */
#include "archive_support/7z/lzma2_parts.h"

#include <new>

#include "archive_support/7z/lzma2_decoder.h"

namespace kevra {

std::string encode_lzma2_part(const lzma_options_lzma& options, std::string_view input, bool last) {
    // liblzma takes filter options through a non-const pointer, so it is given a copy and the
    // caller's options stay as they are.
    lzma_options_lzma copy = options;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &copy}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Room for input that does not compress plus some slack; if the encoder still runs out of room
    // it fails, and the empty string reports that.
    std::string out(input.size() + input.size() / 16 + 1024, '\0');
    std::size_t position = 0;
    const lzma_ret result =
        lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(input.data()), input.size(),
                               reinterpret_cast<uint8_t*>(out.data()), &position, out.size());
    if (result != LZMA_OK) return std::string();
    out.resize(position);
    if (!last && !out.empty() && out.back() == '\0') out.pop_back();  // the end marker ends only the last part
    return out;
}

Result<LargeBuffer> decode_lzma2_part(const Lzma2Part& part, std::uint32_t dictionary_size) try {
    // The buffer is sized from what the chunk headers claim, and scan() has already capped those
    // claims against the folder's total.
    LargeBuffer out(static_cast<std::size_t>(part.unpacked_size));
    if (auto decoded = decode_lzma2(part.stream, out.data(), out.size(), dictionary_size); !decoded) {
        return decoded.failure();
    }
    return out;
} catch (const std::bad_alloc&) {
    return Failure("archive needs more memory than is available");
}

std::string Lzma2Splitter::take_unfinished() {
    std::string rest = current_.substr(start_);
    current_.clear();
    start_ = next_chunk_ = 0;
    current_size_ = 0;
    return rest;
}

Status Lzma2Splitter::add(std::string_view bytes, std::vector<Lzma2Part>& parts) {
    if (ended_) return success();  // whatever follows the end marker is not part of the stream
    // The bytes before start_ belong to parts already cut. Dropping them and rebasing next_chunk_
    // keeps both offsets relative to the new start of the buffer.
    current_.erase(0, start_);
    next_chunk_ -= start_;
    start_ = 0;
    current_.append(bytes);
    return scan(parts);
}

Status Lzma2Splitter::finish(std::vector<Lzma2Part>& parts) {
    if (ended_ || oversized_ || start_ == current_.size()) return success();
    // A stream without its end marker: the decoder judges whether the last chunk is whole.
    complete(current_.size(), parts);
    ended_ = true;
    return success();
}

void Lzma2Splitter::complete(std::size_t end, std::vector<Lzma2Part>& parts) {
    std::string stream;
    stream.reserve(end - start_ + 1);
    stream.append(current_, start_, end - start_);
    stream.push_back('\0');  // each part ends like a whole stream
    parts.push_back({std::move(stream), current_size_});
    start_ = next_chunk_ = end;
    current_size_ = 0;
}

Status Lzma2Splitter::scan(std::vector<Lzma2Part>& parts) {
    while (!oversized_ && next_chunk_ < current_.size()) {
        // Possibly only the control byte is here yet; the checks up to the size test below read
        // nothing else.
        const Lzma2ChunkHeader chunk = read_lzma2_chunk_header(std::string_view(current_).substr(next_chunk_));
        if (chunk.ends_stream()) {
            if (next_chunk_ > start_) complete(next_chunk_, parts);
            current_.clear();
            start_ = next_chunk_ = 0;
            ended_ = true;
            return success();
        }
        // complete() leaves next_chunk_ equal to start_, so continue reads this same header again
        // as the first chunk of a new part.
        if (chunk.resets_dictionary() && next_chunk_ > start_ && current_size_ >= min_part_size_) {
            complete(next_chunk_, parts);
            continue;
        }
        // A part must open with a dictionary reset, or it could not be decoded on its own.
        if (!chunk.resets_dictionary() && next_chunk_ == start_) return Failure("corrupt compressed data");
        if (!chunk.valid()) return Failure("corrupt compressed data");
        if (current_.size() - next_chunk_ < chunk.size) return success();  // the rest of the header comes later
        if (chunk.unpacked > claimable_) return Failure("the data claims more than its folder holds");
        // Example: with max_part_size 64 MiB, a part holding 63 MiB and a next chunk claiming 2
        // MiB, the part is marked oversized and scanning stops, leaving the stream to
        // take_unfinished() and one decoder.
        if (current_size_ + chunk.unpacked > max_part_size_) {
            oversized_ = true;
            return success();
        }
        claimable_ -= chunk.unpacked;
        current_size_ += chunk.unpacked;
        // This may point past the buffer while the chunk's data is still arriving; the loop stops
        // there and resumes after the next add().
        next_chunk_ += chunk.size + static_cast<std::size_t>(chunk.packed);
    }
    return success();
}

}  // namespace kevra
