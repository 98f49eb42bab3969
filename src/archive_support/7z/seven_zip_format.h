// What the 7z writer and reader share: the property ids, the variable-length
// number coding, method ids, and 7zAES (AES-256-CBC keyed by SHA-256 rounds).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace kevra::sevenzip {

inline constexpr std::array<unsigned char, 6> kSignature = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

enum Property : unsigned char {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnPackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCRC = 0x0A,
    kFolder = 0x0B,
    kCodersUnPackSize = 0x0C,
    kNumUnPackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEmptyFile = 0x0F,
    kAnti = 0x10,
    kName = 0x11,
    kCTime = 0x12,
    kATime = 0x13,
    kMTime = 0x14,
    kWinAttributes = 0x15,
    kComment = 0x16,
    kEncodedHeader = 0x17,
    kStartPos = 0x18,
    kDummy = 0x19,
};

// Method ids as stored in a folder's coder list.
inline constexpr std::string_view kCopy{"\x00", 1};
inline constexpr std::string_view kLzma{"\x03\x01\x01", 3};
inline constexpr std::string_view kLzma2{"\x21", 1};
inline constexpr std::string_view kAes{"\x06\xf1\x07\x01", 4};

/// The 7z variable-length number: leading one bits of the first byte tell
/// how many little-endian bytes follow.
void put_number(std::string& out, std::uint64_t value);

/// Seconds and nanoseconds since 1970 as a Windows FILETIME.
std::uint64_t to_filetime(std::int64_t seconds, std::int64_t nanoseconds);
/// A FILETIME back to seconds and nanoseconds since 1970.
std::pair<std::int64_t, std::int64_t> from_filetime(std::uint64_t filetime);

/// The 7zAES key: SHA-256 over 2^cycles_power rounds of salt, the password
/// in UTF-16LE and the round number as 8 little-endian bytes.
Result<std::array<unsigned char, 32>> derive_aes_key(std::string_view password_utf8, std::string_view salt,
                                                     unsigned cycles_power);

/// UTF-8 to UTF-16LE bytes (invalid input replaced by U+FFFD).
std::string utf16le_from_utf8(std::string_view text);
/// UTF-16LE bytes to UTF-8 (unpaired surrogates replaced by U+FFFD).
std::string utf8_from_utf16le(std::string_view bytes);

/// AES-256-CBC over whole 16-byte blocks, in either direction, streamed.
class AesCbc {
public:
    ~AesCbc();
    Status start(const std::array<unsigned char, 32>& key, std::string_view iv, bool encrypt);
    /// Transforms `data` (a multiple of 16 bytes) in place.
    Status update(std::string& data);

private:
    EVP_CIPHER_CTX* context_ = nullptr;
};

}  // namespace kevra::sevenzip
