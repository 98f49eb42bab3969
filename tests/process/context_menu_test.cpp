// --add-to-context-menu / --remove-from-context-menu, and the launcher they install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/pty_session.h"
#include "support/sandbox.h"

namespace kevra {
namespace {

using testing::PtySession;
using testing::Sandbox;
namespace fs = std::filesystem;

// The order matters: index 0 is the launcher script that every other entry invokes, 1 is the
// Nautilus Python extension, 2 to 4 are the Nautilus, Nemo and Caja script wrappers, and 5 and 6
// are the two KDE service menu copies; the tests reach each file by its index.
const std::vector<std::string> kFiles = {
    ".local/share/kevra/context-upload.sh",
    ".local/share/nautilus-python/extensions/kevra_upload.py",
    ".local/share/nautilus/scripts/kevrashare Upload",
    ".local/share/nemo/scripts/kevrashare Upload",
    ".config/caja/scripts/kevrashare Upload",
    ".local/share/kio/servicemenus/kevra-upload.desktop",
    ".local/share/kservices5/ServiceMenus/kevra-upload.desktop",
};

// Keeps the permission bits, including setuid, setgid and sticky, and drops the file type, so a
// regular executable reports 0755; a path that cannot be stat'ed reports 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A home folder whose path needs quoting for both the shell and Python.
class ContextMenu : public ::testing::Test {
protected:
    void SetUp() override {
        // The name holds a single quote, a double quote and a trailing backslash, so any file that
        // embeds the home path without the right quoting for sh or for a Python string literal
        // fails the comparisons below.
        home_ = sandbox_.root() / "it's a \"home\\";
        fs::create_directories(home_);
        sandbox_.set_env("HOME", home_.string());
    }
    Sandbox sandbox_;
    fs::path home_;
};

TEST_F(ContextMenu, InstallWritesTheSevenFiles) {
    const auto result = sandbox_.run({"--add-to-context-menu"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "installed Linux context menu integration\n");

    const std::string launcher = (home_ / kFiles[0]).string();
    // Inside sh single quotes nothing can be escaped, so each ' becomes '"'"' (close, a
    // double-quoted quote, reopen): it's turns into it'"'"'s, while the double quote and the
    // backslash stay as they are.
    const std::string quoted_launcher =
        "'" + (sandbox_.root() / "it'\"'\"'s a \"home\\").string() + "/.local/share/kevra/context-upload.sh'";
    const std::string script = Sandbox::read(launcher);
    const std::string quoted_program = "'" + testing::kevra_binary().string() + "'";
    // The launcher holds the program's path in BIN, quoted the same way, and its own path in SELF.
    EXPECT_TRUE(script.starts_with("#!/bin/sh\nset -eu\nBIN=" + quoted_program + "\nSELF=\"$0\"\n")) << script;
    EXPECT_TRUE(script.ends_with("  *)\n    open_term \"$@\"\n    ;;\nesac\n"));

    const std::string python = Sandbox::read(home_ / kFiles[1]);
    std::string python_path;
    for (char c : launcher) {
        if (c == '\\' || c == '"') python_path.push_back('\\');
        python_path.push_back(c);
    }
    EXPECT_NE(python.find("\nWRAPPER = \"" + python_path + "\"\n"), std::string::npos) << python;
    EXPECT_TRUE(python.starts_with("from gi.repository import GObject, Nautilus\n"));
    EXPECT_TRUE(python.ends_with("        subprocess.Popen([WRAPPER] + paths, start_new_session=True)\n"));

    // Each file-manager script only execs the launcher, passing every argument through.
    for (int i = 2; i <= 4; ++i) {
        EXPECT_EQ(Sandbox::read(home_ / kFiles[i]), "#!/bin/sh\nexec " + quoted_launcher + " \"$@\"\n");
    }
    // Compared byte for byte; %F hands every selected file to the launcher in one call.
    const std::string desktop =
        "[Desktop Entry]\nType=Service\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
        "MimeType=application/octet-stream;inode/directory;all/allfiles;\nActions=kevraUpload;\n\n"
        "[Desktop Action kevraUpload]\nName=kevrashare Upload\nIcon=folder-upload\nExec=" +
        quoted_launcher + " %F\n";
    EXPECT_EQ(Sandbox::read(home_ / kFiles[5]), desktop);
    EXPECT_EQ(Sandbox::read(home_ / kFiles[6]), desktop);

    // Files that are run directly must be exactly 0755; the Python extension and the desktop
    // entries may have no execute bit at all, whatever their other bits.
    for (int i : {0, 2, 3, 4}) EXPECT_EQ(mode_of(home_ / kFiles[i]), 0755u) << kFiles[i];
    for (int i : {1, 5, 6}) EXPECT_EQ(mode_of(home_ / kFiles[i]) & 0111, 0u) << kFiles[i];
}

// A line break in the home folder's path would cut the Python string and
// the desktop entry's Exec line in two: nothing is installed, and the
// reason is given.
TEST_F(ContextMenu, AHomeWithALineBreakIsRefused) {
    const fs::path broken = sandbox_.root() / "line\nbreak";
    // The refusal happens before anything is written, so neither .local nor .config may appear;
    // the message shows the break escaped as \n.
    fs::create_directories(broken);
    sandbox_.set_env("HOME", broken.string());
    const auto result = sandbox_.run({"--add-to-context-menu"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("line\\nbreak/.local/share/kevra/context-upload.sh holds a line break"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(broken / ".local")) << "nothing was written";
    EXPECT_FALSE(fs::exists(broken / ".config"));
}

TEST_F(ContextMenu, RemoveTwiceAndStopAtAFolder) {
    ASSERT_EQ(sandbox_.run({"--add-to-context-menu"}).exit_code, 0);
    // The second round removes files that are already gone and must still succeed with the same
    // message.
    for (int round = 0; round < 2; ++round) {
        const auto result = sandbox_.run({"--remove-from-context-menu"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "removed Linux context menu integration\n");
        for (const auto& file : kFiles) EXPECT_FALSE(fs::exists(home_ / file)) << file;
    }

    ASSERT_EQ(sandbox_.run({"--add-to-context-menu"}).exit_code, 0);
    // Turning the Nemo script (index 3) into a folder makes its removal fail; index 2 is already
    // gone while 4 to 6 remain, so removal goes in kFiles order and stops at the first error.
    fs::remove(home_ / kFiles[3]);
    fs::create_directory(home_ / kFiles[3]);
    const auto result = sandbox_.run({"--remove-from-context-menu"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "Error: remove " + (home_ / kFiles[3]).string() + "\n\nCaused by:\n    Is a directory (os error 21)\n");
    EXPECT_FALSE(fs::exists(home_ / kFiles[2]));
    for (int i = 4; i <= 6; ++i) EXPECT_TRUE(fs::exists(home_ / kFiles[i])) << kFiles[i];
}

TEST_F(ContextMenu, LauncherAsksInPlaceWithoutATerminalEmulator) {
    ASSERT_EQ(sandbox_.run({"--add-to-context-menu"}).exit_code, 0);
    // Point the launcher at a stand-in that records how it was called and fails.
    const fs::path launcher = home_ / kFiles[0];
    std::string script = Sandbox::read(launcher);
    const std::size_t bin_line = script.find("BIN=");
    // Only the value on the BIN= line is replaced, up to but not including its newline, so the
    // rest of the launcher runs unchanged.
    script.replace(bin_line, script.find('\n', bin_line) - bin_line,
                   "BIN='" + (sandbox_.bin() / "fake-kevra").string() + "'");
    sandbox_.write(launcher, script, 0755);
    // fake-kevra writes the upload-client and password variables and then its arguments, one per
    // line, to fake.args, and exits 3 so the launcher's failure path runs.
    sandbox_.add_tool("fake-kevra", "printf '%s\\n' \"$KEVRA_UPLOAD_CLIENT\" \"$KEVRA_PASSWORD\" \"$@\" > "
                                    "\"$HOME/fake.args\"\nexit 3\n");
    // With only the sandbox bin on PATH no terminal emulator can be found, so the launcher prompts
    // in the pseudo-terminal it was started from; stty is linked back in, and echo must be off
    // before the password is typed.
    sandbox_.restrict_path_to_sandbox_bin();
    sandbox_.link_system_tool("stty");

    // Every file selected goes to one command.
    PtySession session(sandbox_, {"/some/file.txt", "/some/other file.txt"}, launcher);
    ASSERT_TRUE(session.expect("Password for upload (press Enter for no password): "));
    ASSERT_TRUE(session.wait_for_echo_off());
    session.send_line("hunter2");
    ASSERT_TRUE(session.expect("Expiry policy number (press Enter for 0): "));
    // The usage allows -e 0-7, so 9 is rejected and 0 is used, which appears as "-e 0" in the
    // recorded arguments.
    session.send_line("9");
    ASSERT_TRUE(session.expect("Invalid expiry policy, using default 0."));
    ASSERT_TRUE(session.expect("\nPress Enter to close... "));
    session.send_line("");
    // fake-kevra's exit status 3 comes back through the launcher after the Enter-to-close pause.
    EXPECT_EQ(session.wait_exit(), 3) << session.output();
    EXPECT_EQ(session.output().find("hunter2"), std::string::npos);
    // The password reaches kevra through its environment, out of the process list.
    EXPECT_EQ(Sandbox::read(home_ / "fake.args"), "linux_context\nhunter2\nput\n-f\n-e\n0\n/some/file.txt\n/some/other file.txt\n");
}

}  // namespace
}  // namespace kevra
