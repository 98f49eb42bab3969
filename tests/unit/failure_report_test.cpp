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

TEST(FailureReport, MultiLineCausesKeepTheirColumn) {
    EXPECT_EQ(render_failure_report(Failure("top", "a\nb")), "Error: top\n\nCaused by:\n    a\n    b\n");
    EXPECT_EQ(render_failure_report(Failure("x", "y\nz").wrap("top")),
              "Error: top\n\nCaused by:\n    0: x\n    1: y\n       z\n");
}

TEST(FailureReport, MultiLineMessageIsPrintedUnchanged) {
    EXPECT_EQ(render_failure_report(Failure("missing slug or url\n\nusage...\n")),
              "Error: missing slug or url\n\nusage...\n\n");
}

}  // namespace
}  // namespace kevra
