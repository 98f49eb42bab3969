// An LZMA2 decoder for a stream that is whole in memory and whose output
// has a known size: the parts of a 7z folder that start at a dictionary
// reset. The output buffer is the dictionary, so matches are copied within
// one flat buffer, and the range decoder reads its input without a bounds
// check per bit: it is checked once a symbol, and a chunk's last bytes are
// decoded from a padded copy.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/failure.h"

namespace kevra {

/// Decodes `stream` (its chunks and the end marker) into exactly
/// `out_size` bytes at `out`. Matches may reach back at most
/// `dictionary_size` bytes. Fails, with `out` partly written, on any
/// stream that is not valid LZMA2 or whose output is not `out_size` bytes.
Status decode_lzma2(std::string_view stream, char* out, std::uint64_t out_size, std::uint32_t dictionary_size);

}  // namespace kevra
