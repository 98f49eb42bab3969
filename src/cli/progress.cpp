#include "cli/progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/console.h"
#include "common/decimal.h"
#include "common/interruption.h"

namespace kevra {
namespace {

// A step shorter than this passes without a line: most are, and a line that
// flashes up and vanishes is noise. Three quarters of a second, so that with
// a redraw's wait a step over a second has spoken within it.
// KEVRA_PROGRESS_AFTER changes it (whole seconds) or turns the lines off
// ("off").
constexpr std::chrono::milliseconds kQuietStart(750);

std::optional<std::chrono::milliseconds> quiet_start() {
    using std::chrono::milliseconds;
    static const std::optional<milliseconds> chosen = []() -> std::optional<milliseconds> {
        const char* setting = std::getenv("KEVRA_PROGRESS_AFTER");
        if (setting == nullptr || *setting == '\0') return kQuietStart;
        if (std::string_view(setting) == "off") return std::nullopt;
        const auto seconds = parse_decimal<std::uint32_t>(setting);
        return seconds ? milliseconds(std::uint64_t{*seconds} * 1000) : kQuietStart;
    }();
    return chosen;
}
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

// The innermost line of the step that runs now; lines nest like the steps.
// Per thread: a line belongs to the thread that drew it, and reports from
// helper threads never race with its drawing.
thread_local ProgressLine* current_line = nullptr;

}  // namespace

std::string readable_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
    return text;
}

bool ProgressLine::on_terminal() { return output_mode() == OutputMode::Normal && ::isatty(2) == 1; }

ProgressLine::ProgressLine(std::string what, std::optional<std::uint64_t> total)
    : what_(std::move(what)),
      total_(total.value_or(0)),
      active_(on_terminal() && quiet_start()),
      started_(std::chrono::steady_clock::now()) {
    outer_ = current_line;
    current_line = this;
}

ProgressLine::ProgressLine(std::string what, std::optional<std::uint64_t> total, Files files)
    : ProgressLine(std::move(what), total) {
    counting_items_ = true;
    total_items_ = files.total.value_or(0);
}

ProgressLine::ProgressLine(std::string what, Waiting) : ProgressLine(std::move(what), std::nullopt) { waiting_ = true; }

void ProgressLine::set_totals(std::uint64_t bytes, std::uint64_t files) {
    total_ = bytes;
    total_items_ = files;
}

ProgressLine::~ProgressLine() {
    finish();
    if (current_line == this) current_line = outer_;
}

void ProgressLine::report(std::uint64_t bytes, std::uint64_t items) {
    if (current_line) current_line->advance(bytes, items);
}

void ProgressLine::clear_for_message() {
    if (current_line) current_line->erase();
}

void ProgressLine::advance(std::uint64_t bytes, std::uint64_t items) {
    bytes_ += bytes;
    items_ += items;
    if (!active_) return;
    const auto now = std::chrono::steady_clock::now();
    // Most reports come between redraws: only the clock is looked at.
    if (now - started_ < *quiet_start()) return;
    draw_if_due(now);
}

void ProgressLine::draw_if_due(std::chrono::steady_clock::time_point now) {
    std::lock_guard screen(terminal_mutex());
    if (now - last_drawn_ < kRedrawEvery) return;
    last_drawn_ = now;
    draw_locked();
}

void ProgressLine::keep_drawing() {
    if (!active_ || ticker_.joinable()) return;
    ticker_ = std::thread([this] {
        std::unique_lock lock(ticker_mutex_);
        while (!ticker_wake_.wait_for(lock, kRedrawEvery, [this] { return ticker_stop_; })) {
            const auto now = std::chrono::steady_clock::now();
            if (now - started_ >= *quiet_start()) draw_if_due(now);
        }
    });
}

void ProgressLine::draw_locked() {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::string line = "\r\x1b[K" + what_ + ": ";
    const std::uint64_t total = total_, total_items = total_items_, bytes = bytes_, items = items_;
    if (waiting_) {
        line += std::to_string(static_cast<std::uint64_t>(seconds)) + " s";
    } else {
        if (counting_items_) {
            line += std::to_string(items);
            if (total_items > 0) line += " of " + std::to_string(total_items);
            line += (total_items > 0 ? total_items : items) == 1 ? " file, " : " files, ";
        }
        line += readable_size(bytes);
        if (total > 0) {
            line += " of " + readable_size(total) + " (" +
                    std::to_string(std::min<std::uint64_t>(100, bytes * 100 / total)) + "%)";
        }
        if (seconds > 0) {
            line += ", " + readable_size(static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds)) + "/s";
        }
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    drawn_ = ever_drawn_ = true;
    interruption::set_progress_drawn(true);
}

void ProgressLine::erase() {
    std::lock_guard screen(terminal_mutex());
    if (!drawn_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
    interruption::set_progress_drawn(false);
}

void ProgressLine::finish() {
    if (ticker_.joinable()) {
        {
            std::lock_guard lock(ticker_mutex_);
            ticker_stop_ = true;
        }
        ticker_wake_.notify_all();
        ticker_.join();
    }
    // A step that ran long enough shows its line, as it ends, at least once,
    // whatever the moments its reports came at: a fast step's come from its
    // threads and may all have come before it was due, or before its totals
    // were known.
    if (active_ && std::chrono::steady_clock::now() - started_ >= *quiet_start()) {
        std::lock_guard screen(terminal_mutex());
        draw_locked();
    }
    erase();
    active_ = false;
}

}  // namespace kevra
