/*
 * Checks how tool_failure_cause turns a curl or wget exit into a plain-language cause, using the
 * program name, the exit code, stderr text and the target URL's host. Known codes map to messages
 * about reachability, service errors, disk writes, timeouts and secure connections. Unknown codes,
 * deaths by signal and other programs yield no cause. tool_failure wraps a message with that cause
 * as its only cause.
 */
#include "service/tool_failure.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace kevra {
namespace {

// Builds the outcome of a normal exit with the given code and stderr.
ToolOutcome exited(int code, std::string err = {}) {
    ToolOutcome outcome;
    outcome.exited = true;
    outcome.exit_code = code;
    outcome.err = std::move(err);
    return outcome;
}

// The same code can mean different things by program and stderr. curl 22 names the status only
// when stderr gives one. curl 28 reads as a connect timeout only when stderr says "Connection
// timed out after". wget 4 is a timeout with a read-error message and unreachable without one.
TEST(ToolFailure, CausesInPlainWords) {
    const std::string url = "https://share.example.org/brave-red-fox";
    const std::string unreachable = "cannot reach share.example.org \u2014 is PUBLIC_BASE_URL right?";
    struct Case {
        std::string program;
        ToolOutcome outcome;
        std::optional<std::string> cause;
    };
    // The killed outcome has only a signal set and no exit, so no cause is given.
    ToolOutcome killed;
    killed.signal_number = SIGKILL;
    const Case cases[] = {
        {"curl", exited(6), unreachable},
        {"curl", exited(7), unreachable},
        {"curl", exited(22, "curl: (22) The requested URL returned error: 503\n"), "the service answered 503"},
        {"curl", exited(22), "the service answered with an error"},
        {"curl", exited(23), "cannot write big.bin (disk full?)"},
        {"curl", exited(28), "share.example.org sent or took nothing for 30 seconds (KEVRA_TIMEOUT sets the limit)"},
        {"curl", exited(28, "curl: (28) Connection timed out after 30001 milliseconds\n"),
         "share.example.org did not take the connection within 30 seconds (KEVRA_TIMEOUT sets the limit)"},
        {"wget", exited(4, "Read error (Connection timed out) in headers.\n"),
         "share.example.org sent or took nothing for 30 seconds (KEVRA_TIMEOUT sets the limit)"},
        {"curl", exited(60), "the secure connection to share.example.org failed"},
        {"curl", exited(2), std::nullopt},
        {"wget", exited(4), unreachable},
        {"wget", exited(3), "cannot write big.bin (disk full?)"},
        {"wget", exited(5), "the secure connection to share.example.org failed"},
        {"wget", exited(1), std::nullopt},
        {"curl", killed, std::nullopt},
        {"sh", exited(7), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tool_failure_cause(c.program, c.outcome, url, "big.bin"), c.cause)
            << c.program << " " << c.outcome.exit_code;
    }
    // A host that is no URL's is shown, never obeyed.
    EXPECT_EQ(tool_failure_cause("curl", exited(7), "not a url\x1b[2J"),
              "cannot reach not a url\\x1b[2J \u2014 is PUBLIC_BASE_URL right?");
    // The message is kept unchanged, and the curl 7 cause becomes its single cause.
    const Failure failure = tool_failure("reserve failed with status exit status: 7", "curl", exited(7), url);
    EXPECT_EQ(failure.message, "reserve failed with status exit status: 7");
    EXPECT_EQ(failure.causes, std::vector<std::string>{unreachable});
}

}  // namespace
}  // namespace kevra
