// What "cmake --install" and the Debian package put on a machine.
#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace kevra {
namespace {

using testing::Sandbox;

// These are relative paths, sorted, one per line. Both the install and the package must match them
// exactly, so an extra or missing file fails either test.
const std::string kExpectedFiles =
    "bin/kevra\n"
    "share/bash-completion/completions/kevra\n"
    "share/fish/vendor_completions.d/kevra.fish\n"
    "share/man/man1/kevra.1\n"
    "share/zsh/site-functions/_kevra\n";

class Installation : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts from a fresh install under the sandbox. The ASSERT in SetUp keeps a
        // test body from running against a failed install.
        const auto installed = sandbox_.shell("cmake --install '" KEVRA_BUILD_DIR "' --prefix '" +
                                              (sandbox_.root() / "prefix").string() + "'");
        ASSERT_EQ(installed.exit_code, 0) << installed.err;
    }
    // This must be the same path that SetUp installs into.
    std::string prefix() const { return (sandbox_.root() / "prefix").string(); }
    Sandbox sandbox_;
};

TEST_F(Installation, ExactlyTheProgramItsManualAndCompletions) {
    // find lists files only, sed drops the leading "./", and sort brings the result into the order
    // of kExpectedFiles.
    EXPECT_EQ(sandbox_.shell("cd '" + prefix() + "' && find . -type f | sed 's,^./,,' | sort").out, kExpectedFiles);
    // -ww turns on all groff warnings, so the empty stderr check covers every one of them.
    const auto rendered = sandbox_.shell("groff -man -ww -Tutf8 '" + prefix() + "/share/man/man1/kevra.1'");
    EXPECT_EQ(rendered.exit_code, 0);
    EXPECT_EQ(rendered.err, "") << "the manual renders without warnings";
    EXPECT_NE(rendered.out.find("never speaks HTTP itself"), std::string::npos);
}

TEST_F(Installation, BashCompletesCommandsAndModeValues) {
    const std::string completion = prefix() + "/share/bash-completion/completions/kevra";
    // Bash would set COMP_WORDS and COMP_CWORD before calling _kevra, so the lambda sets them by
    // hand and echoes COMPREPLY joined by spaces. The index is the word being completed. For
    // example, index 3 in "kevra mode archive \"\"" is the empty fourth word. Running in an empty
    // directory keeps file names out of the replies.
    auto complete = [&](const std::string& words, int index) {
        return sandbox_
            .shell("mkdir -p empty && cd empty && bash -c '. \"" + completion + "\"; COMP_WORDS=(" + words +
                   "); COMP_CWORD=" + std::to_string(index) + "; _kevra; echo \"${COMPREPLY[*]}\"'")
            .out;
    };
    EXPECT_EQ(complete("kevra mo", 1), "mode\n");
    EXPECT_EQ(complete("kevra mode archive \"\"", 3),
              "zip 7z 7zip tar tar.gzip tar.gz gzip gz tar.zst tar.zstd zstd\n");
    EXPECT_EQ(complete("kevra mode hashcheck \"\"", 3), "on off\n");
    EXPECT_EQ(complete("kevra mode put w", 3), "wget\n");
    EXPECT_EQ(complete("kevra put -e \"\"", 3), "0 1 2 3 4 5 6 7\n");
    EXPECT_EQ(complete("kevra --v", 1), "--version\n");
    EXPECT_EQ(complete("kevra get --h", 2), "--help\n");
    EXPECT_EQ(complete("kevra get --v", 2), "--verbose\n");
    // An empty reply still prints the echo's newline.
    EXPECT_EQ(complete("kevra status --v", 2), "\n");
    EXPECT_EQ(complete("kevra mode s", 2), "service\n");
    EXPECT_EQ(complete("kevra mode service d", 3), "default\n");
}

TEST_F(Installation, ShellsCompleteRecentSharesNewestFirst) {
    const std::string completion = prefix() + "/share/bash-completion/completions/kevra";
    sandbox_.set_env("PUBLIC_BASE_URL", "https://share.example.org");
    // Times 1, 2 and 3 give c, b, a as newest first. The "damaged" line between records must be
    // passed over. Only a and c live on PUBLIC_BASE_URL.
    sandbox_.write(sandbox_.home() / ".kevra" / "history.jsonl",
                   "{\"archive\":null,\"blake3\":\"\",\"expiry\":0,\"name\":\"a\",\"password\":false,\"size\":1,"
                   "\"source\":\"/a\",\"time\":1,\"url\":\"https://share.example.org/brave-red-fox\"}\n"
                   "damaged\n"
                   "{\"archive\":null,\"blake3\":\"\",\"expiry\":0,\"name\":\"b\",\"password\":false,\"size\":1,"
                   "\"source\":\"/b\",\"time\":2,\"url\":\"https://elsewhere.example/calm-blue-owl\"}\n"
                   "{\"archive\":null,\"blake3\":\"\",\"expiry\":0,\"name\":\"c\",\"password\":false,\"size\":1,"
                   "\"source\":\"/c\",\"time\":3,\"url\":\"https://share.example.org/bold-red-elk\"}\n",
                   0600);
    // Here the first word is the installed binary's path, and printf puts each reply on its own
    // line so a reply is never split at spaces.
    auto complete = [&](const std::string& words, int index) {
        return sandbox_
            .shell("bash -c '. \"" + completion + "\"; COMP_WORDS=(" + prefix() + "/bin/kevra " + words +
                   "); COMP_CWORD=" + std::to_string(index) + "; _kevra; printf \"%s\\n\" \"${COMPREPLY[@]}\"'")
            .out;
    };
    // A slug only where it names the share on the service in use.
    EXPECT_EQ(complete("get \"\"", 2),
              "bold-red-elk\nhttps://share.example.org/bold-red-elk\nhttps://elsewhere.example/calm-blue-owl\n"
              "brave-red-fox\nhttps://share.example.org/brave-red-fox\n");
    // Index 4 completes "b", which matches both slugs. The URLs begin with "https", so they drop
    // out.
    EXPECT_EQ(complete("status -p pw b", 4), "bold-red-elk\nbrave-red-fox\n");
    EXPECT_EQ(complete("history --forget bo", 3), "bold-red-elk\n");
    EXPECT_EQ(complete("get --o", 2), "--output\n") << "options are not mixed with shares";

    // fish and zsh offer the same words in the same order. fish answers
    // itself; zsh's completion system needs its line editor, so its
    // functions stand in with ones that print what is offered.
    sandbox_.add_tool("kevra", "exec '" + prefix() + "/bin/kevra' \"$@\"\n");
    const std::string newest_first =
        "bold-red-elk\nhttps://share.example.org/bold-red-elk\nhttps://elsewhere.example/calm-blue-owl\n"
        "brave-red-fox\nhttps://share.example.org/brave-red-fox\n";
    // cut -f1 keeps each candidate and drops the description fish adds after a tab.
    const auto fish = sandbox_.shell("fish --no-config -c \"source '" + prefix() +
                                     "/share/fish/vendor_completions.d/kevra.fish'; complete -C 'kevra get '\" | cut -f1");
    EXPECT_EQ(fish.out, newest_first) << fish.err;
    // The stubs stand in for zsh's completion system. compadd drops its first two arguments and an
    // optional "--", then prints the words. _arguments goes straight to the recent-shares
    // function. _describe and _files print nothing, so only shares appear. complete_for sets words
    // and CURRENT (3 for "kevra status \"\"") before sourcing the function file.
    const auto zsh = sandbox_.shell(
        "zsh -f -c 'compadd() { shift 2; [[ $1 == -- ]] && shift; print -l -- \"$@\"; }; "
        "_arguments() { _kevra_recent_shares; }; _describe() {}; _files() {}; "
        "complete_for() { local -a words; words=(\"$@\"); local CURRENT=$#; source \"" +
        prefix() + "/share/zsh/site-functions/_kevra\"; }; complete_for kevra status \"\"'");
    EXPECT_EQ(zsh.out, newest_first) << zsh.err;
}

TEST_F(Installation, BashCompletesNamesWithSpacesAndFolders) {
    const std::string completion = prefix() + "/share/bash-completion/completions/kevra";
    // A file and a folder share the prefix "my ", so each spaced name must come back whole.
    sandbox_.write("names/my report.pdf", "x");
    sandbox_.write("names/my photos/a.jpg", "x");
    // One completion per line: a name with a space must come back whole.
    auto complete = [&](const std::string& words, int index) {
        // Sorting makes the comparison independent of the order in which bash returns matches.
        return sandbox_
            .shell("cd names && bash -c '. \"" + completion + "\"; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                   std::to_string(index) + "; _kevra; printf \"%s\\n\" \"${COMPREPLY[@]}\"' | sort")
            .out;
    };
    EXPECT_EQ(complete("kevra put my", 2), "my photos\nmy report.pdf\n");
    EXPECT_EQ(complete("kevra \"my p\"", 1), "my photos\n");
    EXPECT_EQ(complete("kevra \"my photos/\"", 1), "my photos/a.jpg\n") << "a tab goes on into a folder";
    // The file-name treatment is asked of bash for the files it offers.
    EXPECT_NE(Sandbox::read(completion).find("compopt -o filenames"), std::string::npos);
}

TEST_F(Installation, DebianPackage) {
    const std::string out = (sandbox_.root() / "deb").string();
    const auto packed = sandbox_.shell("cpack --config '" KEVRA_BUILD_DIR "/CPackConfig.cmake' -B '" + out + "'");
    ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
    // The file name is fixed by package, version and architecture. A version change must update it
    // and the Version check below.
    const std::string deb = out + "/kevra_1.8.0_amd64.deb";
    EXPECT_EQ(sandbox_.shell("dpkg-deb -f '" + deb + "' Package Version").out, "Package: kevra\nVersion: 1.8.0\n");
    const std::string depends = sandbox_.shell("dpkg-deb -f '" + deb + "' Depends").out;
    EXPECT_TRUE(depends.starts_with("curl, ")) << "uploads and status need curl: " << depends;
    EXPECT_EQ(depends.find("wget"), std::string::npos) << depends;
    EXPECT_EQ(sandbox_.shell("dpkg-deb -f '" + deb + "' Recommends").out, "wget\n");
    EXPECT_NE(depends.find("libc6"), std::string::npos) << "library dependencies are computed";
    // The sixth column of dpkg-deb -c is the path. Lines ending in "/" are directories. Stripping
    // "./usr/" leaves paths relative to the install root, comparable with the same list as the
    // prefix install.
    EXPECT_EQ(
        sandbox_.shell("dpkg-deb -c '" + deb + "' | awk '{print $6}' | grep -v '/$' | sed 's,^./usr/,,' | sort").out,
        kExpectedFiles);
}

}  // namespace
}  // namespace kevra
