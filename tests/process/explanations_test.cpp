// Failures a person at a terminal can act on: the lines a script reads stay
// exactly as they are, and a terminal also gets a sentence saying what to do.
#include <gtest/gtest.h>

#include "support/pty_session.h"
#include "support/service_sandbox.h"

namespace kevra {
namespace {

using testing::PtySession;
using testing::Sandbox;
using testing::ServiceSandbox;

// Runs the command under a pseudo-terminal so the program sees a terminal and adds its
// explanation; checks the exit status (1 by default) and returns everything shown on screen.
std::string screen_of(Sandbox& sandbox, const std::vector<std::string>& args, int expected_exit = 1) {
    PtySession session(sandbox, args);
    EXPECT_EQ(session.wait_exit(), expected_exit) << session.output();
    return session.output();
}

TEST(Explanations, AMissingProgramIsNamedWithHowToGetIt) {
    ServiceSandbox sandbox;
    const std::string slug = sandbox.service().add_upload("notes.txt", "some notes\n");
    // The config sets wget mode so that the second half covers the choice of download tool; with
    // only sh on PATH, curl is missing at first.
    sandbox.write(sandbox.home() / ".kevra" / "config", "GET_MODE=wget\n");
    sandbox.restrict_path_to_sandbox_bin();
    sandbox.link_system_tool("sh");

    // Without curl: the status request cannot be made.
    const std::string url = sandbox.url_of(slug);
    // Piped, the error keeps its form for scripts: the command that failed, then the OS cause.
    EXPECT_EQ(sandbox.run({"status", url}).err,
              "Error: run curl -I against " + url + "\n\nCaused by:\n    No such file or directory (os error 2)\n");
    // At a terminal the same failure also gets an install hint.
    std::string screen = screen_of(sandbox, {"status", url});
    EXPECT_NE(screen.find("curl is not installed (on Debian or Ubuntu, \"sudo apt install curl\" installs it)"),
              std::string::npos)
        << screen;

    // With curl but without wget in wget mode: the other tool is offered.
    sandbox.link_system_tool("curl");
    screen = screen_of(sandbox, {"get", url});
    EXPECT_NE(screen.find("wget is not installed"), std::string::npos) << screen;
    EXPECT_NE(screen.find("or let curl download: kevra mode get curl"), std::string::npos) << screen;
    // The failed get leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(sandbox.work() / "notes.txt"));
}

TEST(Explanations, AServiceAddressThatIsNoAddressIsNamed) {
    // Three rejected values: empty, a URL with a leading space, and an address with no scheme; a
    // terminal quotes the value exactly as set, space included.
    for (const std::string& base : std::vector<std::string>{"", " http://127.0.0.1:9", "127.0.0.1:9"}) {
        Sandbox sandbox;
        sandbox.set_env("PUBLIC_BASE_URL", base);
        const auto piped = sandbox.run({"status", "brave-red-fox"});
        EXPECT_EQ(piped.exit_code, 1);
        EXPECT_EQ(piped.err.find("PUBLIC_BASE_URL is"), std::string::npos) << "scripts keep their lines";
        const std::string screen = screen_of(sandbox, {"status", "brave-red-fox"});
        EXPECT_NE(screen.find("PUBLIC_BASE_URL is \"" + base + "\": set it to the service's address"),
                  std::string::npos)
            << "[" << base << "] " << screen;
    }
}

// A slug or URL copied with the space or line break around it is the share.
TEST(Explanations, TargetsArePastedWithWhiteSpaceAround) {
    ServiceSandbox sandbox;
    const std::string slug = sandbox.service().add_upload("notes.txt", "some notes\n");
    // A trailing newline, a leading space, and a URL followed by a space and CRLF must each reach
    // the share, both with the status word and as a bare argument.
    for (const std::string& target : {slug + "\n", " " + slug, sandbox.url_of(slug) + " \r\n"}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"status", target}, std::vector<std::string>{target}}) {
            const auto result = sandbox.run(args);
            EXPECT_EQ(result.exit_code, 0) << result.err;
            EXPECT_NE(result.out.find("notes.txt"), std::string::npos) << result.out;
        }
    }
    // get trims the same way and saves the file under the share's name.
    const auto fetched = sandbox.run({"get", slug + "\n"});
    EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
    EXPECT_EQ(Sandbox::read(sandbox.work() / "notes.txt"), "some notes\n");
}

TEST(Explanations, OtherToolsWordsForTheCommandsAreAnswered) {
    Sandbox sandbox;
    const struct {
        std::string word, answer;
    } cases[] = {
        {"upload", "kevra's word for upload is put: kevra put FILE-OR-FOLDER"},
        {"download", "kevra's word for download is get: kevra get SLUG-OR-URL"},
        {"info", "kevra's word for info is status: kevra status SLUG-OR-URL"},
    };
    // These words are not commands: piped, they fail as missing files with no hint, while a
    // terminal also points to kevra's own command.
    for (const auto& c : cases) {
        const auto piped = sandbox.run({c.word});
        EXPECT_EQ(piped.err.find("kevra's word"), std::string::npos);
        EXPECT_TRUE(piped.err.starts_with("Error: no file or folder named " + c.word)) << piped.err;
        const std::string screen = screen_of(sandbox, {c.word});
        EXPECT_NE(screen.find(c.answer), std::string::npos) << screen;
    }
}

}  // namespace
}  // namespace kevra
