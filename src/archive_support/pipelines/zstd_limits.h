// What zstd data from an archive may ask of the decoder, and what its
// failures mean, in words a user can act on.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive_support/pipelines/memory_budget.h"

namespace kevra {

/// Holds the frames of one zstd stream to the archive's memory budget. A
/// frame's window is memory the decoder fills as it writes output, so a
/// window larger than the budget is granted only while the frame's output
/// stays within it: a small archive made with "zstd --long=31" still
/// unpacks, while a few KB that claim 2 GiB and fill them are stopped.
class ZstdWindowGuard {
public:
    explicit ZstdWindowGuard(const MemoryBudget& budget) : budget_(budget) {}

    /// Sets the largest window zstd itself accepts: 2 GiB, what
    /// "zstd --long=31" writes.
    static void limit(ZSTD_DCtx* context);

    /// Called where a frame starts (`next` holds its first bytes): the
    /// refusal of a window that is known to be needed whole, else nothing.
    std::optional<std::string> frame_starts(std::string_view next);
    /// Called with each piece of the frame's output: the refusal once the
    /// window in use passes the budget, else nothing.
    std::optional<std::string> produced(std::uint64_t bytes);

private:
    const MemoryBudget& budget_;
    std::uint64_t window_ = 0;      // the current frame's, once its header was read
    std::uint64_t frame_output_ = 0;
};

/// The cause for a failed ZSTD_decompressStream result.
std::string zstd_decoding_failure(std::size_t code);

}  // namespace kevra
