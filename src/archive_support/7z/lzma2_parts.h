// LZMA2 streams made of independent parts. A part begins with a dictionary
// reset, so parts compressed on different cores join into one valid stream,
// and a stream built that way can be split again and decoded on different
// cores. A stream with one dictionary throughout is a single part.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive_support/pipelines/large_memory.h"
#include "common/failure.h"

namespace kevra {

/// Compresses `input` as one part. Only the `last` part keeps the end marker.
/// An empty result means liblzma failed.
std::string encode_lzma2_part(const lzma_options_lzma& options, std::string_view input, bool last);

/// One part as a complete stream of its own (end marker included), with the
/// size its chunk headers announce.
struct Lzma2Part {
    std::string stream;
    std::uint64_t unpacked_size = 0;
};

/// Decodes one part; `dictionary_size` comes from the coder's properties.
Result<LargeBuffer> decode_lzma2_part(const Lzma2Part& part, std::uint32_t dictionary_size);

/// Cuts a stream, fed in pieces of any size, at its dictionary resets by
/// reading the chunk headers only.
class Lzma2Splitter {
public:
    /// A cut is made only at a dictionary reset after at least
    /// `min_part_size` bytes of output, so parts are never tiny and few.
    /// A part whose output would pass `max_part_size` is not cut out:
    /// oversized() turns true and the stream is left to a single decoder.
    /// Chunks that claim more than `total_size` bytes of output in all are
    /// damaged data: a run of empty chunk headers cannot make parts pile up.
    Lzma2Splitter(std::uint64_t min_part_size, std::uint64_t max_part_size, std::uint64_t total_size)
        : min_part_size_(min_part_size), max_part_size_(max_part_size), claimable_(total_size) {}

    /// Appends bytes of the stream; every part they complete lands in `parts`.
    Status add(std::string_view bytes, std::vector<Lzma2Part>& parts);
    /// The input is over; completes the part in progress.
    Status finish(std::vector<Lzma2Part>& parts);

    bool oversized() const { return oversized_; }
    /// The bytes of the part in progress, from its dictionary reset on.
    std::string take_unfinished();

private:
    Status scan(std::vector<Lzma2Part>& parts);
    void complete(std::size_t end, std::vector<Lzma2Part>& parts);

    std::uint64_t min_part_size_;
    std::uint64_t max_part_size_;
    std::uint64_t claimable_;  // output the chunks may still claim
    // The bytes not yet cut into parts: the part in progress starts at
    // `start_`, and what is before it is dropped at the next add(), so a
    // piece of input cut into many parts is copied once, not once a part.
    std::string current_;
    std::size_t start_ = 0;
    std::size_t next_chunk_ = 0;      // where the next chunk header starts in `current_`
    std::uint64_t current_size_ = 0;  // its output so far
    bool ended_ = false;
    bool oversized_ = false;
};

}  // namespace kevra
