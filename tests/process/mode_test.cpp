// The mode command end to end: the settings file it writes and the
// questions it asks at a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/pty_session.h"
#include "support/service_sandbox.h"

namespace kevra {
namespace {

using testing::PtySession;
using testing::Sandbox;
using testing::StdinSource;

// These ten lines, in this order, are what a save writes when it starts from no file at all.
const std::string kDefaultFile =
    "GET_MODE=wget\nPUT_MODE=curl\nHASHCHECK=on\nARCHIVE_MODE=zip\nARCHIVE_ZIP_LEVEL=6\nARCHIVE_7Z_LEVEL=6\n"
    "ARCHIVE_GZIP_LEVEL=6\nARCHIVE_ZSTD_LEVEL=3\nARCHIVE_DELETE_AFTER_UPLOAD=yes\nARCHIVE_PASSWORD=\n";

class Mode : public ::testing::Test {
protected:
    std::filesystem::path config() const { return sandbox_.home() / ".kevra" / "config"; }
    std::string settings() const { return Sandbox::read(config()); }
    // The whole KEY=value line is replaced, without its newline, in a copy of text. For example,
    // with_line("PUT_MODE", "wget") turns "PUT_MODE=curl" into "PUT_MODE=wget". Nesting calls
    // changes several lines.
    static std::string with_line(const std::string& key, const std::string& value, std::string text = kDefaultFile) {
        const std::size_t start = text.find(key + "=");
        const std::size_t end = text.find('\n', start);
        return text.replace(start, end - start, key + "=" + value);
    }

    Sandbox sandbox_;
};

TEST_F(Mode, ShowWithoutSettingsFileCreatesNothing) {
    const auto result = sandbox_.run({"mode"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out,
              "get mode: wget\nput mode: curl\nhashcheck: on\n"
              "archive mode: zip (zip=6, 7z=6, tar.gzip=6, tar.zst=3, delete-after-upload=yes, "
              "archive-password=not set)\n");
    EXPECT_FALSE(std::filesystem::exists(sandbox_.home() / ".kevra" / "config"));
}

TEST_F(Mode, ValuesNotRecognisedAreNamedOncePerRun) {
    // Both values are wrong in different ways. "ON" is uppercase, and 99 is out of range. The
    // first turns hash verification off and the second is clamped to 9.
    sandbox_.write(config(), "HASHCHECK=ON\nARCHIVE_ZIP_LEVEL=99\n");
    const std::string path = config().string();
    const std::string warnings = "warning: " + path + ": HASHCHECK=ON is not recognised (on or off); hash verification "
                                 "is off\nwarning: " + path + ": ARCHIVE_ZIP_LEVEL=99 is outside 0-9; level 9 is used\n";
    auto result = sandbox_.run({"mode"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, warnings);
    EXPECT_NE(result.out.find("hashcheck: off\n"), std::string::npos);

    // An upload reads the settings more than once; the warnings come once.
    sandbox_.write("folder/a.txt", "a");
    // Uploading a folder builds an archive, so the settings are read more than once in one run.
    result = sandbox_.run({"put", "folder"});
    EXPECT_TRUE(result.err.starts_with(warnings)) << result.err;
    // The search starts after the expected warnings, so finding nothing proves no warning is
    // repeated.
    EXPECT_EQ(result.err.find("warning:", warnings.size()), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("compression level: 9\n"), std::string::npos) << "the level actually used";

    // A mode command writes back what it read: a level as it stands, until
    // the level is chosen anew.
    result = sandbox_.run({"mode", "hashcheck", "on"});
    EXPECT_EQ(result.err, warnings);
    // Searching from position 1 skips the first warning, so substr keeps just the zip-level one.
    EXPECT_EQ(sandbox_.run({"mode"}).err, warnings.substr(warnings.find("warning: ", 1)));
}

TEST_F(Mode, EachFormSavesTheTenLineFile) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string file;
    };
    const Case cases[] = {
        {{"mode", "put", "wget"}, "put mode: wget\n", with_line("PUT_MODE", "wget")},
        {{"mode", "get", "curl"}, "get mode: curl\n", with_line("GET_MODE", "curl")},
        {{"mode", "hashcheck", "off"}, "hashcheck: off\n", with_line("HASHCHECK", "off")},
        {{"mode", "archive", "gzip", "5"},
         "archive mode: tar.gzip (zip=6, 7z=6, tar.gzip=5, tar.zst=3, delete-after-upload=yes, "
         "archive-password=not set)\n",
         with_line("ARCHIVE_GZIP_LEVEL", "5", with_line("ARCHIVE_MODE", "tar.gzip"))},
    };
    for (const auto& c : cases) {
        // Removing the directory makes each case start from no file, so the saved file is the
        // defaults with just the lines that case changes.
        std::filesystem::remove_all(sandbox_.home() / ".kevra");
        const auto result = sandbox_.run(c.args);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(settings(), c.file);
        // stat is used on the written file because only the permission bits are compared.
        struct stat st {};
        ASSERT_EQ(::stat(config().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(Mode, ErrorsLeaveTheFileUnchanged) {
    sandbox_.write(config(), kDefaultFile);
    // Each failure must exit 1 and leave the file byte for byte as kDefaultFile.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"mode", "archive", "zip", "12"}, "Error: zip level must be 0-9\n"},
        {{"mode", "get", "WGET"}, "Error: mode backend must be `wget` or `curl`\n"},
        {{"mode", "archive", "zip", "abc"},
         "Error: parse archive level abc\n\nCaused by:\n    invalid digit found in string\n"},
    };
    for (const auto& [args, err] : cases) {
        const auto result = sandbox_.run(args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, err);
        EXPECT_EQ(settings(), kDefaultFile);
    }
}

TEST_F(Mode, ArchiveFromAPipeAsksNothingAndKeepsChoices) {
    sandbox_.write(config(), "ARCHIVE_PASSWORD=pw\nARCHIVE_DELETE_AFTER_UPLOAD=no\n");
    // With a pipe on stdin no question is asked, so the "9" is never read. The 7z level stays at
    // 6, and the stored password and delete choice survive.
    auto result = sandbox_.run({"mode", "archive", "7z"}, StdinSource::pipe("9\n"));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out,
              "archive mode: 7z (zip=6, 7z=6, tar.gzip=6, tar.zst=3, delete-after-upload=no, archive-password=set)\n");
    EXPECT_NE(settings().find("ARCHIVE_PASSWORD=pw\n"), std::string::npos);

    // Formats without a password clear it.
    result = sandbox_.run({"mode", "archive", "tar"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(settings().find("ARCHIVE_PASSWORD=\n"), std::string::npos);

    // The stored level is validated when none is given.
    sandbox_.write(config(), "ARCHIVE_7Z_LEVEL=42\n");
    result = sandbox_.run({"mode", "archive", "7z"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "warning: " + config().string() +
                              ": ARCHIVE_7Z_LEVEL=42 is outside 0-9; level 9 is used\nError: 7z level must be 0-9\n");
}

TEST_F(Mode, SettingsThatCannotBeReadStopTheCommand) {
    // One line of bytes that are not UTF-8 fails the whole command instead of being skipped.
    sandbox_.write(config(), "GET_MODE=curl\n\xFF\n");
    const auto result = sandbox_.run({"mode"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "Error: read " + config().string() + "\n\nCaused by:\n    stream did not contain valid UTF-8\n");
}

TEST_F(Mode, ZipQuestionsAtATerminal) {
    PtySession session(sandbox_, {"mode", "archive", "zip"});
    ASSERT_TRUE(session.expect("zip compression level (0-9) [default 6]: "));
    session.send_line("9");
    ASSERT_TRUE(session.expect("Delete the created archive after upload is complete? [Y/n]: "));
    session.send_line("n");
    ASSERT_TRUE(session.expect("Set an archive password for this archive mode? [y/N]: "));
    session.send_line("y");
    ASSERT_TRUE(session.expect("Enter archive password: "));
    session.send_line("s3cret pass");
    ASSERT_TRUE(session.expect("Enter it again: "));
    session.send_line("s3cret pass");
    EXPECT_EQ(session.wait_exit(), 0) << session.output();
    // The typed password must not appear in the terminal output, although it is saved in clear in
    // the settings file.
    EXPECT_EQ(session.output().find("s3cret"), std::string::npos) << "the password is never echoed";
    EXPECT_NE(session.output().find("archive mode: zip (zip=9, 7z=6, tar.gzip=6, tar.zst=3, "
                                    "delete-after-upload=no, archive-password=set)"),
              std::string::npos);
    EXPECT_NE(settings().find("ARCHIVE_PASSWORD=s3cret pass\n"), std::string::npos);
}

TEST_F(Mode, EnterKeepsLevelAndEmptyPasswordClearsIt) {
    sandbox_.write(config(), "ARCHIVE_PASSWORD=old\nARCHIVE_7Z_LEVEL=4\n");
    PtySession session(sandbox_, {"mode", "archive", "7z"});
    // The stored level 4 is offered as the default.
    ASSERT_TRUE(session.expect("7z compression level (0-9) [default 4]: "));
    // The empty answer keeps level 4, and the following empty answer takes the capital-letter
    // default, yes.
    session.send_line("");
    ASSERT_TRUE(session.expect("[Y/n]: "));
    session.send_line("");
    ASSERT_TRUE(session.expect("[y/N]: "));
    session.send_line("yes");
    ASSERT_TRUE(session.expect("Enter archive password: "));
    // A password of spaces only counts as empty and clears the stored one.
    session.send_line("   ");
    EXPECT_EQ(session.wait_exit(), 0) << session.output();
    // The check matches one contiguous block, so it pins level 4 together with the untouched lines
    // after it.
    EXPECT_NE(settings().find("ARCHIVE_7Z_LEVEL=4\nARCHIVE_GZIP_LEVEL=6\nARCHIVE_ZSTD_LEVEL=3\n"
                              "ARCHIVE_DELETE_AFTER_UPLOAD=yes\nARCHIVE_PASSWORD=\n"),
              std::string::npos);
}

TEST_F(Mode, TarAsksOnlyTheDeleteQuestion) {
    sandbox_.write(config(), "ARCHIVE_PASSWORD=old\n");
    PtySession session(sandbox_, {"mode", "archive", "tar"});
    ASSERT_TRUE(session.expect("Delete the created archive after upload is complete? [Y/n]: "));
    session.send_line("y");
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(session.output().find("compression level"), std::string::npos);
    EXPECT_EQ(session.output().find("password for this archive"), std::string::npos);
    EXPECT_NE(settings().find("ARCHIVE_MODE=tar\n"), std::string::npos);
    EXPECT_NE(settings().find("ARCHIVE_PASSWORD=\n"), std::string::npos);
}

// A typo at a prompt is named and asked again; the third one ends the
// command with the failure of that answer, and nothing is saved.
TEST_F(Mode, LevelTypedAtThePromptIsAskedAgainThreeTimes) {
    // Two typos are forgiven: -8 is below the range and "1O" has a letter O. The third answer, 19,
    // is accepted.
    PtySession forgiven(sandbox_, {"mode", "archive", "zstd"});
    ASSERT_TRUE(forgiven.expect("tar.zst compression level (-7 to 22) [default 3]: "));
    forgiven.send_line("-8");
    ASSERT_TRUE(forgiven.expect("-8 is not a tar.zst level; it takes -7 to 22"));
    forgiven.send_line("1O");
    ASSERT_TRUE(forgiven.expect("1O is not a tar.zst level; it takes -7 to 22"));
    forgiven.send_line("19");
    ASSERT_TRUE(forgiven.expect("[Y/n]: "));
    forgiven.send_line("");
    EXPECT_EQ(forgiven.wait_exit(), 0) << forgiven.output();
    EXPECT_NE(settings().find("ARCHIVE_ZSTD_LEVEL=19\n"), std::string::npos);
    // The saved file is removed, so the failure cases below can show that nothing is saved.
    std::filesystem::remove(config());

    // Two "ten" answers are followed by the last answer, whose failure ends the command. For zstd
    // that is a range error. For zip it is a parse error, which shows the answer trimmed to "x".
    const struct {
        std::string format, last_answer, failure;
    } cases[] = {
        {"zstd", "-8", "Error: tar.zst level must be -7 to 22"},
        {"zip", " x ", "Error: parse archive compression level x"},
    };
    for (const auto& c : cases) {
        PtySession session(sandbox_, {"mode", "archive", c.format});
        for (int typo = 0; typo < 3; ++typo) {
            ASSERT_TRUE(session.expect("compression level")) << c.format;
            session.send_line(typo < 2 ? "ten" : c.last_answer);
        }
        EXPECT_EQ(session.wait_exit(), 1) << c.format;
        EXPECT_NE(session.output().find(c.failure), std::string::npos) << session.output();
        EXPECT_FALSE(std::filesystem::exists(config())) << c.format;
    }
}

TEST_F(Mode, ArchivePasswordIsTypedTwice) {
    PtySession forgiven(sandbox_, {"mode", "archive", "7z", "5"});
    ASSERT_TRUE(forgiven.expect("[Y/n]: "));
    forgiven.send_line("");
    ASSERT_TRUE(forgiven.expect("[y/N]: "));
    forgiven.send_line("y");
    ASSERT_TRUE(forgiven.expect("Enter archive password: "));
    forgiven.send_line("first try");
    ASSERT_TRUE(forgiven.expect("Enter it again: "));
    forgiven.send_line("frist try");
    ASSERT_TRUE(forgiven.expect("The passwords differ; try again."));
    // The line is sent only once the prompt has turned echo off, so the password is never typed
    // while the terminal still echoes it.
    ASSERT_TRUE(forgiven.wait_for_echo_off());
    forgiven.send_line("second try");
    ASSERT_TRUE(forgiven.expect("Enter it again: "));
    forgiven.send_line("second try");
    EXPECT_EQ(forgiven.wait_exit(), 0) << forgiven.output();
    EXPECT_NE(settings().find("ARCHIVE_PASSWORD=second try\n"), std::string::npos);

    // This snapshot holds the password saved by the first session. The failing session must leave
    // it exactly as it is.
    const std::string before = settings();
    PtySession never(sandbox_, {"mode", "archive", "zip", "5"});
    ASSERT_TRUE(never.expect("[Y/n]: "));
    never.send_line("");
    ASSERT_TRUE(never.expect("[y/N]: "));
    never.send_line("y");
    // Three mismatched pairs end the command with exit 1, and nothing is written.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(never.wait_for_echo_off());
        never.send_line("one" + std::to_string(attempt));
        ASSERT_TRUE(never.expect("Enter it again: "));
        ASSERT_TRUE(never.wait_for_echo_off());
        never.send_line("two");
    }
    EXPECT_EQ(never.wait_exit(), 1);
    EXPECT_NE(never.output().find("Error: the archive passwords typed did not match"), std::string::npos);
    EXPECT_EQ(settings(), before) << "nothing is saved";
}

// At a terminal, what was dropped or mistyped is explained; without one
// the lines stay exactly as they were.
TEST_F(Mode, TerminalExplainsUnknownFormatsAndUnusedLevels) {
    // At a terminal the unknown format also lists the formats. From a pipe the error is a single
    // line.
    PtySession unknown(sandbox_, {"mode", "archive", "rar"});
    EXPECT_EQ(unknown.wait_exit(), 1);
    EXPECT_NE(unknown.output().find("unknown archive format: rar"), std::string::npos);
    EXPECT_NE(unknown.output().find("the formats are zip, 7z, tar, tar.gzip (or gzip) and tar.zst (or zstd)"),
              std::string::npos)
        << unknown.output();
    const auto piped = sandbox_.run({"mode", "archive", "rar"});
    EXPECT_EQ(piped.err, "Error: unknown archive format: rar\n");

    // At a terminal, an unused level is explained in a note. Without one, stderr stays empty.
    PtySession tar(sandbox_, {"mode", "archive", "tar", "5"});
    ASSERT_TRUE(tar.expect("[Y/n]: "));
    tar.send_line("");
    EXPECT_EQ(tar.wait_exit(), 0);
    EXPECT_NE(tar.output().find("note: tar takes no level; 5 is not used"), std::string::npos) << tar.output();
    const auto quiet = sandbox_.run({"mode", "archive", "tar", "5"});
    EXPECT_EQ(quiet.err, "");
}

// The service chosen once, in a file of its own: the settings file keeps
// its ten lines, PUBLIC_BASE_URL still wins, and `kevra mode` shows the
// choice only once there is one.
TEST(ModeService, ChosenOnceUsedEverywhereEnvironmentWins) {
    testing::ServiceSandbox sandbox;
    const std::string slug = sandbox.service().add_upload("notes.txt", "notes\n");
    const std::string local = sandbox.service().base_url();
    // With the variable unset, only the service file can decide the address. before is the mode
    // output without any service line.
    sandbox.unset_env("PUBLIC_BASE_URL");
    const std::string before = sandbox.run({"mode"}).out;

    auto chosen = sandbox.run({"mode", "service", local});
    ASSERT_EQ(chosen.exit_code, 0) << chosen.err;
    const std::string file = (sandbox.home() / ".kevra" / "service").string();
    EXPECT_EQ(chosen.out, "service: " + local + " (from " + file + ")\n");
    // The file holds the address and a newline, and only its owner may read or write it.
    EXPECT_EQ(Sandbox::read(file), local + "\n");
    EXPECT_FALSE(std::filesystem::exists(sandbox.home() / ".kevra" / "config")) << "the settings file is untouched";
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const auto status = sandbox.run({"status", slug});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find("notes.txt"), std::string::npos) << status.out;
    EXPECT_EQ(sandbox.run({"mode"}).out, before + "service: " + local + " (from " + file + ")\n");

    // This address points at nothing this test starts, so status fails and shows that the
    // environment overrides the file.
    sandbox.set_env("PUBLIC_BASE_URL", "http://127.0.0.1:9");
    EXPECT_EQ(sandbox.run({"mode", "service"}).out, "service: http://127.0.0.1:9 (from PUBLIC_BASE_URL)\n");
    EXPECT_EQ(sandbox.run({"status", slug}).exit_code, 1) << "the environment wins";
    sandbox.unset_env("PUBLIC_BASE_URL");

    // default removes the file, and mode's output goes back to what it was before any choice was
    // made.
    ASSERT_EQ(sandbox.run({"mode", "service", "default"}).exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(sandbox.run({"mode"}).out, before);
    EXPECT_EQ(sandbox.run({"mode", "service"}).out, "service: https://kevra.invalid (the default)\n");
}

TEST(ModeService, OnlyHttpsOrThisMachine) {
    Sandbox sandbox;
    // Refused are another scheme, plain http to another host, no scheme, a leading space, https
    // with no host, and a host that only begins with 127.0.0.1.
    for (const std::string url : {"ftp://files.example.org", "http://files.example.org", "files.example.org",
                                  " https://files.example.org", "https://", "http://127.0.0.1.example.org"}) {
        const auto refused = sandbox.run({"mode", "service", url});
        EXPECT_EQ(refused.exit_code, 1) << url;
        EXPECT_NE(refused.err.find("not a service address kevra will use"), std::string::npos) << refused.err;
    }
    // None of the refused addresses leaves a file behind.
    EXPECT_FALSE(std::filesystem::exists(sandbox.home() / ".kevra" / "service"));
    for (const std::string url : {"https://files.example.org", "http://localhost:8080", "http://127.0.0.1:9/"}) {
        EXPECT_EQ(sandbox.run({"mode", "service", url}).exit_code, 0) << url;
    }
    // A file that names no usable address is as good as none.
    sandbox.write(sandbox.home() / ".kevra" / "service", "http://files.example.org\n");
    sandbox.unset_env("PUBLIC_BASE_URL");
    EXPECT_EQ(sandbox.run({"mode", "service"}).out, "service: https://kevra.invalid (the default)\n");
}

}  // namespace
}  // namespace kevra
