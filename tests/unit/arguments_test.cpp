/*
 * Drives the command-line parser: the put grammar, the target-and-password grammar shared by
 * status and get, get's output and folder options, the shape of a slug, command words, and the
 * rule that decides what a lone word means. The parser asks a callback whether standard input
 * holds piped data, so each test fixes that answer rather than touching the real stdin. Errors are
 * compared as whole messages, including the usage suffix naming the command. Because the lone-word
 * rule checks for existing files, each test runs inside its own fresh working folder. Version
 * display and expiry texts are checked at the end.
 */
#include "cli/arguments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/expiry.h"
#include "cli_command.h"
#include "cli/version.h"

namespace kevra {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Argument errors end with the command's usage line and where the rest is.
std::string usage_suffix(std::string_view command = "put") {
    return "\n\n" + command_usage_line(command) + "\nRun `kevra help` for the whole usage.";
}

// The callback always returns the given answer, standing in for the parser's probe of standard
// input.
Result<CliCommand> parse(const Args& args, PipedInput input = PipedInput::None) {
    return parse_cli_command(args, [input] { return input; });
}
constexpr PipedInput kReady = PipedInput::Ready;
constexpr PipedInput kNone = PipedInput::None;

// Runs each test in a fresh working folder so the bare-argument rule can see files.
class CommandLine : public ::testing::Test {
protected:
    // The folder name carries the process id so separate test processes never share it; the old
    // working directory is kept so TearDown can return to it.
    void SetUp() override {
        previous_ = fs::current_path();
        folder_ = fs::temp_directory_path() / ("kevra-args-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        fs::current_path(folder_);
    }
    // The working directory is left before the folder is removed, so the process is never standing
    // in a deleted folder.
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(folder_);
    }
    // Writes a one-byte file so the lone-word rule sees an existing name.
    void touch(const std::string& name) { std::ofstream(folder_ / name) << "x"; }

    fs::path previous_, folder_;
};

TEST_F(CommandLine, PutGrammar) {
    // -p always takes the next word as its password, even one that looks like an option, so "-f"
    // here is a password and force stays false.
    auto put = parse_put_arguments({"-p", "-f", "name"}, kNone);
    ASSERT_TRUE(put.ok());
    EXPECT_EQ(*put, (command::Put{"name", "-f", false, false, 0}));

    // "--password=" gives an empty password, which differs from no password (nullopt), and "+7" is
    // read as expiry 7.
    put = parse_put_arguments({"--force", "--password=", "-e", "+7", "file.txt"}, kNone);
    ASSERT_TRUE(put.ok());
    EXPECT_EQ(*put, (command::Put{"file.txt", "", true, false, 7}));

    // A later --password replaces the earlier -p, and "07" is read as 7; with data ready on stdin,
    // a named input still sets the stdin flag.
    put = parse_put_arguments({"--expiry=07", "-p", "a", "--password", "b", "x"}, kReady);
    ASSERT_TRUE(put.ok());
    EXPECT_EQ(*put, (command::Put{"x", "b", false, true, 7})) << "a file name with piped data keeps stdin true";

    // With no arguments and data ready on stdin, the upload is named "stdin.bin".
    put = parse_put_arguments({}, kReady);
    ASSERT_TRUE(put.ok());
    EXPECT_EQ(*put, (command::Put{"stdin.bin", std::nullopt, false, true, 0}));
    // Several inputs go into one archive; piped data has no part in it.
    put = parse_put_arguments({"a", "-f", "b", "--", "-c"}, kReady);
    ASSERT_TRUE(put.ok());
    command::Put several{"a", std::nullopt, true, false, 0};
    several.more = {"b", "-c"};
    EXPECT_EQ(*put, several);
}

TEST_F(CommandLine, PutGrammarFailures) {
    // Most messages end with put's usage suffix; the out-of-range expiry message has none, and a
    // misspelt long option gets a suggestion.
    const std::pair<Args, std::string> cases[] = {
        {{}, "missing file path" + usage_suffix()},
        {{"-p"}, "missing password after -p" + usage_suffix()},
        {{"x", "--password"}, "missing password after --password" + usage_suffix()},
        {{"x", "-e"}, "missing expiry after -e" + usage_suffix()},
        {{"-x", "name"}, "unknown option: -x" + usage_suffix()},
        {{"--pasword", "x", "name"}, "unknown option: --pasword (did you mean --password?)" + usage_suffix()},
        {{"-e", "8", "x"}, "expiry must be between 0 and 7"},
    };
    for (const auto& [args, message] : cases) {
        auto put = parse_put_arguments(args, kNone);
        ASSERT_FALSE(put.ok());
        EXPECT_EQ(put.failure().message, message);
        // These failures carry no causes, unlike the number failures tested next.
        EXPECT_TRUE(put.failure().causes.empty());
    }
}

// When the expiry text is not a number, the message names the text and the number reader's own
// wording is kept as the one cause; "-1" is refused as an invalid digit even though "+7" is
// accepted.
TEST_F(CommandLine, ExpiryFailuresCarryTheNumberReadersCause) {
    const std::pair<std::string, std::string> cases[] = {
        {"x", "invalid digit found in string"},
        {"", "cannot parse integer from empty string"},
        {"256", "number too large to fit in target type"},
        {"-1", "invalid digit found in string"},
    };
    for (const auto& [text, cause] : cases) {
        auto expiry = parse_put_arguments({"--expiry=" + text, "f"}, kNone);
        ASSERT_FALSE(expiry.ok());
        EXPECT_EQ(expiry.failure().message, "parse expiry " + text);
        EXPECT_EQ(expiry.failure().causes, std::vector<std::string>{cause});
    }
    // Zero is a valid expiry.
    EXPECT_EQ(*parse_expiry_flag("0"), 0);
}

// Called without a command name, the parser reports errors under status's usage line.
TEST_F(CommandLine, TargetGrammar) {
    auto target = parse_target_and_password({"-f", "brave-red-fox"});
    ASSERT_FALSE(target.ok());
    EXPECT_EQ(target.failure().message, "unknown option: -f" + usage_suffix("status"));
    target = parse_target_and_password({"--", "-f"}, "get");
    ASSERT_TRUE(target.ok()) << "after --, a word is no option";
    EXPECT_EQ(target->target, "-f");

    // A later -p replaces an earlier --password, and only the first '=' of "--password=a=b"
    // separates the option from its value.
    target = parse_target_and_password({"--password=a=b", "slug", "-p", "second"});
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(target->target, "slug");
    EXPECT_EQ(target->password, "second");

    target = parse_target_and_password({}, "get");
    ASSERT_FALSE(target.ok());
    EXPECT_EQ(target.failure().message, "missing slug or url" + usage_suffix("get"));
}

TEST_F(CommandLine, GetTakesSeveralSharesAndAPlace) {
    // A failed parse yields an empty Get, so a failure shows up as a mismatch rather than a crash
    // on a missing value.
    const auto get = [&](std::vector<std::string> words) {
        words.insert(words.begin(), "get");
        auto parsed = parse(words);
        return parsed.ok() ? std::get<command::Get>(*parsed) : command::Get{};
    };
    // -C may sit between targets, and after "--" a word such as "-x" is a target.
    EXPECT_EQ(get({"a-b-c", "-C", "in", "d-e-f", "--", "-x"}),
              (command::Get{{"a-b-c", "d-e-f", "-x"}, std::nullopt, false, std::nullopt, "in"}));
    EXPECT_EQ(get({"--output=-", "a-b-c"}), (command::Get{{"a-b-c"}, std::nullopt, false, "-", std::nullopt}));
    EXPECT_EQ(get({"-o", "-h", "--directory=d", "a-b-c"}), (command::Get{{"a-b-c"}, std::nullopt, false, "-h", "d"}))
        << "an option's value is no request for help";

    // -o with two targets is refused, as are missing or empty values; status takes exactly one
    // target and has no -o option.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"get", "-o", "x", "a-b-c", "d-e-f"}, "-o names one download: give it one slug or url"},
        {{"get", "a-b-c", "-C"}, "missing folder after -C"},
        {{"get", "a-b-c", "--output"}, "missing name after --output"},
        {{"get", "-o", "", "a-b-c"}, "an empty name after -o or -C"},
        {{"status", "a-b-c", "d-e-f"}, "unexpected argument: d-e-f"},
        {{"status", "-o", "x", "a-b-c"}, "unknown option: -o"},
    };
    for (const auto& [words, message] : refused) {
        auto parsed = parse(words);
        ASSERT_FALSE(parsed.ok()) << words[1];
        // words[0] picks the usage suffix, so each error names the command it came from.
        EXPECT_EQ(parsed.failure().message, message + usage_suffix(words[0])) << words[1];
    }
}

TEST_F(CommandLine, SlugShape) {
    // A slug is exactly three words of lower-case ASCII letters joined by single hyphens;
    // capitals, digits, accents, doubled hyphens and a leading or trailing hyphen all fail.
    EXPECT_TRUE(is_slug("brave-red-fox"));
    for (const char* word : {"Brave-red-fox", "brave-red-fox2", "red-fox", "one-two-three-four", "red--fox-den",
                             "-red-fox", "red-fox-", "", "brave-réd-fox"}) {
        EXPECT_FALSE(is_slug(word)) << word;
    }
}

TEST_F(CommandLine, CommandWords) {
    // With no words, the result is help, unless data is ready on stdin, in which case it becomes a
    // put named "stdin.bin".
    EXPECT_EQ(*parse({}), CliCommand{command::Help{}});
    EXPECT_EQ(*parse({}, kReady), CliCommand(command::Put{"stdin.bin", std::nullopt, false, true, 0}));
    // A help word in first place wins over anything after it.
    for (const char* word : {"-h", "-help", "--help", "help"}) {
        EXPECT_EQ(*parse({word, "whatever"}), CliCommand{command::Help{}}) << word;
    }
    EXPECT_EQ(*parse({"update", "now"}), CliCommand{command::Update{}});
    EXPECT_EQ(*parse({"--add-to-context-menu", "x"}), CliCommand{command::AddToContextMenu{}});
    EXPECT_EQ(*parse({"--remove-from-context-menu"}), CliCommand{command::RemoveFromContextMenu{}});
    EXPECT_EQ(*parse({"get", "-p", "pw", "slug"}), CliCommand(command::Get{{"slug"}, "pw", false, {}, {}}));
    EXPECT_EQ(*parse({"status", "slug"}), CliCommand(command::Status{"slug", std::nullopt}));
    EXPECT_EQ(*parse({"mode"}), CliCommand{command::ModeShow{}});
    EXPECT_EQ(*parse({"put", "f"}, kReady), CliCommand(command::Put{"f", std::nullopt, false, true, 0}));
    for (const char* word : {"--version", "-V"}) EXPECT_EQ(*parse({word}), CliCommand{command::Version{}}) << word;
    // Help after a command is that command's help, unless it is an option's value.
    EXPECT_EQ(*parse({"put", "f", "--help"}), CliCommand{command::Help{"put"}});
    EXPECT_EQ(*parse({"get", "-h"}), CliCommand{command::Help{"get"}});
    EXPECT_EQ(*parse({"mode", "archive", "-h"}), CliCommand{command::Help{"mode"}});
    EXPECT_EQ(*parse({"get", "-p", "-h", "slug"}), CliCommand(command::Get{{"slug"}, "-h", false, {}, {}}));
    // These commands act without any arguments, so --help must be caught here or the command would
    // run instead of showing its help.
    for (const char* word : {"update", "--add-to-context-menu", "--remove-from-context-menu"}) {
        EXPECT_EQ(*parse({word, "--help"}), CliCommand{command::Help{word}}) << word << " does nothing else";
    }
}

// The files created here test the lone-word rule: a slug is a status target even if a file of that
// name exists, an existing file or folder is uploaded, and a URL is a status target.
TEST_F(CommandLine, BareArgumentRule) {
    touch("brave-red-fox");
    touch("Brave-red-fox");
    touch("brave-red-fox2");
    touch("HELP");
    fs::create_directory(folder_ / "folder");
    auto status = [](const std::string& target) { return CliCommand(command::Status{target, std::nullopt}); };
    auto put = [](const std::string& file) { return CliCommand(command::Put{file, std::nullopt, false, false, 0}); };

    EXPECT_EQ(*parse({"brave-red-fox"}), status("brave-red-fox")) << "a slug wins over a local file";
    EXPECT_EQ(*parse({"Brave-red-fox"}), put("Brave-red-fox"));
    EXPECT_EQ(*parse({"brave-red-fox2"}), put("brave-red-fox2"));
    EXPECT_EQ(*parse({"HELP"}), put("HELP")) << "command words are case-sensitive";
    EXPECT_EQ(*parse({"folder"}), put("folder"));
    EXPECT_EQ(*parse({"ftp://host/x"}), status("ftp://host/x"));
    EXPECT_EQ(*parse({"brave-red-fox", "-p", "pw"}), CliCommand(command::Status{"brave-red-fox", "pw"}));
    EXPECT_EQ(*parse({"-p", "pw", "brave-red-fox"}), CliCommand(command::Status{"brave-red-fox", "pw"}));
    EXPECT_EQ(*parse({"--password=pw", "brave-red-fox"}), CliCommand(command::Status{"brave-red-fox", "pw"}));
    // A named file is uploaded with the stdin flag false even when data is ready on stdin.
    EXPECT_EQ(*parse({"folder"}, kReady), put("folder"))
        << "a file named is uploaded whatever standard input holds (a loop reading names from it)";
    EXPECT_EQ(*parse({"put", "folder"}, kReady), put("folder"));
    // A name with no file behind it, while data is ready, uploads stdin under that name.
    EXPECT_EQ(*parse({"data.txt"}, kReady), CliCommand(command::Put{"data.txt", std::nullopt, false, true, 0}))
        << "piped data under a name that is no file";
    EXPECT_EQ(*parse({"brave-red-fox"}, kReady), status("brave-red-fox"));
    // A pipe with nothing in it yet: still to come for a name that is no
    // file (`tar -c src | kevra src.tar`), never in place of an existing one.
    EXPECT_EQ(*parse({"src.tar"}, PipedInput::Pending), CliCommand(command::Put{"src.tar", std::nullopt, false, true, 0}));
    // With a pipe that has no data yet, an existing file is still uploaded as a file; a name with
    // no file behind it is taken as stdin that is still to come.
    EXPECT_EQ(*parse({"folder"}, PipedInput::Pending), put("folder"));
    EXPECT_EQ(*parse({"put", "src.tar"}, PipedInput::Pending),
              CliCommand(command::Put{"src.tar", std::nullopt, false, true, 0}));
    EXPECT_EQ(*parse({"put", "folder"}, PipedInput::Pending), put("folder"));
    // With no words and no data yet, the result is help rather than waiting on stdin.
    EXPECT_EQ(*parse({}, PipedInput::Pending), CliCommand{command::Help{}});

    // A lone word taken as a put accepts nothing after it, and the error carries the top-level
    // usage suffix.
    auto extra = parse({"Brave-red-fox", "more"});
    ASSERT_FALSE(extra.ok());
    EXPECT_EQ(extra.failure().message, "unexpected argument: more" + usage_suffix(""));

    // Words that are nothing kevra knows say so, and what they may have meant.
    const std::pair<Args, std::string> failures[] = {
        {{"nothing-here"},
         "no file or folder named nothing-here, and it is neither a slug (three words such as brave-red-fox) nor an "
         "http:// or https:// URL"},
        {{"list"},
         "no file or folder named list, and it is neither a slug (three words such as brave-red-fox) nor an "
         "http:// or https:// URL"},
        {{"stauts", "brave-red-fox"}, "unknown command: stauts (did you mean status?)"},
        {{"--verison"}, "unknown option: --verison (did you mean --version?)"},
    };
    // "list" is no command and no file, so it gets the lone-word message; misspelt commands and
    // options get a suggestion.
    for (const auto& [args, message] : failures) {
        auto failed = parse(args);
        ASSERT_FALSE(failed.ok()) << args[0];
        EXPECT_EQ(failed.failure().message, message + usage_suffix(""));
    }
}

TEST(Version, DisplayForm) {
    // The display keeps the major number and a two-digit minor and drops the patch; a missing or
    // non-numeric minor shows as 00.
    EXPECT_EQ(current_version_display(), "v1.08");
    EXPECT_EQ(version_display("2.13.4"), "v2.13");
    EXPECT_EQ(version_display("3"), "v3.00");
    EXPECT_EQ(version_display("3.x.1"), "v3.00");
    // The usage text starts with the name and version and ends with the examples block.
    EXPECT_TRUE(cli_usage().starts_with("kevra v1.08\n\nusage:\n"));
    EXPECT_TRUE(cli_usage().ends_with("  kevra brave-red-fox            shows the status of a slug.\n"
                                      "  kevra get brave-red-fox        downloads a finished slug.\n"
                                      "  kevra put --help               the options of one command (also get, "
                                      "status, mode).\n"
                                      "  kevra --version                the version.\n"));
}

TEST(Expiry, StatusTexts) {
    // Only the exact texts "1" and "7" are shown here with their own wording; "07", "0", "8", the
    // empty text and any other text fall back to the default description.
    EXPECT_EQ(expiry_status_text("1"), "removed on the first download");
    EXPECT_EQ(expiry_status_text("7"), "removed 7 days after upload");
    for (const char* other : {"0", "8", "", "07", "hidden as no password provided."}) {
        EXPECT_EQ(expiry_status_text(other), "default: expires in 2 days and resets on every download") << other;
    }
}

}  // namespace
}  // namespace kevra
