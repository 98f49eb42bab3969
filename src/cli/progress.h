// One self-erasing line on standard error that tells how a long step goes:
// drawn only when standard error is a terminal and the step has run for
// about a second, so scripts and logs keep exactly the lines they had.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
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
    /// A wait with nothing to count: the line tells how long it has lasted.
    struct Waiting {};
    ProgressLine(std::string what, Waiting);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    /// The totals, once they are known; may be called from another thread.
    void set_totals(std::uint64_t bytes, std::uint64_t files);

    /// `bytes` more handled, and `items` more (files, entries) finished.
    void advance(std::uint64_t bytes, std::uint64_t items = 0);
    /// Erases the line, if one was drawn.
    void finish();

    /// Keeps the line drawn, and its speed and time current, while the
    /// thread that owns it waits on others (compressors still at work,
    /// a header packed at the end) and reports nothing: a step may stay
    /// quiet for a minute, but it must not look stopped.
    void keep_drawing();

    /// Whether lines are drawn at all: standard error is a terminal.
    static bool on_terminal();

    /// Advances the line drawn now, if any: for code deep inside a step that
    /// does not own the line (an archive writer reading its files).
    static void report(std::uint64_t bytes, std::uint64_t items = 0);
    /// Erases the line drawn now, if any, so that a message can take its
    /// place; it comes back with the next advance.
    static void clear_for_message();

private:
    void draw_locked();
    void erase();
    void draw_if_due(std::chrono::steady_clock::time_point now);

    ProgressLine* outer_ = nullptr;

    std::string what_;
    // Totals: 0 while unknown (a step of nothing draws no line anyway).
    std::atomic<std::uint64_t> total_{0}, total_items_{0};
    std::atomic<std::uint64_t> bytes_{0}, items_{0};
    bool counting_items_ = false;
    bool waiting_ = false;
    std::atomic<bool> active_;
    // Drawing state: changed only under terminal_mutex().
    bool drawn_ = false;
    bool ever_drawn_ = false;
    std::chrono::steady_clock::time_point started_, last_drawn_;
    // keep_drawing's thread, and how it is told to stop.
    std::thread ticker_;
    std::mutex ticker_mutex_;
    std::condition_variable ticker_wake_;
    bool ticker_stop_ = false;
};

/// "1.5 MiB", "812 bytes": a size as people read it.
std::string readable_size(std::uint64_t bytes);

}  // namespace kevra
