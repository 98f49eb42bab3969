// Runs a test on every core the process may use, and again on one: with one
// core the archive pipelines work without threads of their own, and must
// give the same files and the same failures.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <ostream>
#include <string>

namespace kevra::testing {

enum class CoreCount { All, One };

inline void PrintTo(CoreCount count, std::ostream* out) { *out << (count == CoreCount::All ? "all cores" : "one core"); }

inline auto every_core_count() { return ::testing::Values(CoreCount::All, CoreCount::One); }

inline std::string core_count_name(const ::testing::TestParamInfo<CoreCount>& info) {
    return info.param == CoreCount::All ? "AllCores" : "OneCore";
}

// Holds the process to the first of its cores while it lives.
class CoreLimit {
public:
    explicit CoreLimit(CoreCount count) {
        if (count == CoreCount::All || ::sched_getaffinity(0, sizeof previous_, &previous_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &previous_)) continue;
            CPU_SET(cpu, &one);
            break;
        }
        limited_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
        EXPECT_TRUE(limited_) << "cannot hold the test to one core";
    }
    ~CoreLimit() {
        if (limited_) ::sched_setaffinity(0, sizeof previous_, &previous_);
    }
    CoreLimit(const CoreLimit&) = delete;
    CoreLimit& operator=(const CoreLimit&) = delete;

private:
    cpu_set_t previous_{};
    bool limited_ = false;
};

}  // namespace kevra::testing
