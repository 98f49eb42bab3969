// Byte-level encodings that zip, gzip and 7z share: little-endian integers
// and the CRC-32 of zlib and zip.
#pragma once

#include <libdeflate.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kevra {

/// Appends the low `size` bytes of `value`, least significant first.
inline void put_le(std::string& out, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
inline void put16(std::string& out, std::uint64_t value) { put_le(out, value, 2); }
inline void put32(std::string& out, std::uint64_t value) { put_le(out, value, 4); }
inline void put64(std::string& out, std::uint64_t value) { put_le(out, value, 8); }

/// The little-endian number that `bytes` (at most 8 of them) hold.
inline std::uint64_t get_le(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i > 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[i - 1]);
    return value;
}

/// CRC-32 of `data`, continuing from `crc`. libdeflate's, which folds with
/// carry-less multiplication: three times zlib's speed, and every archive
/// byte kevra writes or reads passes through it.
inline std::uint32_t crc32_of(std::string_view data, std::uint32_t crc = 0) {
    return libdeflate_crc32(crc, data.data(), data.size());
}

}  // namespace kevra
