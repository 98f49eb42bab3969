#include "service/tool_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "service/secret_option.h"
#include "support/sandbox.h"

namespace kevra {
namespace {

// Builds an invocation that runs the script under sh -c with no input and both output streams
// captured; tests override single fields afterwards, as the feeding test does with stdin.
ToolInvocation shell(const std::string& script) {
    ToolInvocation invocation;
    invocation.program = "sh";
    invocation.args = {"-c", script};
    invocation.stdin_mode = StreamMode::Null;
    invocation.stdout_mode = StreamMode::Capture;
    invocation.stderr_mode = StreamMode::Capture;
    return invocation;
}

TEST(ToolRunner, CapturesFeedsAndRendersExits) {
    ToolInvocation cat = shell("cat; echo err >&2; exit 3");
    cat.stdin_mode = StreamMode::Feed;
    cat.stdin_bytes = std::string(1 << 20, 'x');  // more than a pipe holds
    auto outcome = run_tool(cat);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->out.size(), 1u << 20);
    EXPECT_EQ(outcome->err, "err\n");
    EXPECT_EQ(describe_exit(*outcome), "exit status: 3");

    // The shell kills itself, yet the outcome is still ok: a death by signal is a result to
    // describe, not a failure to start.
    outcome = run_tool(shell("kill -KILL $$"));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(describe_exit(*outcome), "signal: 9 (SIGKILL)");

    outcome = run_tool(shell("head -c1"));  // null input reads end of file at once
    ASSERT_TRUE(outcome.ok());
    EXPECT_TRUE(outcome->success());
    EXPECT_EQ(outcome->out, "");
}

// A program absent from PATH makes run_tool itself fail, and the message is the system error text
// with its error number appended.
TEST(ToolRunner, StartFailureIsTheSystemError) {
    ToolInvocation missing;
    missing.program = "kevra-no-such-tool";
    auto outcome = run_tool(missing);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure().message, "No such file or directory (os error 2)");
}

// Stand-in tools that report what reached them: their arguments, their
// standard input and, for wget, the startup file they were given.
class SecretRouting : public ::testing::Test {
protected:
    void SetUp() override {
        // Prints each argument on its own line, then a --- separator, then whatever arrived on
        // standard input.
        sandbox_.add_tool("curl", "printf '%s\\n' \"$@\"; echo ---; cat\n");
        // Prints its arguments and the separator, then prints the file named after --config, which
        // makes the startup file held in memory visible.
        sandbox_.add_tool("wget",
                          "printf '%s\\n' \"$@\"; echo ---\n"
                          "while [ $# -gt 0 ]; do if [ \"$1\" = --config ]; then cat \"$2\"; fi; "
                          "shift; done\n");
        // Saved so that TearDown can restore the environment for later tests in the same process.
        saved_path_ = std::getenv("PATH");
        saved_tmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("PATH", (sandbox_.bin().string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("TMPDIR", sandbox_.tmp().c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::setenv("TMPDIR", saved_tmp_.c_str(), 1);
    }
    // The secret travels in the invocation's secret field rather than in args; only standard
    // output is captured.
    Result<ToolOutcome> run(const std::string& program, std::vector<std::string> args, SecretOption secret) {
        ToolInvocation invocation;
        invocation.program = program;
        invocation.args = std::move(args);
        invocation.secret = std::move(secret);
        invocation.stdout_mode = StreamMode::Capture;
        return run_tool(invocation);
    }

    testing::Sandbox sandbox_;
    std::string saved_path_, saved_tmp_;
};

TEST_F(SecretRouting, CurlReadsTheOptionFromItsStandardInput) {
    // The 2 places the option-file flags after the first two arguments, so -K - follows URL in the
    // output. The quote, backslash and tab in the value come out escaped inside double quotes on
    // standard input.
    auto outcome = run("curl", {"-sSI", "URL"}, {2, "-H", "Pass: a\"b\\c\td"});
    ASSERT_TRUE(outcome.ok());
    // The limits on a silent service come after the arguments named.
    const std::string limits = "--connect-timeout\n30\n--speed-limit\n1\n--speed-time\n30\n";
    EXPECT_EQ(outcome->out, "-sSI\nURL\n-K\n-\n" + limits + "---\n-H \"Pass: a\\\"b\\\\c\\td\"\n");

    // With 1, -K - lands between -G and URL, and the limits still follow every named argument.
    outcome = run("curl", {"-G", "URL"}, {1, "--data-urlencode", "pass=x"});
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->out, "-G\n-K\n-\nURL\n" + limits + "---\n--data-urlencode \"pass=x\"\n");
}

TEST_F(SecretRouting, WgetReadsAStartupFileHeldInMemoryAfterTheUsersOwn) {
    const auto own = sandbox_.write("own-wgetrc", "https_proxy = http://proxy.example:3128/");  // no final newline
    ::setenv("WGETRC", own.c_str(), 1);
    // WGETRC is unset straight after the run, so it cannot reach other tests.
    auto outcome = run("wget", {"-q", "URL"}, {1, "--header", "Pass: se cret"});
    ::unsetenv("WGETRC");
    ASSERT_TRUE(outcome.ok());
    const std::string out = outcome->out;
    ASSERT_TRUE(out.starts_with("-q\n--config\n/dev/fd/")) << out;
    // The user's file is copied first and given the newline it lacks, then the header follows as a
    // wget name = value line.
    EXPECT_TRUE(out.ends_with("https_proxy = http://proxy.example:3128/\nheader = Pass: se cret\n")) << out;
    EXPECT_TRUE(std::filesystem::is_empty(sandbox_.tmp())) << "nothing of it is written to the disk";
}

TEST_F(SecretRouting, LineBreaksAreRefusedBeforeAnythingStarts) {
    for (const char* value : {"Pass: a\nb", "Pass: a\rb"}) {
        // Both a newline and a carriage return in the value are rejected before any process runs.
        auto outcome = run("curl", {"URL"}, {0, "-H", value});
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.failure().message, "a password cannot contain a line break");
    }
    EXPECT_FALSE(run("sh", {"-c", "true"}, {0, "-H", "Pass: x"}).ok()) << "only curl and wget take secrets";
}

TEST(CommandExists, FindsProgramsThroughTheShell) {
    EXPECT_TRUE(command_exists("sh"));
    EXPECT_FALSE(command_exists("kevra-no-such-program"));
}

}  // namespace
}  // namespace kevra
