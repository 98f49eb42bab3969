// The program as a user starts it: usage, argument errors, exit codes.
#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace kevra {
namespace {

using testing::Sandbox;
using testing::StdinSource;

// Captures the full usage text from a fresh sandbox, so the other tests compare against it instead
// of restating it.
std::string usage() {
    Sandbox sandbox;
    return sandbox.run({"help"}).out;
}

TEST(Entry, UsageForHelpWordsAndNoArguments) {
    Sandbox sandbox;
    const std::string text = usage();
    EXPECT_TRUE(text.starts_with("kevra v1.08\n\nusage:\n  kevra put [-f] [-p password] [-e 0-7] <file>\n"));
    EXPECT_TRUE(text.ends_with("  kevra --version                the version.\n"));
    // No arguments, each help spelling, and help followed by a stray word all print the same usage
    // on standard output, exit 0, and write nothing to standard error.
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
        // Each tool appends to $HOME/started, so the absence of that file at the end shows that no
        // argument error started any of them.
        sandbox.add_tool(tool, "echo started >> \"$HOME/started\"\nexit 1\n");
    }
    // Argument errors follow one shape: "Error: <message>", a blank line, that command's usage
    // line, then a pointer to the full help, with exit 1 and empty standard output.
    const auto result = sandbox.run({"get"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Error: missing slug or url\n\nusage: kevra get [-p password] <slug-or-url>\n"
              "Run `kevra help` for the whole usage.\n");

    // Mistakes as people make them: each is named, with the way out, and
    // nothing starts.
    const std::string bare_usage =
        "\n\nusage: kevra <file-or-folder> | kevra <slug-or-url> | kevra <command> ...\n"
        "Run `kevra help` for the whole usage.\n";
    const std::string put_usage =
        "\n\nusage: kevra put [-f] [-p password] [-e 0-7] <file>\nRun `kevra help` for the whole usage.\n";
    const std::string status_usage =
        "\n\nusage: kevra status [-p password] <slug-or-url>\nRun `kevra help` for the whole usage.\n";
    // Each entry pairs arguments with the exact standard error; a near-miss spelling gets a
    // suggestion, and a bare word that is no file, slug or URL, "list" included, is reported
    // against the top-level usage.
    const std::vector<std::pair<std::vector<std::string>, std::string>> mistakes = {
        {{"put", "-x", "hello.txt"}, "Error: unknown option: -x" + put_usage},
        {{"put", "--pasword", "pw", "hello.txt"}, "Error: unknown option: --pasword (did you mean --password?)" + put_usage},
        {{"status", "-z", "brave-red-fox"}, "Error: unknown option: -z" + status_usage},
        {{"stauts", "brave-red-fox"}, "Error: unknown command: stauts (did you mean status?)" + bare_usage},
        {{"nosuchfile.txt"},
         "Error: no file or folder named nosuchfile.txt, and it is neither a slug (three words such as "
         "brave-red-fox) nor an http:// or https:// URL" + bare_usage},
        {{"list"}, "Error: no file or folder named list, and it is neither a slug (three words such as "
                   "brave-red-fox) nor an http:// or https:// URL" + bare_usage},
    };
    for (const auto& [args, err] : mistakes) {
        const auto failed = sandbox.run(args);
        EXPECT_EQ(failed.exit_code, 1) << args[0];
        EXPECT_EQ(failed.out, "") << args[0];
        EXPECT_EQ(failed.err, err) << args[0];
    }
    EXPECT_FALSE(std::filesystem::exists(sandbox.home() / "started"));
}

TEST(Entry, VersionAndPerCommandHelp) {
    Sandbox sandbox;
    for (const char* word : {"--version", "-V"}) {
        const auto result = sandbox.run({word});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "kevra v1.08\n");
        EXPECT_EQ(result.err, "");
    }
    // Help after a command, wherever it stands, is that command's help.
    for (const auto& [args, first_line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"put", "--help"}, "usage: kevra put [-f] [-p password] [-e 0-7] <file>\n"},
             {{"put", "big.bin", "-h"}, "usage: kevra put [-f] [-p password] [-e 0-7] <file>\n"},
             {{"get", "-h"}, "usage: kevra get [-p password] <slug-or-url>\n"},
             {{"status", "--help"}, "usage: kevra status [-p password] <slug-or-url>\n"},
             {{"mode", "archive", "--help"}, "usage:\n  kevra mode\n"},
         }) {
        const auto result = sandbox.run(args);
        EXPECT_EQ(result.exit_code, 0) << args[0];
        EXPECT_TRUE(result.out.starts_with(first_line)) << result.out;
        EXPECT_TRUE(result.out.ends_with("  -h, --help           this text\n") || args[0] == "mode") << result.out;
    }
    // After "--" a word is a name, even one that looks like an option.
    sandbox.write("-h", "data");
    const auto literal = sandbox.run({"put", "--", "-h"});
    EXPECT_NE(literal.out.find("usage"), 0u);
}

TEST(Entry, ExpiryParseFailureShowsItsCause) {
    Sandbox sandbox;
    // 256 does not fit the type the expiry is parsed into, so parsing fails and the cause is
    // chained below the error.
    const auto result = sandbox.run({"put", "-e", "256", "x"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: parse expiry 256\n\nCaused by:\n    number too large to fit in target type\n");
}

TEST(Entry, ExtraWordAfterAnExistingFileIsAStatusArgumentError) {
    Sandbox sandbox;
    sandbox.write("notes.txt", "hello");
    // An existing file as the first word accepts no further words; the extra word is named and the
    // top-level usage is shown.
    const auto result = sandbox.run({"notes.txt", "more"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "Error: unexpected argument: more\n\nusage: kevra <file-or-folder> | kevra <slug-or-url> | kevra "
              "<command> ...\nRun `kevra help` for the whole usage.\n");
}

TEST(Entry, HomeUnset) {
    Sandbox sandbox;
    sandbox.unset_env("HOME");
    // Even mode fails without HOME, with exit 1 and the missing-variable cause.
    const auto result = sandbox.run({"mode"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: HOME is not set\n\nCaused by:\n    environment variable not found\n");
}

}  // namespace
}  // namespace kevra
