// Extracting archives in-process, in a sandbox, with what was printed kept.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "archive_support/archive_extraction.h"
#include "support/core_count.h"
#include "support/sandbox.h"

namespace kevra::testing {

// Parameterised by the cores the test may use: every test runs twice.
class ExtractionTest : public ::testing::TestWithParam<CoreCount> {
protected:
    // Extracts in-process and gives what was printed (or the failure).
    std::string extract(const fs::path& archive, const fs::path& destination,
                        std::optional<std::string> password = std::nullopt, Result<ExtractedArchive>* out = nullptr) {
        ::testing::internal::CaptureStdout();
        auto result = extract_archive_to(archive, destination, password);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        if (out) *out = std::move(result);
        return printed;
    }
    CoreLimit cores_{GetParam()};
    Sandbox sandbox_;
};

}  // namespace kevra::testing
