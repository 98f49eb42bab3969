// The wall clock, read the one way the program reads it.
#pragma once

#include <chrono>
#include <cstdint>

namespace kevra {

/// The current UNIX time in whole seconds; 0 when the clock reads earlier than 1970.
inline std::uint64_t unix_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace kevra
