/*
 * Sets one archive's memory limit from its size and words the refusal of any claim above that
 * limit.
 */
#include "archive_support/pipelines/memory_budget.h"

#include <limits>

#include "cli/progress.h"

namespace kevra {

MemoryBudget::MemoryBudget(std::uint64_t archive_size) : archive_size_(archive_size) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // A 1 GiB archive may use 128 MiB plus 16 GiB; a size so large that this would overflow gets
    // no limit.
    limit_ = archive_size > (kMax - kAllowance) / kPerArchiveByte ? kMax : kAllowance + kPerArchiveByte * archive_size;
}

std::optional<std::string> MemoryBudget::refusal(std::uint64_t bytes, std::string_view claim) const {
    if (bytes <= limit_) return std::nullopt;
    return std::string(kRefusalStart) + std::string(claim) + " (" + readable_size(bytes) + "); an archive of " +
           readable_size(archive_size_) + " may use at most " + readable_size(limit_);
}

}  // namespace kevra
