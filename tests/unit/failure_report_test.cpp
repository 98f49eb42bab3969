#include "cli/failure_report.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kevra {
namespace {

TEST(FailureReport, MessageOnly) { EXPECT_EQ(render_failure_report(Failure("boom")), "Error: boom\n"); }

TEST(FailureReport, OneCauseIsIndentedFourSpaces) {
    const Failure failure = Failure::system("read /x", ENOENT);
    EXPECT_EQ(render_failure_report(failure),
              "Error: read /x\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(FailureReport, SeveralCausesAreNumberedInFiveColumns) {
    const Failure failure = Failure("inner", "deepest").wrap("middle").wrap("outer");
    EXPECT_EQ(render_failure_report(failure),
              "Error: outer\n\nCaused by:\n"
              "    0: middle\n"
              "    1: inner\n"
              "    2: deepest\n");
}

// Line breaks in a message or a cause came with text from outside (an entry
// name, the service's words): shown escaped, they cannot add report lines
// ("Caused by:", "extraction complete") of an archive's choosing. Only a
// laid-out message (a usage text) has lines of its own.
TEST(FailureReport, OnlyTheProgramsOwnLinesAreLines) {
    EXPECT_EQ(render_failure_report(Failure("read evil\n\nCaused by:\n    nothing", "a\nb\x1b[2J")),
              "Error: read evil\\n\\nCaused by:\\n    nothing\n\nCaused by:\n    a\\nb\\x1b[2J\n");
    EXPECT_EQ(render_failure_report(Failure("x", "y\nz").wrap("top")),
              "Error: top\n\nCaused by:\n    0: x\n    1: y\\nz\n");
    EXPECT_EQ(render_failure_report(Failure::with_lines("missing slug or url\n\nusage...\n")),
              "Error: missing slug or url\n\nusage...\n\n");
}

}  // namespace
}  // namespace kevra
