#include "common/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kevra {

unsigned available_cores() {
    // The count of online processors would be wrong under a CPU set: two
    // threads on one allowed core only take turns.
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace kevra
