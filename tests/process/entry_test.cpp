// The program as a user starts it: usage, argument errors, exit codes.
#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace kevra {
namespace {

using testing::Sandbox;
using testing::StdinSource;

std::string usage() {
    Sandbox sandbox;
    return sandbox.run({"help"}).out;
}

TEST(Entry, UsageForHelpWordsAndNoArguments) {
    Sandbox sandbox;
    const std::string text = usage();
    EXPECT_TRUE(text.starts_with("kevra v1.08\n\nusage:\n  kevra put [-f] [-p password] [-e 0-7] <file>\n"));
    EXPECT_TRUE(text.ends_with("  kevra my-slug-download         downloads a finished slug.\n"));
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"-help"}, {"help", "x"}}) {
        const auto result = sandbox.run(args);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, text);
        EXPECT_EQ(result.err, "");
    }
    // An empty pipe and an empty terminal-less input are not data.
    EXPECT_EQ(sandbox.run({}, StdinSource::pipe("")).out, text);
}

TEST(Entry, ArgumentErrorsPrintTheUsageAndStartNothing) {
    Sandbox sandbox;
    // Any tool the program might start would leave a trace here.
    for (const char* tool : {"curl", "wget", "sh", "sudo"}) {
        sandbox.add_tool(tool, "echo started >> \"$HOME/started\"\nexit 1\n");
    }
    const auto result = sandbox.run({"get"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: missing slug or url\n\n" + usage() + "\n");
    EXPECT_FALSE(std::filesystem::exists(sandbox.home() / "started"));
}

TEST(Entry, ExpiryParseFailureShowsItsCause) {
    Sandbox sandbox;
    const auto result = sandbox.run({"put", "-e", "256", "x"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: parse expiry 256\n\nCaused by:\n    number too large to fit in target type\n");
}

TEST(Entry, ExtraWordAfterAnExistingFileIsAStatusArgumentError) {
    Sandbox sandbox;
    sandbox.write("notes.txt", "hello");
    const auto result = sandbox.run({"notes.txt", "more"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: unexpected argument: more\n\n" + usage() + "\n");
}

TEST(Entry, HomeUnset) {
    Sandbox sandbox;
    sandbox.unset_env("HOME");
    const auto result = sandbox.run({"mode"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: HOME is not set\n\nCaused by:\n    environment variable not found\n");
}

}  // namespace
}  // namespace kevra
