// One self-erasing line on standard error that tells how a long step goes:
// drawn only when standard error is a terminal and the step has run for
// about a second, so scripts and logs keep exactly the lines they had.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kevra {

class ProgressLine {
public:
    /// `what` names the step ("hashing", "archiving"); `total` is the number
    /// of bytes it will have handled at the end, when known. A step that
    /// handles files counts them too, out of `total_files` when known.
    explicit ProgressLine(std::string what, std::optional<std::uint64_t> total = std::nullopt);
    struct Files {
        std::optional<std::uint64_t> total;
    };
    ProgressLine(std::string what, std::optional<std::uint64_t> total, Files files);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    /// The totals, once they are known; may be called from another thread.
    void set_totals(std::uint64_t bytes, std::uint64_t files);

    /// `bytes` more handled, and `items` more (files, entries) finished.
    void advance(std::uint64_t bytes, std::uint64_t items = 0);
    /// Erases the line, if one was drawn.
    void finish();

    /// Whether lines are drawn at all: standard error is a terminal.
    static bool on_terminal();

    /// Advances the line drawn now, if any: for code deep inside a step that
    /// does not own the line (an archive writer reading its files).
    static void report(std::uint64_t bytes, std::uint64_t items = 0);
    /// Erases the line drawn now, if any, so that a message can take its
    /// place; it comes back with the next advance.
    static void clear_for_message();

private:
    void draw();
    void erase();

    ProgressLine* outer_ = nullptr;

    std::string what_;
    // Totals: 0 while unknown (a step of nothing draws no line anyway).
    std::atomic<std::uint64_t> total_{0}, total_items_{0};
    std::uint64_t bytes_ = 0, items_ = 0;
    bool counting_items_ = false;
    bool active_;
    bool drawn_ = false;
    bool ever_drawn_ = false;
    std::chrono::steady_clock::time_point started_, last_drawn_;
};

/// "1.5 MiB", "812 bytes": a size as people read it.
std::string readable_size(std::uint64_t bytes);

}  // namespace kevra
