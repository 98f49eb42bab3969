// One raw deflate stream produced on every core: the input is cut into
// blocks, each compressed on its own, primed with the previous block's last
// 32 KiB and ended with a sync flush (the last with a final block), so that
// joined in order they form a single stream any inflater reads. The same
// bytes as a gzip or zip reader expects, at nearly the speed of all cores.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "archive_support/pipelines/ordered_pool.h"

namespace kevra {

struct DeflateTotals {
    std::uint32_t crc32 = 0;   ///< of the uncompressed input
    std::uint64_t input = 0;   ///< uncompressed bytes
    std::uint64_t output = 0;  ///< compressed bytes delivered
};

class ParallelDeflateStream {
public:
    using Output = std::function<Status(std::string&&)>;

    /// `level` as zlib's 0-9; compressed bytes reach `output` in order, on
    /// the thread that calls write() and finish().
    ParallelDeflateStream(OrderedPool& pool, int level, Output output);

    Status write(std::string_view data);
    /// Submits the final block. Everything is delivered once the pool has
    /// delivered the jobs submitted so far.
    Status finish();
    /// Filled in as blocks are delivered; complete after the last one.
    std::shared_ptr<const DeflateTotals> totals() const { return totals_; }

    static constexpr std::size_t kBlockSize = 256 * 1024;

private:
    Status submit_block(bool last);

    OrderedPool& pool_;
    int level_;
    std::shared_ptr<Output> output_;
    std::shared_ptr<DeflateTotals> totals_;
    std::shared_ptr<const std::string> previous_;
    std::string current_;
};

/// Compresses one block as above; exposed for tests.
std::string deflate_block(int level, std::string_view dictionary, std::string_view input, bool last);

}  // namespace kevra
