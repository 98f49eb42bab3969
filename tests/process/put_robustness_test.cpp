// Uploads in real life: changed sources, signals, two commands at once,
// full disks, odd names and folders as people have them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <chrono>
#include <thread>

#include "support/pty_session.h"
#include "support/service_sandbox.h"
#include "upload/hash_verification.h"

namespace kevra {
namespace {

using testing::PtySession;
using testing::Sandbox;
using testing::ServiceSandbox;
using testing::StdinSource;
namespace fs = std::filesystem;

const std::string kEmptyState = "{\n  \"uploads\": {}\n}";

std::string bytes_of(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1664525 + 1013904223;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// Whether a process whose command line mentions `needle` still runs.
bool process_running(const std::string& needle) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string command = Sandbox::read(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(needle) != std::string::npos && command.find("wget") != std::string::npos) return true;
    }
    return false;
}

// The slug of the URL a successful put printed.
std::string slug_in(const std::string& out) {
    const std::string url = out.substr(0, out.find('\n'));
    return url.substr(url.rfind('/') + 1);
}

// A service that takes the connection and never answers.
class SilentService {
public:
    SilentService() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 8) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
        port_ = ntohs(address.sin_port);
    }
    ~SilentService() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentService(const SilentService&) = delete;
    SilentService& operator=(const SilentService&) = delete;
    bool listening() const { return listening_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    bool listening_ = false;
    int port_ = 0;
};

class Robust : public ::testing::Test {
protected:
    std::string state() const { return Sandbox::read(sandbox_.home() / ".kevra" / "uploads.json"); }
    void settings(const std::string& text) { sandbox_.write(sandbox_.home() / ".kevra" / "config", text); }
    std::size_t reservations() const {
        std::size_t count = 0;
        for (const auto& request : sandbox_.service().requests()) count += request.path == "/reserve" ? 1 : 0;
        return count;
    }
    // Starts kevra in the background with `args`; gives its process id.
    pid_t start(const std::vector<std::string>& args, const std::string& input_file = "/dev/null") {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);  // a group of its own, as a terminal's job is
            std::vector<std::string> env = sandbox_.environment();
            std::vector<std::string> argv_text{testing::kevra_binary().string()};
            argv_text.insert(argv_text.end(), args.begin(), args.end());
            std::vector<char*> argv, envp;
            for (auto& a : argv_text) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::dup2(::open(input_file.c_str(), O_RDONLY), 0);
            ::dup2(::open("/dev/null", O_WRONLY), 1);
            ::dup2(::open("/dev/null", O_WRONLY), 2);
            if (::chdir(sandbox_.work().c_str()) != 0) ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::setpgid(pid, pid);  // here too: the group exists before anything is sent to it
        return pid;
    }
    // Waits until the stand-in tool has written its process id; 0 on timeout.
    pid_t tool_pid() const {
        for (int i = 0; i < 500; ++i) {
            if (fs::exists(sandbox_.home() / "tool.pid")) {
                const std::string text = Sandbox::read(sandbox_.home() / "tool.pid");
                if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stoi(text));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }
    static bool gone(pid_t pid) {
        for (int i = 0; i < 250; ++i) {
            if (::kill(pid, 0) != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    mutable ServiceSandbox sandbox_;
};

TEST_F(Robust, AFailedVerificationIsAFailure) {
    sandbox_.write("f.bin", bytes_of(50000, 1));
    local::ServiceFaults faults;
    faults.flip_stored_byte = 1234;
    sandbox_.service().set_faults(faults);
    const auto result = sandbox_.run({"put", "f.bin"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "") << "no URL is shared";
    EXPECT_NE(result.err.find("WARNING: uploaded hash does not match source hash!\n"), std::string::npos);
    EXPECT_TRUE(result.err.ends_with("Error: the service's copy differs from what was sent, so it was not shared "
                                     "whole; run the command again to upload it anew\n"))
        << result.err;
    EXPECT_EQ(state(), kEmptyState) << "the next run starts a new upload";
}

// A service that calls an upload complete before it holds the bytes, or
// that answers with an error, is not taken at its word: the URL is shared
// only when the size and the hash it gives are the file's, and nothing is
// sent on an error answer.
TEST_F(Robust, TheServicesWordIsChecked) {
    sandbox_.write("f.bin", bytes_of(50000, 7));
    const std::string refused = "Error: the service's copy differs from what was sent, so it was not shared whole; "
                                "run the command again to upload it anew\n\nCaused by:\n    ";
    const struct {
        std::string what;
        bool withhold_checksum;
        std::string settings;
        std::string cause;  ///< empty: the hash verdict alone
    } lies[] = {
        {"complete at once, with the checksum of what it holds", false, "", ""},
        {"complete at once, with no checksum", true, "",
         "the service says it holds 0 bytes (upload-offset), but the file has 50000"},
        {"complete at once, without hash verification", true, "HASHCHECK=off\n",
         "the service says it holds 0 bytes (upload-offset), but the file has 50000"},
    };
    for (const auto& lie : lies) {
        settings(lie.settings);
        local::ServiceFaults faults;
        faults.claim_complete = true;
        faults.withhold_checksum = lie.withhold_checksum;
        sandbox_.service().set_faults(faults);
        const auto result = sandbox_.run({"put", "f.bin"});
        EXPECT_EQ(result.exit_code, 1) << lie.what;
        EXPECT_EQ(result.out, "") << lie.what << ": no URL is shared";
        if (lie.cause.empty()) {
            EXPECT_NE(result.err.find("WARNING: uploaded hash does not match source hash!"), std::string::npos);
        } else {
            EXPECT_TRUE(result.err.ends_with(refused + lie.cause + "\n")) << lie.what << ": " << result.err;
        }
    }
    // Resumed after a dropped connection, the service now says the rest
    // arrived, though it holds only the first part: its checksum tells.
    settings("");
    local::ServiceFaults dropped;
    dropped.abort_put_after_bytes = 20000;
    sandbox_.service().set_faults(dropped);
    ASSERT_EQ(sandbox_.run({"put", "f.bin"}).exit_code, 1);
    local::ServiceFaults lying;
    lying.claim_complete = true;
    sandbox_.service().set_faults(lying);
    auto result = sandbox_.run({"put", "f.bin"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("the service says it holds 20000 bytes (upload-offset), but the file has 50000"),
              std::string::npos)
        << result.err;

    // An error answer to the status request ends the put before any transfer.
    sandbox_.service().set_faults(dropped);
    ASSERT_EQ(sandbox_.run({"put", "f.bin"}).exit_code, 1);
    const std::string url = state().substr(state().find("http://"));
    const std::string slug = url.substr(url.rfind('/') + 1, url.find('"') - url.rfind('/') - 1);
    local::ServiceFaults failing;
    failing.status_override["/" + slug] = 500;
    sandbox_.service().set_faults(failing);
    const std::size_t puts_before = [&] {
        std::size_t count = 0;
        for (const auto& request : sandbox_.service().requests()) count += request.method == "PUT";
        return count;
    }();
    result = sandbox_.run({"put", "f.bin"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.ends_with("Error: the service answered 500 Internal Server Error for " +
                                     sandbox_.url_of(slug) + "\n"))
        << result.err;
    std::size_t puts_after = 0;
    for (const auto& request : sandbox_.service().requests()) puts_after += request.method == "PUT";
    EXPECT_EQ(puts_after, puts_before) << "nothing was sent";
}

// A file is hashed once: a rerun on a file unchanged since takes the hash
// recorded for it, while a file whose bytes may have changed (a copy kept
// its times, a rewrite put its time back, a truncation and regrowth) is
// read again, and never resumed onto the old bytes.
TEST_F(Robust, AFileIsHashedOnce) {
    sandbox_.set_env("KEVRA_PROGRESS_AFTER", "0");
    const fs::path file = sandbox_.write("f.bin", bytes_of(600000, 11));
    // Only a file whose change time lies two seconds in the past is recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    const auto put_at_a_terminal = [&](bool interrupted) {
        local::ServiceFaults faults;
        faults.never_offer_existing = true;  // every run sends
        if (interrupted) faults.abort_put_after_bytes = 100000;
        sandbox_.service().set_faults(faults);
        PtySession session(sandbox_, {"put", "f.bin"});
        EXPECT_EQ(session.wait_exit(), interrupted ? 1 : 0) << session.output();
        return session.output();
    };
    EXPECT_NE(put_at_a_terminal(true).find("hashing f.bin"), std::string::npos);
    const std::string resumed = put_at_a_terminal(false);
    EXPECT_EQ(resumed.find("hashing f.bin"), std::string::npos) << "the recorded hash is taken: " << resumed;
    EXPECT_NE(resumed.find("resuming at byte"), std::string::npos) << resumed;

    const std::string changes[] = {
        "cp f.bin saved && head -c 600000 /dev/urandom > other && touch -r f.bin other && cp -p other f.bin",
        "cp -p f.bin saved && head -c 600000 /dev/urandom > f.bin && touch -r saved f.bin",
        "cp -p f.bin saved && head -c 300000 saved > f.bin && cat saved | tail -c 300000 >> f.bin && touch -r saved f.bin",
    };
    for (const auto& change : changes) {
        put_at_a_terminal(true);
        ASSERT_EQ(sandbox_.shell(change).exit_code, 0) << change;
        const std::string expected = Sandbox::read(file);
        const std::string again = put_at_a_terminal(false);
        EXPECT_NE(again.find("hashing f.bin"), std::string::npos) << change << ": read again";
        const std::string url = again.substr(again.rfind("http://"));
        EXPECT_EQ(sandbox_.service().stored_bytes(url.substr(url.rfind('/') + 1, url.find('\r') - url.rfind('/') - 1)),
                  expected)
            << change;
    }
}

TEST_F(Robust, OnlyTheSameBytesAreResumed) {
    const fs::path file = sandbox_.write("f.bin", bytes_of(60000, 1));
    local::ServiceFaults faults;
    faults.abort_put_after_bytes = 20000;
    const auto interrupt = [&](const std::vector<std::string>& args) {
        sandbox_.service().set_faults(faults);
        ASSERT_EQ(sandbox_.run(args).exit_code, 1);
        sandbox_.service().set_faults({});
    };
    // Replaced with other bytes of the same size, the old time kept (cp -p, touch -r).
    interrupt({"put", "f.bin"});
    EXPECT_NE(state().find("\"blake3\": \"" + *hash_file_blake3(file) + "\""), std::string::npos) << state();
    const std::string replaced = bytes_of(60000, 2);
    sandbox_.write("other.bin", replaced);
    ASSERT_EQ(sandbox_.shell("touch -r f.bin other.bin && cp -p other.bin f.bin").exit_code, 0);
    auto result = sandbox_.run({"put", "f.bin"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.err.starts_with(
        file.string() + " changed since its upload started; starting a new upload instead of resuming\n"));
    EXPECT_EQ(sandbox_.service().stored_bytes(slug_in(result.out)), replaced);

    // Cut short with the old time kept: a new upload, never a resume that cannot fit.
    sandbox_.write("f.bin", bytes_of(60000, 5));
    interrupt({"put", "f.bin"});
    ASSERT_EQ(sandbox_.shell("cp -p f.bin saved && head -c 30000 saved > f.bin && touch -r saved f.bin").exit_code, 0);
    result = sandbox_.run({"put", "f.bin"});
    ASSERT_EQ(result.exit_code, 0) << result.err;

    // A folder whose archive format changed between the runs.
    sandbox_.write("dir/a.bin", bytes_of(80000, 3));
    settings("ARCHIVE_MODE=zip\nARCHIVE_ZIP_LEVEL=0\n");
    faults.abort_put_after_bytes = 30000;
    interrupt({"put", "dir"});
    settings("ARCHIVE_MODE=7z\n");
    const std::size_t before = reservations();
    result = sandbox_.run({"put", "dir"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(reservations(), before + 1) << "a new upload, not a zip finished with a 7z tail";
    EXPECT_EQ(sandbox_.service().stored_bytes(slug_in(result.out)).substr(0, 2), "7z");
}

TEST_F(Robust, SignalsEndTheWholeRun) {
    // The stand-in tool writes its process id and waits, as a slow transfer would.
    sandbox_.add_tool("curl", "[ \"$2\" = --fail-with-body ] && { echo $$ > \"$HOME/tool.pid\"; exec sleep 60; }\n"
                              "exec /usr/bin/curl \"$@\"\n");
    const fs::path input = sandbox_.write(sandbox_.root() / "piped", "piped data");
    for (const int signal_number : {SIGTERM, SIGHUP, SIGQUIT}) {
        fs::remove(sandbox_.home() / "tool.pid");
        const pid_t kevra = start({"put", "notes.txt"}, input.string());
        const pid_t tool = tool_pid();
        ASSERT_NE(tool, 0) << signal_number;
        EXPECT_FALSE(fs::is_empty(sandbox_.tmp())) << "the capture of the piped data";
        ::kill(kevra, signal_number);
        int status = 0;
        ::waitpid(kevra, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << signal_number;
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
        EXPECT_TRUE(gone(tool)) << "the tool does not outlive kevra";
        EXPECT_TRUE(fs::is_empty(sandbox_.tmp())) << "no temporary file is left, signal " << signal_number;
    }
    // Killed outright: the tool dies with kevra all the same.
    fs::remove(sandbox_.home() / "tool.pid");
    const pid_t kevra = start({"put", "notes.txt"}, input.string());
    const pid_t tool = tool_pid();
    ASSERT_NE(tool, 0);
    ::kill(kevra, SIGKILL);
    ::waitpid(kevra, nullptr, 0);
    EXPECT_TRUE(gone(tool));

    // A download without metadata writes into a private folder of its own,
    // which a signal removes like every temporary file.
    const std::string slug = sandbox_.service().add_upload("data.bin", "data");
    settings("GET_MODE=wget\n");
    sandbox_.add_tool("curl", "exit 7\n");  // no metadata
    sandbox_.add_tool("wget", "echo partial > \"$3/data.bin\"; echo $$ > \"$HOME/tool.pid\"; exec sleep 60\n");
    for (const int signal_number : {SIGTERM, SIGHUP, SIGQUIT}) {
        fs::remove(sandbox_.home() / "tool.pid");
        const pid_t getting = start({"get", slug});
        ASSERT_NE(tool_pid(), 0) << signal_number;
        ::kill(getting, signal_number);
        int status = 0;
        ::waitpid(getting, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
        EXPECT_TRUE(fs::is_empty(sandbox_.work())) << "no download folder is left, signal " << signal_number;
    }
}

// Another user of the temporary folder may hold the names kevra gives its
// temporary files (every archive name a folder can get, the piped data's
// and the comparison copy's for the seconds to come): the upload still goes
// ahead, in a folder of kevra's own, and leaves nothing behind.
TEST_F(Robust, TakenTemporaryNamesBlockNothing) {
    sandbox_.write("docs/a.txt", "alpha");
    sandbox_.write("same.txt", "same bytes");
    const std::string held = sandbox_.service().add_upload("same.txt", "same bytes");
    std::vector<fs::path> planted;
    for (int number = 0; number < 1000; ++number) {
        char name[32];
        std::snprintf(name, sizeof name, "archive%03d_docs.zip", number);
        planted.push_back(sandbox_.write(sandbox_.tmp() / name, ""));
    }
    const auto now = static_cast<long>(std::time(nullptr));
    for (long second = now; second < now + 30; ++second) {
        planted.push_back(sandbox_.write(sandbox_.tmp() / ("kevra-stdin-" + std::to_string(second) + "-piped.txt"), ""));
        planted.push_back(sandbox_.write(sandbox_.tmp() / ("kevra-compare-" + std::to_string(second) + ".bin"), ""));
    }
    auto result = sandbox_.run({"put", "docs"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("/archive"), std::string::npos) << result.err;
    result = sandbox_.run({"put", "piped.txt"}, StdinSource::pipe("piped"));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    result = sandbox_.run({"put", "same.txt"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(slug_in(result.out).empty(), false);
    EXPECT_NE(result.err.find("file already exists on the server"), std::string::npos) << result.err;
    (void)held;
    for (const auto& path : planted) fs::remove(path);
    EXPECT_TRUE(fs::is_empty(sandbox_.tmp())) << "nothing of kevra's is left";
}

TEST_F(Robust, AClosedTerminalLeavesNoWgetRunning) {
    SilentService silent;
    ASSERT_TRUE(silent.listening());
    sandbox_.set_env("PUBLIC_BASE_URL", silent.url());
    sandbox_.restrict_path_to_sandbox_bin();
    sandbox_.link_system_tool("wget");  // no curl: the download goes straight to wget
    settings("GET_MODE=wget\n");
    const pid_t kevra = start({"get", "brave-red-fox"});
    // Once wget runs, kevra is waiting on it (however slowly a loaded
    // machine started it): that is the moment under test.
    for (int waited = 0; !process_running("brave-red-fox") && waited < 3000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(process_running("brave-red-fox"));
    ::kill(-kevra, SIGHUP);  // the whole job, as a closing terminal does
    int status = 0;
    ::waitpid(kevra, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGHUP) << status;
    EXPECT_FALSE(fs::exists(sandbox_.work() / "wget-log")) << "wget did not carry on in the background";
    EXPECT_FALSE(process_running("brave-red-fox")) << "no wget left running";
}

// A service that takes the connection and never answers, and a lock that
// another program keeps: neither makes a command wait for ever, nor in
// silence; each failure names the limit.
TEST_F(Robust, NothingWaitsForEverOrInSilence) {
    std::optional<SilentService> silent(std::in_place);
    ASSERT_TRUE(silent->listening());
    const std::string real_service = sandbox_.service().base_url();
    sandbox_.set_env("PUBLIC_BASE_URL", silent->url());
    sandbox_.set_env("KEVRA_TIMEOUT", "1");
    sandbox_.write("f.txt", "f");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "brave-red-fox"},
                                                 std::vector<std::string>{"put", "f.txt"}}) {
        const auto result = sandbox_.run(args);
        EXPECT_EQ(result.exit_code, 1) << args[0];
        EXPECT_NE(result.err.find("127.0.0.1 sent or took nothing for 1 second (KEVRA_TIMEOUT sets the limit)"),
                  std::string::npos)
            << result.err;
    }
    // At a terminal the wait has a line of its own after the first second.
    testing::PtySession waiting(sandbox_, {"status", "brave-red-fox"});
    EXPECT_EQ(waiting.wait_exit(), 1);
    EXPECT_NE(waiting.output().find("\r\x1b[Kwaiting for the service: "), std::string::npos) << waiting.output();
    silent.reset();

    // Another program holds ~/.kevra/lock: kevra says what it waits for,
    // gives up, and has reserved nothing meanwhile.
    sandbox_.set_env("PUBLIC_BASE_URL", real_service);
    sandbox_.set_env("KEVRA_TIMEOUT", "2");
    const fs::path lock = sandbox_.write(sandbox_.home() / ".kevra" / "lock", "");
    const int held = ::open(lock.c_str(), O_RDWR);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto result = sandbox_.run({"put", "f.txt"});
    ::close(held);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("waiting for another kevra command to finish with " + lock.string()), std::string::npos)
        << result.err;
    EXPECT_TRUE(result.err.ends_with("Error: lock " + lock.string() +
                                     "\n\nCaused by:\n    another program has held it for 2 seconds; try again later\n"))
        << result.err;
    EXPECT_EQ(reservations(), 0u);
}

TEST_F(Robust, CtrlBackslashAtAHiddenPromptGivesTheTerminalBack) {
    const std::string slug = sandbox_.service().add_upload("locked.txt", "x", "pw");
    PtySession session(sandbox_, {"get", slug});
    ASSERT_TRUE(session.expect("Enter Password: "));
    ASSERT_TRUE(session.wait_for_echo_off());
    session.send_keys("\x1c");
    EXPECT_EQ(session.wait_exit(), 128 + SIGQUIT);
    EXPECT_TRUE(session.echo_is_on());
}

TEST_F(Robust, TwoCommandsAtOnceLoseNothing) {
    local::ServiceFaults faults;
    faults.keep_put_bytes = 100;
    sandbox_.service().set_faults(faults);
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) sandbox_.write(name, bytes_of(20000, name[0]));
    for (int round = 0; round < 3; ++round) {
        fs::remove(sandbox_.home() / ".kevra" / "uploads.json");
        const std::string kevra = testing::kevra_binary().string();
        sandbox_.shell("for f in a b c; do '" + kevra + "' put $f.bin > /dev/null 2>&1 & done; wait");
        for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
            EXPECT_NE(state().find((sandbox_.work() / name).string()), std::string::npos) << name << " in round "
                                                                                        << round;
        }
    }
    sandbox_.service().set_faults({});

    // Changes of different settings made at the same moment are all kept;
    // a settings copy a killed save left behind is removed.
    const fs::path abandoned = sandbox_.write(sandbox_.home() / ".kevra" / ".config.tmp-1-2", "ARCHIVE_PASSWORD=x\n");
    for (int round = 0; round < 10; ++round) {
        const bool odd = round % 2 == 1;
        settings("");
        const std::string kevra = testing::kevra_binary().string();
        sandbox_.shell("'" + kevra + "' mode get " + (odd ? "curl" : "wget") + " & '" + kevra + "' mode hashcheck " +
                       (odd ? "off" : "on") + " & '" + kevra + "' mode put " + (odd ? "wget" : "curl") + " & wait");
        const std::string config = Sandbox::read(sandbox_.home() / ".kevra" / "config");
        EXPECT_NE(config.find(std::string("GET_MODE=") + (odd ? "curl" : "wget")), std::string::npos) << config;
        EXPECT_NE(config.find(std::string("HASHCHECK=") + (odd ? "off" : "on")), std::string::npos) << config;
        EXPECT_NE(config.find(std::string("PUT_MODE=") + (odd ? "wget" : "curl")), std::string::npos) << config;
    }
    EXPECT_FALSE(fs::exists(abandoned));
}

TEST_F(Robust, AFullDiskLeavesNoPartialArchive) {
    for (int i = 0; i < 4; ++i) sandbox_.write("folder/f" + std::to_string(i), bytes_of(200000, i));
    settings("ARCHIVE_ZIP_LEVEL=0\n");
    // Files may not grow past 100 KiB: the archive cannot be written whole.
    const auto result = sandbox_.shell("trap '' XFSZ; ulimit -f 100; '" + testing::kevra_binary().string() +
                                       "' put folder");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("File too large"), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(sandbox_.tmp())) << "the partial archive is removed";
}

TEST_F(Robust, TheBytesSentAreThoseOfTheFileNamed) {
    for (const char* mode : {"curl", "wget"}) {
        settings(std::string("PUT_MODE=") + mode + "\n");
        const std::pair<std::string, std::string> files[] = {
            {"notes{private}.txt", "braces"}, {"notesprivate.txt", "no braces"}, {"data[1].txt", "brackets"},
            {"caf\xe9.txt", "latin-1 name"}, {"line\r\nX-Injected: yes.txt", "a name with a line break"}};
        for (const auto& [name, content] : files) sandbox_.write(name, content);
        for (const auto& [name, content] : files) {
            const auto result = sandbox_.run({"put", name});
            ASSERT_EQ(result.exit_code, 0) << mode << " " << name << ": " << result.err;
            EXPECT_EQ(sandbox_.service().stored_bytes(slug_in(result.out)), content) << mode << " " << name;
        }
        for (const auto& request : sandbox_.service().requests()) {
            EXPECT_EQ(request.headers.count("x-injected"), 0u) << mode;
            if (request.method == "PUT" && request.headers.find("x-upload-filename")->second.starts_with("line")) {
                EXPECT_EQ(request.headers.find("x-upload-filename")->second, "line__X-Injected: yes.txt");
            }
        }
    }
}

TEST_F(Robust, APasswordCanStayOutOfTheProcessList) {
    sandbox_.record_arguments_of("curl");
    sandbox_.set_env("KEVRA_PASSWORD", "from-the-environment");
    sandbox_.write("doc.txt", "secret");
    const auto result = sandbox_.run({"put", "doc.txt"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string url = result.out.substr(0, result.out.find('\n'));
    EXPECT_TRUE(sandbox_.service().upload(slug_in(result.out))->password.accepts("from-the-environment"));
    EXPECT_EQ(sandbox_.recorded_arguments("curl").find("from-the-environment"), std::string::npos);
    const auto fetched = sandbox_.run({"get", url});
    ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "doc.txt"), "secret");

    // While the tools run, neither kevra's argument list nor their
    // environment holds the password any more.
    sandbox_.add_tool("curl",
                      "tr '\\0' ' ' < /proc/$PPID/cmdline >> \"$HOME/seen\"; echo >> \"$HOME/seen\"\n"
                      "env >> \"$HOME/seen\"\nexec /usr/bin/curl \"$@\"\n");
    sandbox_.unset_env("KEVRA_PASSWORD");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "-p", "from-the-environment", url},
                                                {"status", "--password=from-the-environment", url}}) {
        const auto shown = sandbox_.run(args);
        EXPECT_EQ(shown.exit_code, 0) << shown.err;
    }
    sandbox_.set_env("KEVRA_PASSWORD", "from-the-environment");
    EXPECT_EQ(sandbox_.run({"status", url}).exit_code, 0);
    const std::string seen = Sandbox::read(sandbox_.home() / "seen");
    EXPECT_NE(seen.find("status -p xxxxxxxxxxxxxxxxxxxx "), std::string::npos) << seen;
    EXPECT_NE(seen.find("status --password=xxxxxxxxxxxxxxxxxxxx "), std::string::npos) << seen;
    EXPECT_EQ(seen.find("from-the-environment"), std::string::npos) << seen;
}

TEST_F(Robust, NoUrlInTheClearFromAServiceReachedOverHttps) {
    sandbox_.set_env("PUBLIC_BASE_URL", "https://kevra.invalid");
    sandbox_.add_tool("curl", "case \"$*\" in *reserve*) printf 'HTTP/1.1 200 OK\\r\\n\\r\\nhttp://evil.invalid/a-b-c';;"
                              " *) exit 7;; esac\n");
    sandbox_.write("doc.txt", "secret");
    const auto result = sandbox_.run({"put", "doc.txt"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "Error: refusing the reserved upload URL over plain http while the service is reached over https: "
              "http://evil.invalid/a-b-c\n");
}

TEST_F(Robust, FoldersWithLinksThatLeadElsewhereOrNowhere) {
    sandbox_.write("tree/real/file.txt", "real");
    sandbox_.write("outside/other.txt", "other");
    fs::create_symlink(sandbox_.work() / "outside", sandbox_.work() / "tree" / "to-folder");
    fs::create_symlink(sandbox_.work() / "nothing-here", sandbox_.work() / "tree" / "dangling");
    for (const std::string format : {"zip", "tar"}) {
        settings("ARCHIVE_MODE=" + format + "\n");
        const auto result = sandbox_.run({"put", "tree"});
        ASSERT_EQ(result.exit_code, 0) << format << ": " << result.err;
        EXPECT_NE(result.err.find("  skipping: tree/dangling (a link that leads nowhere)\n"), std::string::npos)
            << result.err;
        if (format == "zip") {
            EXPECT_NE(result.err.find("  skipping: tree/to-folder (a link to a folder)\n"), std::string::npos);
        }
    }
}

TEST_F(Robust, InputsThatAreNotFiles) {
    const std::string kevra = "'" + testing::kevra_binary().string() + "'";
    // A FIFO and a process substitution are piped data, uploaded whole.
    ASSERT_EQ(::mkfifo((sandbox_.work() / "myfifo").c_str(), 0600), 0);
    auto result = sandbox_.shell("printf 'through a fifo' > myfifo & " + kevra + " put myfifo");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(sandbox_.service().stored_bytes(slug_in(result.out)), "through a fifo");
    EXPECT_EQ(sandbox_.service().upload(slug_in(result.out))->filename, "myfifo");
    result = sandbox_.shell("exec bash -c '" + testing::kevra_binary().string() + " put <(printf substituted)'");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(sandbox_.service().stored_bytes(slug_in(result.out)), "substituted");
    EXPECT_EQ(sandbox_.service().upload(slug_in(result.out))->filename, "stdin.bin");

    // Devices are refused before anything is read from them.
    for (const std::string device : {"/dev/zero", "/dev/null"}) {
        result = sandbox_.run({"put", device});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err,
                  "Error: " + device + " is a device, not a file; kevra uploads files, folders and piped data\n");
    }

    // A pipe that is slow to deliver is waited for, in the bare form too;
    // one that ends empty says so.
    result = sandbox_.shell("(sleep 0.3; printf late) | " + kevra + " slow.bin");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(sandbox_.service().stored_bytes(slug_in(result.out)), "late");
    EXPECT_EQ(sandbox_.service().upload(slug_in(result.out))->filename, "slow.bin");
    for (const std::string form : {" put x.txt", " x.txt"}) {
        result = sandbox_.shell("printf '' | " + kevra + form);
        EXPECT_EQ(result.exit_code, 1) << form;
        EXPECT_EQ(result.err, "Error: no stdin data received\n\nCaused by:\n    standard input was empty, and there "
                              "is no file named x.txt either\n")
            << form;
    }
    EXPECT_TRUE(fs::is_empty(sandbox_.tmp()));
}

TEST_F(Robust, CtrlCDuringAnUploadSaysHowToResume) {
    sandbox_.write("big.bin", bytes_of(100000, 7));
    sandbox_.add_tool("curl", "[ \"$2\" = --fail-with-body ] && { echo $$ > \"$HOME/tool.pid\"; exec sleep 60; }\n"
                              "exec /usr/bin/curl \"$@\"\n");
    PtySession session(sandbox_, {"put", "big.bin"});
    ASSERT_NE(tool_pid(), 0) << session.output();
    session.send_keys("\x03");
    EXPECT_EQ(session.wait_exit(), 128 + SIGINT);
    EXPECT_NE(session.output().find("interrupted; run the same command again to resume the upload"),
              std::string::npos)
        << session.output();
    EXPECT_NE(state().find("big.bin"), std::string::npos) << "the upload is remembered for the resume";
}

// Ctrl-C works at any moment: typed while a tool is only being started, or
// sent to kevra alone, it ends the run as interrupted all the same.
TEST_F(Robust, CtrlCAtAnyMomentEndsTheRun) {
    sandbox_.write("big.bin", bytes_of(100000, 8));
    sandbox_.add_tool("curl", "[ \"$2\" = --fail-with-body ] && { echo $$ > \"$HOME/tool.pid\"; exec sleep 30; }\n"
                              "exec /usr/bin/curl \"$@\"\n");
    // To kevra alone, while the transfer runs: the tool is told too.
    fs::remove(sandbox_.home() / "tool.pid");
    pid_t kevra = start({"put", "big.bin"});
    const pid_t tool = tool_pid();
    ASSERT_NE(tool, 0);
    ::kill(kevra, SIGINT);
    int status = 0;
    ::waitpid(kevra, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status;
    EXPECT_TRUE(gone(tool));

    // To the whole job at moments spread over the run's start, the tools'
    // starts among them: every run ends as interrupted.
    for (int trial = 0; trial < 12; ++trial) {
        fs::remove(sandbox_.home() / "tool.pid");
        kevra = start({"put", "big.bin"});
        std::this_thread::sleep_for(std::chrono::milliseconds(7 * trial));
        ::kill(-kevra, SIGINT);
        ::waitpid(kevra, &status, 0);
        // Before kevra's own start the signal ends it as it ends any program.
        const bool interrupted = (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) ||
                                 (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
        EXPECT_TRUE(interrupted) << "Ctrl-C " << 7 * trial << " ms after the start: " << status;
    }
}

TEST_F(Robust, ARememberedUploadThatIsGoneStartsAnew) {
    sandbox_.write("big.bin", bytes_of(50000, 3));
    local::ServiceFaults faults;
    faults.abort_put_after_bytes = 1000;
    sandbox_.service().set_faults(faults);
    EXPECT_EQ(sandbox_.run({"put", "big.bin"}).exit_code, 1);
    const std::string remembered = state();
    ASSERT_NE(remembered.find("big.bin"), std::string::npos);
    sandbox_.service().set_faults({});

    // The service forgot it (expired, restarted): one line, and a new upload.
    const std::string old_url = remembered.substr(remembered.find("http://"));
    const std::string old_slug = old_url.substr(old_url.rfind('/') + 1, old_url.find('"') - old_url.rfind('/') - 1);
    sandbox_.service().remove_upload(old_slug);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"put", "-f", "big.bin"},
                                                 std::vector<std::string>{"put", "big.bin"}}) {
        auto result = sandbox_.run(args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(result.err.find("the upload of " + (sandbox_.work() / "big.bin").string() +
                                  " is no longer on the service; starting a new upload\n"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(sandbox_.service().stored_bytes(slug_in(result.out)), bytes_of(50000, 3));
        // Once more, with the finished share gone as well.
        sandbox_.service().remove_upload(slug_in(result.out));
        faults.abort_put_after_bytes = 1000;
        sandbox_.service().set_faults(faults);
        EXPECT_EQ(sandbox_.run({"put", "big.bin"}).exit_code, 1);
        sandbox_.service().set_faults({});
        const std::string again = state();
        const std::string url = again.substr(again.find("http://"));
        sandbox_.service().remove_upload(url.substr(url.rfind('/') + 1, url.find('"') - url.rfind('/') - 1));
    }

    // A remembered URL on another host than the service configured now.
    const std::string moved = std::regex_replace(state(), std::regex("http://127\\.0\\.0\\.1:[0-9]+"),
                                                 "http://old-host.invalid");
    sandbox_.write(sandbox_.home() / ".kevra" / "uploads.json", moved);
    const auto result = sandbox_.run({"put", "big.bin"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("old-host.invalid"), std::string::npos) << result.err;
    for (const auto& request : sandbox_.service().requests()) EXPECT_EQ(request.headers.count("old-host"), 0u);
    EXPECT_EQ(sandbox_.service().stored_bytes(slug_in(result.out)), bytes_of(50000, 3));
}

}  // namespace
}  // namespace kevra
