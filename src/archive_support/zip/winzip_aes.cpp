/*
 * Implements WinZip AES encryption for zip entries with OpenSSL: start derives the AES key, the
 * HMAC-SHA1 key and a two-byte password verifier from the password and salt, then encrypt or
 * decrypt transform data in CTR fashion while feeding the ciphertext to the HMAC. A CTR position
 * and a partly used keystream block carry over between calls, so chunks of any size can follow one
 * another. start must come before encrypt, decrypt or finish, and finish ends the HMAC and gives
 * its first ten bytes.
 */
#include "archive_support/zip/winzip_aes.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <vector>

namespace kevra {
namespace {

// Reports the oldest queued OpenSSL error, cut to fit the 256-byte buffer, or "unknown error" when
// the queue holds none.
Failure openssl_failure(std::string_view what) {
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return Failure(std::string(what) + ": " + text);
}

// Only strengths 1 to 3 map to a cipher; any other gives nullptr, which start turns into a
// failure.
const EVP_CIPHER* ecb_for(unsigned strength) {
    switch (strength) {
        case 1: return EVP_aes_128_ecb();
        case 2: return EVP_aes_192_ecb();
        case 3: return EVP_aes_256_ecb();
        default: return nullptr;
    }
}

}  // namespace

// Either context may be missing when start failed partway or was never called, so each is freed
// only if it was created.
WinZipAes::~WinZipAes() {
    if (cipher_) EVP_CIPHER_CTX_free(cipher_);
    if (mac_) EVP_MAC_CTX_free(mac_);
}

// Strength 1 gives 8 bytes, 2 gives 12 and 3 gives 16; anything else gives 0, which no salt passed
// to start can match.
std::size_t WinZipAes::salt_size(unsigned strength) { return strength >= 1 && strength <= 3 ? 4 + 4 * strength : 0; }

Result<std::array<unsigned char, 16>> WinZipAes::random_salt() {
    std::array<unsigned char, 16> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return openssl_failure("random salt");
    return salt;
}

Result<std::string> WinZipAes::start(std::string_view password, std::string_view salt, unsigned strength) {
    const EVP_CIPHER* ecb = ecb_for(strength);
    if (!ecb || salt.size() != salt_size(strength)) return Failure("unknown WinZip AES strength");
    // PBKDF2 derives 2 * key_size + 2 bytes, for AES-256 32 + 32 + 2 = 66: the AES key first, the
    // HMAC key next, the verifier last. The buffer fits the largest case.
    const std::size_t key_size = 8 + 8 * strength;
    unsigned char keys[2 * 32 + 2];
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                               reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                               1000, static_cast<int>(2 * key_size + 2), keys) != 1) {
        return openssl_failure("derive zip encryption key");
    }
    // The counter blocks are encrypted with plain AES (ECB); WinZip's counter
    // is little-endian, which OpenSSL's CTR mode (big-endian) cannot express.
    cipher_ = EVP_CIPHER_CTX_new();
    if (!cipher_ || EVP_EncryptInit_ex(cipher_, ecb, nullptr, keys, nullptr) != 1) return openssl_failure("start AES");
    EVP_CIPHER_CTX_set_padding(cipher_, 0);

    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!hmac) return openssl_failure("fetch HMAC");
    mac_ = EVP_MAC_CTX_new(hmac);
    EVP_MAC_free(hmac);
    char digest_name[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    if (!mac_ || EVP_MAC_init(mac_, keys + key_size, key_size, params) != 1) return openssl_failure("start HMAC-SHA1");

    // The two verifier bytes are copied out before the buffer is wiped.
    std::string verifier(reinterpret_cast<const char*>(keys + 2 * key_size), 2);
    OPENSSL_cleanse(keys, sizeof keys);
    return verifier;
}

Status WinZipAes::apply_keystream(unsigned char* bytes, std::size_t size) {
    std::size_t at = 0;
    // Use up the keystream left from the previous call.
    while (at < size && keystream_used_ < 16) bytes[at++] ^= keystream_[keystream_used_++];
    // Without this return, a call served wholly from leftover keystream would still encrypt one
    // fresh counter block, moving the counter past a block it never used.
    if (at == size) return success();
    // Whole counter blocks for the rest, encrypted in one call.
    const std::size_t blocks = (size - at + 15) / 16;
    std::vector<unsigned char> counters(blocks * 16, 0), stream(blocks * 16);
    for (std::size_t i = 0; i < blocks; ++i) {
        // The counter is raised before use and fills the block's low eight bytes in little-endian
        // order; the high eight stay zero.
        const std::uint64_t value = ++counter_;
        for (int b = 0; b < 8; ++b) counters[i * 16 + static_cast<std::size_t>(b)] = static_cast<unsigned char>(value >> (8 * b));
    }
    int produced = 0;
    if (EVP_EncryptUpdate(cipher_, stream.data(), &produced, counters.data(), static_cast<int>(counters.size())) != 1) {
        return openssl_failure("AES");
    }
    std::size_t k = 0;
    for (; at < size; ++at, ++k) bytes[at] ^= stream[k];
    // For example, 20 bytes left over after the carry use two blocks, so k is 20 and 4 bytes of
    // the last block are spent; the next call starts at byte 4 of the saved copy. A value of 16
    // marks the block as used up.
    keystream_used_ = k % 16 == 0 ? 16 : k % 16;
    std::copy(stream.end() - 16, stream.end(), keystream_.begin());
    return success();
}

Status WinZipAes::encrypt(std::string& data) {
    auto* bytes = reinterpret_cast<unsigned char*>(data.data());
    if (auto applied = apply_keystream(bytes, data.size()); !applied) return applied;
    // The HMAC covers the ciphertext, so encrypt feeds it after transforming the data and decrypt
    // feeds it before.
    if (EVP_MAC_update(mac_, bytes, data.size()) != 1) return openssl_failure("HMAC-SHA1");
    return success();
}

Status WinZipAes::decrypt(char* data, std::size_t size) {
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    if (EVP_MAC_update(mac_, bytes, size) != 1) return openssl_failure("HMAC-SHA1");
    return apply_keystream(bytes, size);
}

Result<std::string> WinZipAes::finish() {
    unsigned char code[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (EVP_MAC_final(mac_, code, &length, sizeof code) != 1) return openssl_failure("HMAC-SHA1");
    // Only the first ten bytes of the SHA-1 HMAC are returned.
    return std::string(reinterpret_cast<const char*>(code), 10);
}

std::string winzip_aes_extra_field() {
    // ID 0x9901, 7 bytes: version 2 (AE-2), vendor "AE", strength 3 (AES-256), method 8.
    return std::string{'\x01', '\x99', 7, 0, 2, 0, 'A', 'E', 3, 8, 0};
}

}  // namespace kevra
