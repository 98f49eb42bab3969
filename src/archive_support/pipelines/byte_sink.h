// Where archive bytes go: a file, or a compressor in front of one.
#pragma once

#include <string_view>

#include "common/failure.h"

namespace kevra {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    /// Appends `data`; a failure names the system or library error.
    virtual Status write(std::string_view data) = 0;
};

}  // namespace kevra
