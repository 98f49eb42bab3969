#include "cli/progress.h"

#include <unistd.h>

#include <cstdio>

namespace kevra {
namespace {

constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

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

bool ProgressLine::on_terminal() { return ::isatty(2) == 1; }

ProgressLine::ProgressLine(std::string what, std::optional<std::uint64_t> total)
    : what_(std::move(what)), total_(total), active_(on_terminal()), started_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::advance(std::uint64_t bytes, std::uint64_t items) {
    bytes_ += bytes;
    items_ += items;
    counting_items_ = counting_items_ || items > 0;
    if (!active_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - started_ < kQuietStart || (drawn_ && now - last_drawn_ < kRedrawEvery)) return;
    last_drawn_ = now;
    draw();
}

void ProgressLine::draw() {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::string line = "\r\x1b[K" + what_ + ": ";
    if (counting_items_) line += std::to_string(items_) + (items_ == 1 ? " file, " : " files, ");
    line += readable_size(bytes_);
    if (total_ && *total_ > 0) {
        line += " of " + readable_size(*total_) + " (" + std::to_string(std::min<std::uint64_t>(100, bytes_ * 100 / *total_)) + "%)";
    }
    if (seconds > 0) line += ", " + readable_size(static_cast<std::uint64_t>(static_cast<double>(bytes_) / seconds)) + "/s";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressLine::finish() {
    if (!drawn_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
    active_ = false;
}

}  // namespace kevra
