/*
 * Encodings shared by the 7z reader and writer: variable-length numbers, FILETIME conversion,
 * UTF-8 and UTF-16LE conversion for names and passwords, the 7zAES key derivation, and an
 * AES-256-CBC wrapper over OpenSSL EVP. The key is SHA-256 over many rounds of salt, password in
 * UTF-16LE and a counter. AesCbc then pushes whole blocks through the one cipher context that
 * start() sets up.
 */
#include "archive_support/7z/seven_zip_format.h"

#include <algorithm>
#include <memory>

#include "common/text.h"

namespace kevra::sevenzip {

void put_number(std::string& out, std::uint64_t value) {
    // Find the smallest form: n extra bytes hold 8n bits, the first byte the
    // (7 - n) bits above them.
    for (int extra = 0; extra < 8; ++extra) {
        const int high_bits = 7 - extra;
        // Example: 300 fails the first test (at least 128) and passes the second (below 2^14),
        // giving 0x80 | (300 >> 8) = 0x81 and then the low byte 0x2C.
        if (value < (std::uint64_t{1} << (8 * extra + high_bits))) {
            const auto marker = static_cast<unsigned char>(0xFF00 >> extra);
            const auto high = static_cast<unsigned char>(value >> (8 * extra));
            out.push_back(static_cast<char>(marker | high));
            for (int i = 0; i < extra; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
            return;
        }
    }
    // Values of 2^56 and above take the all-ones marker and all eight bytes.
    out.push_back(static_cast<char>(0xFF));
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

namespace {
// FILETIME counts 100 ns ticks from 1601; this is the gap to the Unix epoch in seconds.
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
}

std::uint64_t to_filetime(std::int64_t seconds, std::int64_t nanoseconds) {
    // Example: (0, 0) gives 116444736000000000. Nanoseconds are cut to whole 100 ns ticks, so 123
    // ns becomes one tick.
    return static_cast<std::uint64_t>((seconds + kSecondsFrom1601To1970) * 10'000'000 + nanoseconds / 100);
}

std::pair<std::int64_t, std::int64_t> from_filetime(std::uint64_t filetime) {
    const auto ticks = static_cast<std::int64_t>(filetime / 10'000'000);
    // One tick comes back as 100 ns, so detail below 100 ns does not survive a round trip.
    return {ticks - kSecondsFrom1601To1970, static_cast<std::int64_t>(filetime % 10'000'000) * 100};
}

std::string utf16le_from_utf8(std::string_view text) {
    std::string out;
    auto unit = [&](char32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    for (char32_t cp : utf8_code_points(text)) {
        if (cp >= 0x10000) {
            // Above the BMP a code point becomes a surrogate pair. U+1F600 less 0x10000 is 0xF600,
            // which gives 0xD83D and 0xDE00.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

std::string utf8_from_utf16le(std::string_view bytes) {
    std::string out;
    // A trailing odd byte is ignored.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t unit =
            static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
        // A high surrogate combines only with a low one right after it. Otherwise it becomes
        // U+FFFD, and so does any stray low surrogate.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            const char16_t low = static_cast<char16_t>(static_cast<unsigned char>(bytes[i + 2]) |
                                                       static_cast<unsigned char>(bytes[i + 3]) << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        append_utf8(out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
    }
    return out;
}

Result<std::array<unsigned char, 32>> derive_aes_key(std::string_view password_utf8, std::string_view salt,
                                                     unsigned cycles_power) {
    // At most 2^24 rounds are accepted, which bounds the hashing work.
    if (cycles_power > 24)
        return Failure("7zAES key derivation with 2^" + std::to_string(cycles_power) + " rounds refused");
    const std::string password = utf16le_from_utf8(password_utf8);
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return Failure("start SHA-256");
    // Millions of rounds of a few dozen bytes each: hashed a buffer of many
    // rounds at a time, not a call per round. Only each round's counter
    // changes from one batch to the next.
    const std::string block = std::string(salt) + password;
    const std::size_t round_size = block.size() + 8;
    const std::uint64_t rounds = std::uint64_t{1} << cycles_power;
    // Batches hold about 256 KiB. Example: an empty salt and the password "abc" give 6 UTF-16
    // bytes, so rounds are 14 bytes and 18724 fit a batch. With 2^19 rounds that makes 29 batches,
    // the last holding 16 rounds.
    const std::size_t per_batch =
        static_cast<std::size_t>(std::min<std::uint64_t>(rounds, std::max<std::size_t>(1, (256 * 1024) / round_size)));
    std::string batch(per_batch * round_size, '\0');
    // The salt-and-password prefix of each slot is written once; later batches rewrite only the 8
    // counter bytes.
    for (std::size_t i = 0; i < per_batch; ++i) block.copy(batch.data() + i * round_size, block.size());
    for (std::uint64_t first = 0; first < rounds; first += per_batch) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(per_batch, rounds - first));
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t round = first + i;
            unsigned char* counter = reinterpret_cast<unsigned char*>(batch.data()) + i * round_size + block.size();
            for (int b = 0; b < 8; ++b) counter[b] = static_cast<unsigned char>(round >> (8 * b));
        }
        if (EVP_DigestUpdate(sha.get(), batch.data(), count * round_size) != 1) return Failure("SHA-256");
    }
    std::array<unsigned char, 32> key{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(sha.get(), key.data(), &length) != 1) return Failure("SHA-256");
    return key;
}

AesCbc::~AesCbc() {
    if (context_) EVP_CIPHER_CTX_free(context_);
}

Status AesCbc::start(const std::array<unsigned char, 32>& key, std::string_view iv, bool encrypt) {
    unsigned char full_iv[16] = {};
    // An IV shorter than 16 bytes is padded with zeros, and a longer one is cut to 16.
    std::copy_n(iv.begin(), std::min<std::size_t>(iv.size(), 16), full_iv);
    context_ = EVP_CIPHER_CTX_new();
    if (!context_ ||
        EVP_CipherInit_ex(context_, EVP_aes_256_cbc(), nullptr, key.data(), full_iv, encrypt ? 1 : 0) != 1) {
        return Failure("start AES-256-CBC");
    }
    // With padding off, no block is added or held back, so update() turns exactly the whole blocks
    // it is given into the same number of bytes in place.
    EVP_CIPHER_CTX_set_padding(context_, 0);
    return success();
}

Status AesCbc::update(std::string& data) {
    int produced = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(data.data());
    if (EVP_CipherUpdate(context_, bytes, &produced, bytes, static_cast<int>(data.size())) != 1) {
        return Failure("AES-256-CBC");
    }
    return success();
}

}  // namespace kevra::sevenzip
