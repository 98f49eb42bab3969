// WinZip AES encryption of a zip entry (AE-2, AES-256): PBKDF2-HMAC-SHA1
// key derivation, AES in WinZip's little-endian counter mode, and an
// HMAC-SHA1 authentication code over the encrypted data. All primitives
// come from OpenSSL's libcrypto.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace kevra {

class WinZipAesEncryptor {
public:
    WinZipAesEncryptor() = default;
    ~WinZipAesEncryptor();
    WinZipAesEncryptor(const WinZipAesEncryptor&) = delete;
    WinZipAesEncryptor& operator=(const WinZipAesEncryptor&) = delete;

    /// Derives the keys from `password` and `salt` (16 random bytes); gives
    /// the entry's first 18 bytes: the salt and the password verifier.
    Result<std::string> start(std::string_view password, const std::array<unsigned char, 16>& salt);
    /// Encrypts `data` in place and feeds it to the authentication code.
    Status encrypt(std::string& data);
    /// The 10-byte authentication code that ends the entry.
    Result<std::string> finish();

    /// 16 random bytes from the system's generator.
    static Result<std::array<unsigned char, 16>> random_salt();

private:
    EVP_CIPHER_CTX* cipher_ = nullptr;
    EVP_MAC_CTX* mac_ = nullptr;
    std::uint64_t counter_ = 0;
    std::array<unsigned char, 16> keystream_{};
    std::size_t keystream_used_ = 16;
};

/// The 11 bytes of the AES extra field (ID 0x9901, AE-2, "AE", 256-bit, deflate).
std::string winzip_aes_extra_field();

}  // namespace kevra
