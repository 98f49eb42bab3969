#include "archive_support/7z/lzma2_parts.h"

#include <algorithm>
#include <new>

#include "archive_support/7z/lzma2_decoder.h"

namespace kevra {

std::string encode_lzma2_part(const lzma_options_lzma& options, std::string_view input, bool last) {
    lzma_options_lzma copy = options;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &copy}, {LZMA_VLI_UNKNOWN, nullptr}};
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
    auto at = [&](std::size_t offset) { return static_cast<unsigned char>(current_.data()[next_chunk_ + offset]); };
    while (!oversized_ && next_chunk_ < current_.size()) {
        const unsigned control = at(0);
        if (control == 0x00) {
            if (next_chunk_ > start_) complete(next_chunk_, parts);
            current_.clear();
            start_ = next_chunk_ = 0;
            ended_ = true;
            return success();
        }
        const bool dictionary_reset = control == 0x01 || control >= 0xE0;
        if (dictionary_reset && next_chunk_ > start_ && current_size_ >= min_part_size_) {
            complete(next_chunk_, parts);
            continue;
        }
        if (!dictionary_reset && next_chunk_ == start_) return Failure("corrupt compressed data");
        if (control > 0x02 && control < 0x80) return Failure("corrupt compressed data");
        const std::size_t header = control <= 0x02 ? 3 : control >= 0xC0 ? 6 : 5;
        if (current_.size() - next_chunk_ < header) return success();  // the rest of the header comes later
        std::uint64_t unpacked = 0, packed = 0;
        if (control <= 0x02) {
            unpacked = packed = (std::uint64_t{at(1)} << 8 | at(2)) + 1;
        } else {
            unpacked = (std::uint64_t{control & 0x1Fu} << 16 | std::uint64_t{at(1)} << 8 | at(2)) + 1;
            packed = (std::uint64_t{at(3)} << 8 | at(4)) + 1;
        }
        if (unpacked > claimable_) return Failure("the data claims more than its folder holds");
        if (current_size_ + unpacked > max_part_size_) {
            oversized_ = true;
            return success();
        }
        claimable_ -= unpacked;
        current_size_ += unpacked;
        next_chunk_ += header + static_cast<std::size_t>(packed);
    }
    return success();
}

}  // namespace kevra
