// WinZip AES encryption of a zip entry (AE-1 and AE-2): PBKDF2-HMAC-SHA1 key
// derivation, AES in WinZip's little-endian counter mode, and an HMAC-SHA1
// authentication code over the encrypted data. All primitives come from
// OpenSSL's libcrypto. Writing uses AES-256; reading takes any strength.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace kevra {

class WinZipAes {
public:
    WinZipAes() = default;
    ~WinZipAes();
    WinZipAes(const WinZipAes&) = delete;
    WinZipAes& operator=(const WinZipAes&) = delete;

    /// Salt bytes for a strength (1: AES-128, 2: AES-192, 3: AES-256); 0 for others.
    static std::size_t salt_size(unsigned strength);

    /// Derives the keys from `password` and `salt`; gives the two-byte
    /// password verifier that follows the salt in the entry.
    Result<std::string> start(std::string_view password, std::string_view salt, unsigned strength);
    /// Encrypts `data` in place and feeds it to the authentication code.
    Status encrypt(std::string& data);
    /// Feeds `data` to the authentication code and decrypts it in place.
    Status decrypt(char* data, std::size_t size);
    /// The 10-byte authentication code of everything encrypted or decrypted.
    Result<std::string> finish();

    /// 16 random bytes from the system's generator.
    static Result<std::array<unsigned char, 16>> random_salt();

private:
    Status apply_keystream(unsigned char* bytes, std::size_t size);

    EVP_CIPHER_CTX* cipher_ = nullptr;
    EVP_MAC_CTX* mac_ = nullptr;
    std::uint64_t counter_ = 0;
    std::array<unsigned char, 16> keystream_{};
    std::size_t keystream_used_ = 16;
};

/// The 11 bytes of the AES extra field (ID 0x9901, AE-2, "AE", 256-bit, deflate).
std::string winzip_aes_extra_field();

}  // namespace kevra
