// An LZMA2 decoder for a stream that is whole in memory and whose output
// has a known size: the parts of a 7z folder that start at a dictionary
// reset. The output buffer is the dictionary, so matches are copied within
// one flat buffer, and the range decoder reads its input without a bounds
// check per bit: it is checked once a symbol, and a chunk's last bytes are
// decoded from a padded copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/failure.h"

namespace kevra {

/// An LZMA2 chunk header. Its control byte alone tells what the chunk is
/// and how long the header is; the sizes follow it.
struct Lzma2ChunkHeader {
    unsigned control = 0;
    std::size_t size = 0;        // the header's own bytes; 0 for a control byte no stream has
    std::uint64_t unpacked = 0;  // the chunk's output
    std::uint64_t packed = 0;    // the chunk's bytes after its header
    bool valid() const { return size != 0; }
    bool ends_stream() const { return control == 0x00; }
    bool stored() const { return control < 0x80; }
    bool resets_dictionary() const { return control == 0x01 || control >= 0xE0; }
};

/// Reads the header at the start of `bytes`, which is not empty. When
/// `bytes` holds fewer than `size` bytes, only the control byte is read.
Lzma2ChunkHeader read_lzma2_chunk_header(std::string_view bytes);

/// Decodes `stream` (its chunks and the end marker) into exactly
/// `out_size` bytes at `out`. Matches may reach back at most
/// `dictionary_size` bytes. Fails, with `out` partly written, on any
/// stream that is not valid LZMA2 or whose output is not `out_size` bytes;
/// throws std::bad_alloc when its coder state cannot be allocated.
Status decode_lzma2(std::string_view stream, char* out, std::uint64_t out_size, std::uint32_t dictionary_size);

}  // namespace kevra
