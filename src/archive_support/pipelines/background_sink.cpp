#include "archive_support/pipelines/background_sink.h"

namespace kevra {

BackgroundSink::BackgroundSink(ByteSink& inner, std::size_t max_queued, std::size_t direct_from)
    : inner_(inner), max_queued_(max_queued), direct_from_(direct_from), thread_([this] { run(); }) {}

BackgroundSink::~BackgroundSink() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// Large pieces (the contents of big files) gain nothing from the hand-off
// but would be copied once more: once what is queued has gone out, they go
// straight to the inner sink, which is then idle.
Status BackgroundSink::write(std::string_view data) {
    if (data.size() >= direct_from_) {
        if (auto drained = finish(); !drained) return drained;
        return inner_.write(data);
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !failure_ || queued_ < max_queued_ || queue_.empty(); });
    if (!failure_) return failure_;
    const bool was_idle = queue_.empty();
    queue_.emplace_back(data);
    queued_ += data.size();
    if (was_idle) changed_.notify_all();
    return success();
}

Status BackgroundSink::finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !failure_ || (queue_.empty() && !busy_); });
    return failure_;
}

void BackgroundSink::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        std::string piece = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        Status written = inner_.write(piece);
        lock.lock();
        busy_ = false;
        queued_ -= piece.size();
        if (!written && failure_) failure_ = std::move(written);
        changed_.notify_all();
    }
}

}  // namespace kevra
