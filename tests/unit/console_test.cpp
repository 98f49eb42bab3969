/*
 * Tests console helpers: shell_escape quoting, piped_input's view of descriptor 0, and
 * prompt_yes_no's reading of an answer. StdinSwap puts a chosen descriptor in place of stdin for
 * one block and restores the original when it goes out of scope, so pipes, sockets, /dev/null and
 * files can each be shown to piped_input and prompt_yes_no in turn.
 */
#include "cli/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/sandbox.h"

namespace kevra {
namespace {

TEST(ShellEscape, QuotesForAPosixShell) {
    // Every result is wrapped in single quotes; an embedded quote closes the quoting, adds a
    // double-quoted quote and reopens it, and "$" and backticks stay literal. Invalid UTF-8 is
    // replaced rather than passed through.
    EXPECT_EQ(shell_escape("it's"), "'it'\"'\"'s'");
    EXPECT_EQ(shell_escape(""), "''");
    EXPECT_EQ(shell_escape("/home/a b/$x`y`"), "'/home/a b/$x`y`'");
    EXPECT_EQ(shell_escape("bad\xFF"), "'bad\xEF\xBF\xBD'");
}

// Swaps descriptor 0 for the duration of one check.
class StdinSwap {
public:
    // dup keeps the real stdin open under a spare descriptor, and the destructor puts it back on 0
    // and then closes the spare.
    explicit StdinSwap(int fd) : saved_(::dup(0)) { ::dup2(fd, 0); }
    ~StdinSwap() {
        ::dup2(saved_, 0);
        ::close(saved_);
    }

private:
    int saved_;
};

// An empty pipe is Pending because its writer may still write, while a quiet socket is None; data
// waiting makes either Ready. /dev/null is None, and a regular file counts as Ready even when
// empty.
TEST(PipedInput, ByKindOfInput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        StdinSwap swap(fds[0]);
        EXPECT_EQ(piped_input(), PipedInput::Pending) << "a pipe whose writer has not written yet";
        ASSERT_EQ(::write(fds[1], "x", 1), 1);
        EXPECT_EQ(piped_input(), PipedInput::Ready) << "a pipe with data waiting";
    }
    ::close(fds[0]);
    ::close(fds[1]);

    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        StdinSwap swap(fds[0]);
        EXPECT_EQ(piped_input(), PipedInput::None) << "a quiet socket is never waited for";
        ASSERT_EQ(::write(fds[1], "x", 1), 1);
        EXPECT_EQ(piped_input(), PipedInput::Ready);
    }
    ::close(fds[0]);
    ::close(fds[1]);

    const int null_fd = ::open("/dev/null", O_RDONLY);
    {
        StdinSwap swap(null_fd);
        EXPECT_EQ(piped_input(), PipedInput::None) << "/dev/null";
    }
    ::close(null_fd);

    testing::Sandbox sandbox;
    const int empty_fd = ::open(sandbox.write("empty", "").c_str(), O_RDONLY);
    {
        StdinSwap swap(empty_fd);
        EXPECT_EQ(piped_input(), PipedInput::Ready) << "an empty regular file still counts";
    }
    ::close(empty_fd);
}

TEST(PromptYesNo, AnswerRules) {
    // Blanks around the answer are trimmed. "y" and "yes" count in all lower or all upper case,
    // but mixed-case "Yes" does not; end of input and an empty line both take the default, which
    // is true here.
    const std::pair<std::string, bool> cases[] = {
        {"", true},   {"  y \n", true}, {"Y\n", true},  {"yes\n", true},   {"YES\n", true},
        {"\n", true}, {"Yes\n", false}, {"n\n", false}, {"yess\n", false},
    };
    testing::Sandbox sandbox;
    for (const auto& [input, expected] : cases) {
        const int fd = ::open(sandbox.write("answer", input).c_str(), O_RDONLY);
        StdinSwap swap(fd);
        ::testing::internal::CaptureStdout();
        auto answer = prompt_yes_no("Q? ", true);
        // The prompt is printed exactly as given, with no newline added.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Q? ");
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(*answer, expected) << input;
        ::close(fd);
    }
    const int fd = ::open(sandbox.write("answer", "\n").c_str(), O_RDONLY);
    StdinSwap swap(fd);
    ::testing::internal::CaptureStdout();
    // With a default of false, an empty line gives no.
    EXPECT_FALSE(*prompt_yes_no("Q? ", false)) << "empty takes a default of no";
    ::testing::internal::GetCapturedStdout();
    ::close(fd);
}

}  // namespace
}  // namespace kevra
