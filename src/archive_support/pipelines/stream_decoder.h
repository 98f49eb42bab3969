// Decodes a gzip or zstd file a piece at a time, into buffers the caller
// hands it: every gzip member or zstd frame in turn, zstd within the
// archive's memory budget.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "archive_support/pipelines/memory_budget.h"
#include "archive_support/pipelines/stream_compression.h"
#include "archive_support/pipelines/zstd_limits.h"
#include "common/failure.h"

namespace kevra {

class StreamDecoder {
public:
    /// Reads from `fd`, which stays the caller's; `archive_size` sets the
    /// memory budget.
    StreamDecoder(int fd, std::uint64_t archive_size, StreamCompression compression);
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    /// Decodes up to `size` bytes into `out`: how many, less than `size`
    /// only where the stream ends, 0 once it has ended. Failure: the
    /// decoder's or the system's words (then again on every later call).
    Result<std::size_t> fill(char* out, std::size_t size);

private:
    enum class Input { Read, Ended, Failed };
    Input read_input(std::size_t size);
    Result<std::size_t> fill_gzip(char* out, std::size_t size);
    Result<std::size_t> fill_zstd(char* out, std::size_t size);
    Failure fail(std::string reason);

    int fd_;
    StreamCompression compression_;
    std::string input_;
    bool input_ended_ = false;
    bool ended_ = false;
    std::optional<std::string> failure_;
    // gzip
    z_stream gzip_{};
    bool gzip_started_ = false;
    bool in_member_ = false, any_member_ = false;
    // zstd
    MemoryBudget budget_;
    ZstdWindowGuard guard_{budget_};
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> zstd_{nullptr, ZSTD_freeDCtx};
    ZSTD_inBuffer zstd_in_{nullptr, 0, 0};
    std::size_t pending_ = 0;  // nonzero while a frame is unfinished
    bool any_input_ = false;
};

}  // namespace kevra
