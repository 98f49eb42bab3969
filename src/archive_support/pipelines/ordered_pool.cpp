/*
 * Runs jobs on worker threads and delivers their results on the caller's thread in submission
 * order. Every job stays in in_order_ until it is delivered and in pending_ until a worker takes
 * it, all under one mutex. Workers signal job_done_, and submit, submit_ready and finish pop
 * finished jobs off the head of in_order_. The first delivery failure is kept in failure_ and is
 * returned from then on, with later deliveries skipped.
 */
#include "archive_support/pipelines/ordered_pool.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "common/cores.h"

namespace kevra {

namespace {

// A quarter of the physical memory, or nothing when the system does not say.
std::optional<std::uint64_t> workers_budget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    // Dividing the pages first keeps the product from overflowing: 4,194,304 pages of 4 KiB (16
    // GiB) give 4 GiB.
    return static_cast<std::uint64_t>(pages) / 4 * static_cast<std::uint64_t>(page_size);
}

}  // namespace

unsigned workers_within(std::uint64_t memory_per_worker) {
    const auto budget = workers_budget();
    if (!budget || memory_per_worker == 0) return available_cores();
    // A 4 GiB budget with 1 GiB per worker fits 4 workers, then capped by the core count; 5 GiB
    // per worker still gets 1.
    const std::uint64_t fit = std::max<std::uint64_t>(1, *budget / memory_per_worker);
    return static_cast<unsigned>(std::min<std::uint64_t>(available_cores(), fit));
}

bool one_worker_fits(std::uint64_t memory_per_worker) {
    const auto budget = workers_budget();
    // Memory the system does not report counts as fitting.
    return !budget || *budget >= memory_per_worker;
}

OrderedPool::OrderedPool(unsigned workers, std::size_t max_in_flight)
    : max_in_flight_(std::max<std::size_t>(max_in_flight, 1)) {
    if (workers == 0) workers = available_cores();
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run_worker(); });
}

OrderedPool::~OrderedPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        pending_.clear();  // nobody will take these results
    }
    work_ready_.notify_all();
    // A worker holding a job finishes it before it finds the emptied queue and returns.
    for (auto& thread : threads_) thread.join();
}

void OrderedPool::run_worker() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            // A worker leaves only when nothing is pending; by the time stopping_ is set, the
            // destructor has already emptied the queue.
            if (pending_.empty()) return;
            job = std::move(pending_.front());
            pending_.pop_front();
        }
        // The work runs outside the lock, so the workers compute concurrently.
        std::string result = job->work();
        {
            std::lock_guard lock(mutex_);
            job->result = std::move(result);
            job->done = true;
        }
        job_done_.notify_all();
    }
}

Status OrderedPool::deliver_front(bool wait) {
    std::shared_ptr<Job> job;
    {
        std::unique_lock lock(mutex_);
        if (in_order_.empty()) return success();
        if (!in_order_.front()->done) {
            if (!wait) return success();
            job_done_.wait(lock, [&] { return in_order_.front()->done; });
        }
        job = std::move(in_order_.front());
        in_order_.pop_front();
    }
    // After a failure the job is dropped without delivery, and the same failure is returned.
    if (!failure_) return failure_;
    // Delivery runs outside the lock, on the caller's thread, one job at a time.
    failure_ = job->deliver(std::move(job->result));
    return failure_;
}

Status OrderedPool::submit(Work work, Deliver deliver) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    job->deliver = std::move(deliver);
    {
        std::lock_guard lock(mutex_);
        in_order_.push_back(job);
        pending_.push_back(job);
    }
    work_ready_.notify_one();
    // Hand over whatever is finished at the head, then wait while too much is in flight.
    for (;;) {
        bool ready_at_front;
        std::size_t in_flight;
        {
            std::lock_guard lock(mutex_);
            ready_at_front = !in_order_.empty() && in_order_.front()->done;
            in_flight = in_order_.size();
        }
        // With a limit of 4, the fifth submit finds 5 jobs in flight and waits for the head job to
        // be delivered before it returns.
        if (!ready_at_front && in_flight <= max_in_flight_) break;
        if (auto delivered = deliver_front(true); !delivered) return delivered;
    }
    return failure_;
}

Status OrderedPool::submit_ready(std::string bytes, Deliver deliver) {
    auto job = std::make_shared<Job>();
    job->deliver = std::move(deliver);
    job->result = std::move(bytes);
    // The job never enters pending_, so no worker takes it; it waits only for the jobs ahead of
    // it.
    job->done = true;
    {
        std::lock_guard lock(mutex_);
        in_order_.push_back(job);
    }
    // Nothing to compute: deliver at once when everything before it is out.
    for (;;) {
        bool ready_at_front;
        {
            std::lock_guard lock(mutex_);
            ready_at_front = !in_order_.empty() && in_order_.front()->done;
        }
        if (!ready_at_front) break;
        // This does not wait: an unfinished head job leaves this job queued for a later call.
        if (auto delivered = deliver_front(false); !delivered) return delivered;
    }
    return failure_;
}

Status OrderedPool::finish() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (in_order_.empty()) break;
        }
        if (auto delivered = deliver_front(true); !delivered) {
            // Drop the rest; the workers finish what they hold.
            std::lock_guard lock(mutex_);
            pending_.clear();
            in_order_.clear();
            return delivered;
        }
    }
    return failure_;
}

}  // namespace kevra
