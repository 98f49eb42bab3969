// The frame header reader is among zstd's "advanced" functions, which the
// shared library exports too.
#define ZSTD_STATIC_LINKING_ONLY
#include "archive_support/pipelines/zstd_limits.h"

#include <zstd_errors.h>

#include <algorithm>

#include "cli/progress.h"

namespace kevra {
namespace {

// The log2 of the largest window zstd may use: 2^31 bytes, or 2 GiB.
constexpr int kLargestWindowLog = 31;

}  // namespace

void ZstdWindowGuard::limit(ZSTD_DCtx* context) {
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, kLargestWindowLog);
}

std::optional<std::string> ZstdWindowGuard::frame_starts(std::string_view next) {
    // Cleared for each frame. A skippable frame, or one whose header cannot be read from `next`,
    // leaves window_ at 0, and produced() then never refuses it.
    window_ = 0;
    frame_output_ = 0;
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, next.data(), next.size()) != 0 || header.frameType != ZSTD_frame) {
        return std::nullopt;
    }
    window_ = header.windowSize;
    // With the content size known, the decoder needs no more than the content.
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
        // Example: a 128 MiB window over 10 KiB of content is judged as 10 KiB.
        window_ = std::min<std::uint64_t>(window_, header.frameContentSize);
        return budget_.refusal(window_, "a zstd window");
    }
    return std::nullopt;
}

std::optional<std::string> ZstdWindowGuard::produced(std::uint64_t bytes) {
    frame_output_ += bytes;
    // Refused only when both the window and the frame's output pass the limit. With a 2 GiB window
    // and, say, a 64 MiB limit, the first 64 MiB of output pass and the next piece is refused.
    if (window_ <= budget_.limit() || frame_output_ <= budget_.limit()) return std::nullopt;
    return std::string(MemoryBudget::kRefusalStart) + "a zstd window of " + readable_size(window_) + " and fills more of it than an archive of " +
           readable_size(budget_.archive_size()) + " may use (" + readable_size(budget_.limit()) + ")";
}

std::string zstd_decoding_failure(std::size_t code) {
    if (ZSTD_getErrorCode(code) == ZSTD_error_frameParameter_windowTooLarge) {
        return "the zstd data needs a window larger than 2 GiB";
    }
    return std::string("damaged zstd data: ") + ZSTD_getErrorName(code);
}

}  // namespace kevra
