// How many cores this process may run on.
#pragma once

namespace kevra {

/// The cores this process may use (its affinity, as `taskset` or a
/// container's CPU set leaves it), at least 1. Work is spread over this many
/// threads; with one, pipelines run without hand-offs between threads.
unsigned available_cores();

}  // namespace kevra
