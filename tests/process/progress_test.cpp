// Progress lines: drawn at a terminal for every long step, never anywhere
// else. KEVRA_PROGRESS_AFTER=0 makes every step count as long, so that
// nothing here depends on how fast the machine is.
#include <gtest/gtest.h>

#include <regex>

#include "support/pty_session.h"
#include "support/service_sandbox.h"

namespace kevra {
namespace {

namespace fs = std::filesystem;
using testing::PtySession;
using testing::Sandbox;
using testing::ServiceSandbox;

// A carriage return followed by the erase-to-end-of-line control sequence: every redrawn progress
// line starts with it.
constexpr const char* kErase = "\r\x1b[K";

class Progress : public ::testing::Test {
protected:
    // Three 300000-byte files, filled with 'a', 'b' and 'c', 900000 bytes in all.
    Progress() {
        sandbox_.set_env("KEVRA_PROGRESS_AFTER", "0");
        for (int i = 0; i < 3; ++i) sandbox_.write("src/f" + std::to_string(i) + ".bin", std::string(300000, 'a' + i));
    }
    // Rewrites the whole config, so a setting from an earlier call is dropped unless passed again.
    void settings(const std::string& archive_mode, const std::string& get_mode = "wget") {
        sandbox_.write(sandbox_.home() / ".kevra" / "config",
                       "GET_MODE=" + get_mode + "\nARCHIVE_MODE=" + archive_mode + "\n");
    }
    // Counts only text that follows an erase, so a plain log line with the same words does not
    // match.
    static bool shows(const std::string& output, const std::string& line_start) {
        return output.find(std::string(kErase) + line_start) != std::string::npos;
    }

    ServiceSandbox sandbox_;
};

TEST_F(Progress, ArchivingAtATerminalInPlaceOfPerFileLines) {
    // Each format uploads the same folder anew, with the config replaced at the start of each
    // pass.
    for (const std::string mode : {"zip", "7z", "tar.zst"}) {
        settings(mode);
        PtySession session(sandbox_, {"put", "src"});
        ASSERT_EQ(session.wait_exit(), 0) << session.output();
        const std::string& out = session.output();
        // The file count may be caught anywhere from 0 to 3, since the line is redrawn as the
        // archive grows.
        EXPECT_TRUE(std::regex_search(out, std::regex("\r\x1b\\[Karchiving: [0-3] of 3 files, "))) << mode << out;
        // 900000 bytes divided by 1024 is 878.9, shown as 879 KiB.
        EXPECT_NE(out.find(" of 879 KiB ("), std::string::npos) << out;
        EXPECT_FALSE(shows(out, "hashing archive")) << "hashed as it was written, never read again: " << out;
        EXPECT_EQ(out.find("    progress: "), std::string::npos) << "no per-file churn at a terminal: " << out;
        // Messages are never written over a half-drawn line.
        EXPECT_EQ(out.find("/s  adding"), std::string::npos) << out;
        EXPECT_NE(out.find("archive size: "), std::string::npos);
    }
}

TEST_F(Progress, NothingExtraWithoutATerminal) {
    settings("zip");
    const auto result = sandbox_.run({"put", "src"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Without a terminal no escape character reaches standard error.
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
    // In a log each file gets its adding line and then its own progress line started by a carriage
    // return.
    EXPECT_NE(result.err.find("  adding: src/f0.bin (300000 bytes)\n\r    progress: "), std::string::npos)
        << "logs keep each file's own lines";

    const std::string slug = result.out.substr(result.out.rfind('/') + 1, result.out.size() - result.out.rfind('/') - 2);
    // The originals are removed so that only the downloaded copy can appear in the work folder.
    fs::remove_all(sandbox_.work() / "src");
    settings("zip", "curl");
    const auto fetched = sandbox_.run({"get", slug});
    ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
    // "% Total" heads curl's own meter, which must not show in a log.
    EXPECT_EQ(fetched.err.find("% Total"), std::string::npos) << "no progress meter in a log: " << fetched.err;
}

TEST_F(Progress, PipedDataDownloadVerificationAndUnpacking) {
    // Piped data at a terminal: the pipe is the program's, the terminal its standard error.
    PtySession piped(sandbox_, {"-c", "head -c 3000000 /dev/zero | \"$0\" put zeros.bin", testing::kevra_binary()},
                     "/bin/sh");
    ASSERT_EQ(piped.wait_exit(), 0) << piped.output();
    EXPECT_TRUE(shows(piped.output(), "reading piped data: ")) << piped.output();

    settings("zip");
    PtySession put(sandbox_, {"put", "src"});
    ASSERT_EQ(put.wait_exit(), 0) << put.output();
    const std::string url = put.output().substr(put.output().rfind("http://"));
    // Terminal output ends lines with a carriage return before the newline, so the slug stops at
    // the first carriage return after the last URL.
    const std::string slug = url.substr(url.rfind('/') + 1, url.find('\r') - url.rfind('/') - 1);
    fs::remove_all(sandbox_.work() / "src");

    for (const std::string mode : {"curl", "wget"}) {
        settings("zip", mode);
        PtySession get(sandbox_, {"get", slug});
        // The download stops at the extraction prompt until a line is sent, so the answer is given
        // before waiting for the exit.
        ASSERT_TRUE(get.expect("Extract it now? [y/N]: ")) << get.output();
        get.send_line("y");
        ASSERT_EQ(get.wait_exit(), 0) << get.output();
        const std::string& out = get.output();
        EXPECT_TRUE(shows(out, "downloading: ")) << out;
        EXPECT_TRUE(shows(out, "verifying the download: ")) << out;
        EXPECT_TRUE(shows(out, "unpacking: ")) << out;
        EXPECT_EQ(out.find("% Total"), std::string::npos) << "one line, kevra's, not the tool's meter too";
        EXPECT_EQ(out.find("Saving to"), std::string::npos) << "nor the tool's chatter";
        // Exactly one f2.bin holding 300000 'c' bytes anywhere under the work folder shows a
        // single, whole extraction. The work folder is emptied after each tool so the count starts
        // over.
        std::size_t unpacked = 0;
        for (const auto& entry : fs::recursive_directory_iterator(sandbox_.work())) {
            unpacked += entry.path().filename() == "f2.bin" && Sandbox::read(entry.path()) == std::string(300000, 'c');
        }
        EXPECT_EQ(unpacked, 1u);
        for (const auto& entry : fs::directory_iterator(sandbox_.work())) fs::remove_all(entry.path());
    }
}

// At a terminal the progress line and the totals stand in for a line per
// entry, which -v brings back; logs keep them whatever is asked.
TEST_F(Progress, EntryLinesAtATerminalOnlyWhenAskedFor) {
    settings("zip");
    PtySession put(sandbox_, {"put", "src"});
    ASSERT_EQ(put.wait_exit(), 0) << put.output();
    // Without -v a terminal shows the totals but no per-entry adding lines.
    EXPECT_EQ(put.output().find("  adding: "), std::string::npos) << put.output();
    EXPECT_NE(put.output().find("archive size: "), std::string::npos);
    const std::string url = put.output().substr(put.output().rfind("http://"));
    const std::string slug = url.substr(url.rfind('/') + 1, url.find('\r') - url.rfind('/') - 1);

    PtySession verbose_put(sandbox_, {"put", "-v", "-f", "src"});
    ASSERT_EQ(verbose_put.wait_exit(), 0) << verbose_put.output();
    EXPECT_NE(verbose_put.output().find("  adding: src/f1.bin (300000 bytes)"), std::string::npos)
        << verbose_put.output();
    fs::remove_all(sandbox_.work() / "src");

    for (const bool verbose : {false, true}) {
        std::vector<std::string> args = {"get", slug};
        // --verbose goes right after "get", before the slug.
        if (verbose) args.insert(args.begin() + 1, "--verbose");
        PtySession get(sandbox_, args);
        ASSERT_TRUE(get.expect("Extract it now? [y/N]: ")) << get.output();
        get.send_line("y");
        ASSERT_EQ(get.wait_exit(), 0) << get.output();
        // The per-entry extracting line appears exactly when verbose is on, and the totals line in
        // both cases.
        EXPECT_EQ(get.output().find("  extracting: src/f2.bin") != std::string::npos, verbose) << get.output();
        EXPECT_NE(get.output().find("extraction complete: 3 entries into "), std::string::npos) << get.output();
        for (const auto& entry : fs::directory_iterator(sandbox_.work())) fs::remove_all(entry.path());
    }
}

// wget draws no meter for what it sends, and says where it saves the answer:
// at a terminal kevra draws the upload's line itself and keeps wget's words
// to itself.
TEST_F(Progress, UploadWithWget) {
    // Only PUT_MODE is set; the download mode and archive mode are left out of the config.
    sandbox_.write(sandbox_.home() / ".kevra" / "config", "PUT_MODE=wget\n");
    sandbox_.write("big.bin", std::string(3000000, 'x'));
    PtySession session(sandbox_, {"put", "big.bin"});
    ASSERT_EQ(session.wait_exit(), 0) << session.output();
    EXPECT_TRUE(shows(session.output(), "uploading: ")) << session.output();
    EXPECT_EQ(session.output().find("Saving to"), std::string::npos) << session.output();
}

// What zip and 7z do not keep of a folder is said at a terminal, so that
// the user may choose a tar format; the archive's bytes stay as they are.
TEST_F(Progress, WhatZipAnd7zDoNotKeepIsSaid) {
    // Mode 0755 makes run.sh executable, which only tar formats keep.
    sandbox_.write("tree/run.sh", "echo hi\n", 0755);
    sandbox_.write("tree/notes.txt", "notes\n");
    fs::create_directories(sandbox_.work() / "tree/empty");
    // Together with the empty folder, this link gives the "1 link, 1 empty folder" counted in the
    // summary, while the two regular files are kept.
    fs::create_symlink("notes.txt", sandbox_.work() / "tree/link");
    for (const std::string mode : {"zip", "7z"}) {
        settings(mode);
        PtySession session(sandbox_, {"put", "-f", "tree"});
        ASSERT_EQ(session.wait_exit(), 0) << session.output();
        EXPECT_NE(session.output().find("kept: 2 files; not stored by " + mode +
                                        ": 1 link, 1 empty folder; executable bits are kept only by tar formats"),
                  std::string::npos)
            << session.output();
        // Run without a terminal, the same upload leaves the summary line out of standard error.
        const auto logged = sandbox_.run({"put", "-f", "tree"});
        EXPECT_EQ(logged.exit_code, 0) << logged.err;
        EXPECT_EQ(logged.err.find("kept: "), std::string::npos) << "logs keep their lines";
    }
    settings("tar.zst");
    PtySession tar(sandbox_, {"put", "-f", "tree"});
    ASSERT_EQ(tar.wait_exit(), 0) << tar.output();
    EXPECT_EQ(tar.output().find("kept: "), std::string::npos) << "tar keeps them all";
}

TEST_F(Progress, TurnedOff) {
    // "off" turns progress off altogether, so no erase sequence is written even at a terminal.
    sandbox_.set_env("KEVRA_PROGRESS_AFTER", "off");
    settings("zip");
    PtySession session(sandbox_, {"put", "src"});
    ASSERT_EQ(session.wait_exit(), 0) << session.output();
    EXPECT_EQ(session.output().find(kErase), std::string::npos) << session.output();
}

}  // namespace
}  // namespace kevra
