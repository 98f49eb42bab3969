/*
 * Starts a program on a pseudo-terminal with forkpty and talks to it through the master side.
 * Every read goes through read_some, which appends to output_, so expect, wait_for_echo_off and
 * wait_exit all see one growing record of the screen. The send_* methods write to the master as
 * typed keys. wait_exit reaps the child and sets ended_; if it was never called, the destructor
 * kills and reaps the child instead.
 */
#include "support/pty_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kevra::testing {

PtySession::PtySession(const Sandbox& sandbox, const std::vector<std::string>& args,
                       const std::filesystem::path& program) {
    // argv and envp are built before the fork, so the child only has to call chdir, execve and
    // _exit. TERM=xterm is appended after the sandbox environment.
    std::vector<std::string> argv_strings{program.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = sandbox.environment();
    env_strings.push_back("TERM=xterm");
    std::vector<char*> argv, envp;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string cwd = sandbox.work().string();

    // A 40 by 200 terminal, so long lines such as error messages are not wrapped by width.
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 200;
    // The child gets the terminal's slave side as standard input, output and error, and as its
    // controlling terminal. master_ stays with the parent.
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
        // Exit code 127 marks a failed chdir or execve. wait_exit then returns 127.
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

PtySession::~PtySession() {
    // A session that was never waited for still has a running or unreaped child. It is killed and
    // reaped here.
    if (!ended_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

// One poll and at most one read of up to 4096 bytes. It returns false on timeout, on a poll error
// and on end of file or EIO, so callers cannot tell these apart from the result alone.
bool PtySession::read_some(std::chrono::milliseconds timeout) {
    pollfd fd{master_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO: the program closed the terminal
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Loops until text shows up in everything read so far, so text split across reads is still found.
bool PtySession::expect(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // A failed read before the deadline is checked for a hangup. Once the child has closed the
        // terminal nothing more can come, so the answer is final.
        if (!read_some(left)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd fd{master_, POLLIN, 0};
            if (::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR)))
                return output_.find(text) != std::string::npos;
        }
    }
    return true;
}

// Reads the ECHO flag through the master side. Reading output in 10 ms slices while waiting keeps
// output_ current and keeps the child from blocking on a full terminal.
bool PtySession::wait_for_echo_off(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        termios mode{};
        if (::tcgetattr(master_, &mode) == 0 && !(mode.c_lflag & ECHO)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        read_some(std::chrono::milliseconds(10));
    }
}

void PtySession::send_line(const std::string& text) {
    // Enter on a terminal sends a carriage return. The terminal's input processing hands it to the
    // program as the end of a line.
    const std::string line = text + "\r";
    if (::write(master_, line.data(), line.size()) < 0) throw std::runtime_error("pty write failed");
}

void PtySession::send_keys(const std::string& keys) {
    if (::write(master_, keys.data(), keys.size()) < 0) throw std::runtime_error("pty write failed");
}

bool PtySession::echo_is_on() const {
    termios mode{};
    return ::tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ECHO);
}

void PtySession::send_eof() {
    // The program reads this as end of input only at the start of a line. After typed text, it
    // just hands that text over.
    const char eof = 4;  // VEOF in canonical mode
    if (::write(master_, &eof, 1) < 0) throw std::runtime_error("pty write failed");
}

int PtySession::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Output is drained before each waitpid, so a child blocked writing to a full terminal can
        // still finish.
        while (read_some(std::chrono::milliseconds(20))) {
        }
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        // At the deadline the child is killed. Its status then shows a signal, so the call returns
        // -1.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
    }
    // Collects whatever the child wrote just before it exited.
    while (read_some(std::chrono::milliseconds(20))) {
    }
    // Tells the destructor that the child has already been reaped.
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kevra::testing
