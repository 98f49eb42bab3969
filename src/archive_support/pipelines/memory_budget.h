// How much memory reading one archive may take. Archives are hostile input,
// and a few bytes can claim gigabytes (a dictionary, a window, a count of
// things to keep): a claim is honoured only when the archive's own size can
// justify it, so memory follows the input rather than what the input says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kevra {

class MemoryBudget {
public:
    /// Every archive may use a fixed allowance, and larger archives a
    /// multiple of their size on top of it. The allowance admits what the
    /// common tools' defaults ask of a reader: 7-Zip's largest preset uses
    /// a 64 MiB dictionary, and zstd decodes windows of 128 MiB without
    /// being told to allow more.
    static constexpr std::uint64_t kAllowance = 128u << 20;
    static constexpr std::uint64_t kPerArchiveByte = 16;

    explicit MemoryBudget(std::uint64_t archive_size);
    std::uint64_t limit() const { return limit_; }
    std::uint64_t archive_size() const { return archive_size_; }

    /// Nothing when `bytes` fits the budget; otherwise the message that
    /// refuses it, naming the claim ("a 1.0 GiB LZMA dictionary").
    std::optional<std::string> refusal(std::uint64_t bytes, std::string_view claim) const;

    /// How every refusal begins; whether a failure's message is one (not damage).
    static constexpr std::string_view kRefusalStart = "the archive asks for ";
    static bool is_refusal(std::string_view message) { return message.starts_with(kRefusalStart); }

private:
    std::uint64_t archive_size_;
    std::uint64_t limit_;
};

}  // namespace kevra
