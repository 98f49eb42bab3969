// A sink that does its work on a thread of its own: writes are queued (a
// bounded amount) and handed on to another sink there, so that whoever
// writes (reading files, building headers) never waits while the other
// sink compresses, and the two overlap on separate cores.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "archive_support/pipelines/byte_sink.h"

namespace kevra {

class BackgroundSink : public ByteSink {
public:
    /// Hands writes on to `inner`, at most `max_queued` bytes behind; a write
    /// of `direct_from` bytes or more waits for the queue to drain and goes
    /// to `inner` on the caller's thread.
    explicit BackgroundSink(ByteSink& inner, std::size_t max_queued = 8 << 20, std::size_t direct_from = 512 << 10);
    /// Stops the thread; what is still queued is dropped.
    ~BackgroundSink() override;
    BackgroundSink(const BackgroundSink&) = delete;
    BackgroundSink& operator=(const BackgroundSink&) = delete;

    /// Queues a copy of `data` (or writes it, see above); fails with the
    /// inner sink's first failure.
    Status write(std::string_view data) override;
    /// Waits until everything queued has reached the inner sink.
    Status finish();

private:
    void run();

    ByteSink& inner_;
    std::size_t max_queued_;
    std::size_t direct_from_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::size_t queued_ = 0;
    bool busy_ = false;  // the thread is writing a piece it took
    bool stopping_ = false;
    Status failure_ = success();
    std::thread thread_;
};

}  // namespace kevra
