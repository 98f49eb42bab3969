// What a zstd decoding failure means, in words a user can act on.
#pragma once

#include <zstd.h>
#include <zstd_errors.h>

#include <string>

namespace kevra {

/// The largest zstd window accepted: 2 GiB, what "zstd --long=31" writes.
inline constexpr int kZstdMaxWindowLog = 31;

/// The cause for a failed ZSTD_decompressStream result.
inline std::string zstd_decoding_failure(std::size_t code) {
    if (ZSTD_getErrorCode(code) == ZSTD_error_frameParameter_windowTooLarge) {
        return "the zstd data needs a window larger than 2 GiB";
    }
    return std::string("damaged zstd data: ") + ZSTD_getErrorName(code);
}

}  // namespace kevra
