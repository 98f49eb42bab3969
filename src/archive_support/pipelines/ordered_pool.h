// Work done on every core, results used in order: the caller submits jobs;
// their results are delivered on the caller's thread in submission order.
// At most a fixed number of jobs are in flight, so memory stays bounded
// whatever the input size.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/failure.h"

namespace kevra {

class OrderedPool {
public:
    using Work = std::function<std::string()>;
    using Deliver = std::function<Status(std::string&&)>;

    /// `workers` threads (0: one per available core); `max_in_flight` jobs at most.
    OrderedPool(unsigned workers, std::size_t max_in_flight);
    ~OrderedPool();
    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    /// Queues `work`; `deliver` later receives its result. May deliver
    /// earlier results first; returns the first delivery failure.
    Status submit(Work work, Deliver deliver);
    /// Queues bytes that need no work, delivered in their turn.
    Status submit_ready(std::string bytes, Deliver deliver);
    /// Waits for every job and delivers what is left.
    Status finish();

    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

private:
    struct Job {
        Work work;
        Deliver deliver;
        std::string result;
        bool done = false;
    };
    void run_worker();
    Status deliver_front(bool wait);

    std::vector<std::thread> threads_;
    std::size_t max_in_flight_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<std::shared_ptr<Job>> in_order_;  // every job not yet delivered
    std::deque<std::shared_ptr<Job>> pending_;   // jobs no worker has taken yet
    bool stopping_ = false;
    Status failure_ = success();
};

/// Workers for jobs that each need `memory_per_worker` bytes: one per
/// processor, but together within a quarter of the physical memory (at
/// least one), so that many cores never exhaust a small machine.
unsigned workers_within(std::uint64_t memory_per_worker);

/// Whether one such job fits that quarter of the physical memory: where it
/// does not, a way that needs less memory is the better choice.
bool one_worker_fits(std::uint64_t memory_per_worker);

}  // namespace kevra
