#include "service/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <cerrno>

#include "cli/console.h"
#include "cli/progress.h"
#include "common/file_io.h"
#include "common/interruption.h"
#include "service/secret_option.h"
#include "settings/environment.h"

namespace kevra {
namespace {

// What to do when a program kevra runs is not on PATH.
std::string missing_program(std::string_view program) {
    const std::string name(program);
    const std::string install = "on Debian or Ubuntu, \"sudo apt install " + name + "\" installs it";
    if (program == "wget") return "wget is not installed (" + install + "), or let curl download: kevra mode get curl";
    if (program == "sudo") {
        return "sudo is not installed: the update installs through sudo (as root, \"apt install sudo\" installs it)";
    }
    if (program == "curl") return "curl is not installed (" + install + "): uploads and status requests always use it";
    return name + " is not installed or not on PATH";
}

// Ctrl-C while a tool runs: the tool's to act on, and kevra's to report.
// A Ctrl-C that reaches kevra alone (or reaches it while the tool is only
// being started) is passed on to the tool, and remembered.
std::atomic<pid_t> g_tool_for_interrupts{0};
std::atomic<bool> g_interrupted{false};

extern "C" void pass_interrupt_on(int) {
    g_interrupted.store(true);
    if (const pid_t tool = g_tool_for_interrupts.load(); tool > 0) ::kill(tool, SIGINT);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end = fds[0];
        write_end = fds[1];
        return true;
    }
    void close_both() {
        close_fd(read_end);
        close_fd(write_end);
    }
};

// Moves data between us and the child until every captured stream is at end
// of file and the input is fully written. One poll loop, so a child that
// fills one pipe while we write to another cannot deadlock us.
// `tick`, when there is one, is called every kTickMs however busy the
// streams are.
constexpr int kTickMs = 200;

void pump(int& input_fd, const std::string& input, int& out_fd, std::string& out, int& err_fd, std::string& err,
          bool show_err, const std::function<void()>& tick) {
    std::size_t written = 0;
    if (input_fd >= 0 && input.empty()) close_fd(input_fd);
    if (input_fd >= 0) ::fcntl(input_fd, F_SETFL, ::fcntl(input_fd, F_GETFL) | O_NONBLOCK);
    char buffer[65536];
    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now() + std::chrono::milliseconds(kTickMs);
    while (input_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
        if (tick && Clock::now() >= next_tick) {
            tick();
            next_tick = Clock::now() + std::chrono::milliseconds(kTickMs);
        }
        pollfd fds[3];
        int count = 0;
        int* owners[3];
        std::string* sinks[3];
        auto add = [&](int& fd, short events, std::string* sink) {
            if (fd < 0) return;
            fds[count] = pollfd{fd, events, 0};
            owners[count] = &fd;
            sinks[count] = sink;
            ++count;
        };
        add(input_fd, POLLOUT, nullptr);
        add(out_fd, POLLIN, &out);
        add(err_fd, POLLIN, &err);
        const int ready = ::poll(fds, static_cast<nfds_t>(count), tick ? kTickMs : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (sinks[i] == nullptr) {
                const ssize_t n = ::write(*owners[i], input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) close_fd(*owners[i]);
            } else {
                const ssize_t n = ::read(*owners[i], buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                    if (show_err && sinks[i] == &err) (void)write_fully(2, std::string_view(buffer, static_cast<std::size_t>(n)));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    close_fd(*owners[i]);
                }
            }
        }
    }
    close_fd(input_fd);
    close_fd(out_fd);
    close_fd(err_fd);
}

// The child's side, between fork and exec: only calls that are safe there.
[[noreturn]] void become_tool(const ToolInvocation& invocation, char* const* argv, pid_t parent, int in_fd,
                              int out_fd, int err_fd, int secret_fd, int exec_error_fd) {
    // Dies with kevra, even when nothing could run kevra's own clean-up.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (const int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::sigaction(signal_number, &defaults, nullptr);
    // A closed terminal is kevra's to act on: wget would go on in the
    // background and write a wget-log into the working folder.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (invocation.max_file_size) {
        ::sigaction(SIGXFSZ, &ignore, nullptr);  // a write past the limit fails instead
        const rlimit limit{*invocation.max_file_size, *invocation.max_file_size};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    const auto place = [&](int fd, int target) {
        if (fd < 0) return;
        if (fd == target) {
            ::fcntl(fd, F_SETFD, 0);
        } else if (::dup2(fd, target) < 0) {
            const int error = errno;
            (void)!::write(exec_error_fd, &error, sizeof error);
            ::_exit(127);
        }
    };
    place(in_fd, 0);
    place(out_fd, 1);
    place(err_fd, 2);
    if (secret_fd >= 0) ::fcntl(secret_fd, F_SETFD, 0);
    ::execvp(invocation.program.c_str(), argv);
    const int error = errno;
    (void)!::write(exec_error_fd, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

ToolInvocation collecting_tool(std::string program, std::vector<std::string> args) {
    ToolInvocation invocation;
    invocation.program = std::move(program);
    invocation.args = std::move(args);
    invocation.stdin_mode = StreamMode::Null;
    invocation.stdout_mode = StreamMode::Capture;
    invocation.stderr_mode = StreamMode::Capture;
    return invocation;
}

std::string describe_exit(const ToolOutcome& outcome) {
    if (outcome.exited) return "exit status: " + std::to_string(outcome.exit_code);
    std::string text = "signal: " + std::to_string(outcome.signal_number);
    if (const char* name = ::sigabbrev_np(outcome.signal_number)) text += std::string(" (SIG") + name + ")";
    return text;
}

std::vector<std::string> request_limit_options(std::string_view program) {
    const auto seconds = service_timeout_seconds();
    if (!seconds) return {};
    const std::string n = std::to_string(*seconds);
    if (program == "curl") return {"--connect-timeout", n, "--speed-limit", "1", "--speed-time", n};
    // wget retries 20 times by default: twenty silences in a row.
    if (program == "wget") return {"--connect-timeout=" + n, "--read-timeout=" + n, "--tries=1"};
    return {};
}

bool command_exists(std::string_view name) {
    ToolInvocation invocation;
    invocation.program = "sh";
    invocation.args = {"-c", "command -v " + std::string(name) + " >/dev/null 2>&1"};
    auto outcome = run_tool(invocation);
    return outcome && outcome->success();
}

Result<ToolOutcome> run_tool(const ToolInvocation& requested) {
    ToolInvocation invocation = requested;
    // Quiet or JSON output: what the tools would say is kept, and shown only
    // in what a failure reports.
    if (output_mode() != OutputMode::Normal) {
        if (invocation.stdout_mode == StreamMode::Inherit) invocation.stdout_mode = StreamMode::Capture;
        if (invocation.stderr_mode == StreamMode::Inherit || invocation.stderr_mode == StreamMode::CaptureAndShow) {
            invocation.stderr_mode = StreamMode::Capture;
        }
    }
    // A request whose words kevra keeps (status, reservation, comparison)
    // shows nothing of its own: when the service is slow to answer, a line
    // says what kevra waits for, after the first second.
    std::optional<ProgressLine> waiting;
    const bool tool_is_silent =
        invocation.stderr_mode != StreamMode::Inherit && invocation.stderr_mode != StreamMode::CaptureAndShow;
    if (invocation.service_request && tool_is_silent && !invocation.while_running && ProgressLine::on_terminal()) {
        waiting.emplace("waiting for the service", ProgressLine::Waiting{});
        invocation.while_running = [&waiting] { waiting->advance(0); };
    }
    if (invocation.service_request) {
        // Nothing waits on a silent service for ever. The limits go last,
        // after the URL, where both tools still read options: every
        // argument the callers name keeps its place.
        const auto limits = request_limit_options(invocation.program);
        invocation.args.insert(invocation.args.end(), limits.begin(), limits.end());
    }
    UniqueFd startup_file;  // wget's, holding a password: in memory, gone with the run
    if (auto routed = route_secret(invocation, startup_file); !routed) return std::move(routed).failure();

    Pipe in, out, err, exec_error;
    UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const auto fail = [&](int error) -> Result<ToolOutcome> {
        for (Pipe* pipe : {&in, &out, &err, &exec_error}) pipe->close_both();
        return Failure(os_error_text(error));
    };
    // The descriptor the child gets as `target`, or -1 to keep ours.
    const auto child_end = [&](StreamMode mode, Pipe& pipe, bool is_input, int& chosen) -> bool {
        chosen = -1;
        switch (mode) {
            case StreamMode::Inherit: return true;
            case StreamMode::Null: chosen = null_device.get(); return chosen >= 0;
            case StreamMode::Capture:
            case StreamMode::CaptureAndShow:
                if (is_input) {
                    chosen = null_device.get();
                    return chosen >= 0;
                }
                if (!pipe.open()) return false;
                chosen = pipe.write_end;
                return true;
            case StreamMode::Feed:
                if (!is_input) {
                    chosen = null_device.get();
                    return chosen >= 0;
                }
                if (!pipe.open()) return false;
                chosen = pipe.read_end;
                return true;
            case StreamMode::File:
                chosen = !is_input && invocation.stdout_file >= 0 ? invocation.stdout_file : null_device.get();
                return chosen >= 0;
        }
        return true;
    };
    int child_in = -1, child_out = -1, child_err = -1;
    if (!child_end(invocation.stdin_mode, in, true, child_in) ||
        !child_end(invocation.stdout_mode, out, false, child_out) ||
        !child_end(invocation.stderr_mode == StreamMode::File ? StreamMode::Null : invocation.stderr_mode, err, false,
                   child_err) ||
        !exec_error.open()) {
        return fail(errno);
    }

    std::vector<std::string> args_copy = invocation.args;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(invocation.program.c_str()));
    for (auto& arg : args_copy) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Like system(): while the child runs, Ctrl-C ends the child, and we live
    // on to report it. The other signals end us too (interruption.h). Ctrl-C
    // is held back from before the fork until the child exists, so that one
    // typed at that moment is not lost: the child gets it as soon as it
    // restores the default action, and we pass on one that reached us.
    sigset_t interrupt, previous_mask;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::sigprocmask(SIG_BLOCK, &interrupt, &previous_mask);
    struct sigaction ignore {}, pass_on{}, previous_pipe{}, previous_int{};
    ignore.sa_handler = SIG_IGN;
    pass_on.sa_handler = pass_interrupt_on;
    sigemptyset(&pass_on.sa_mask);
    g_interrupted.store(false);
    ::sigaction(SIGPIPE, &ignore, &previous_pipe);
    ::sigaction(SIGINT, &pass_on, &previous_int);
    const auto restore_signals = [&] {
        ::sigprocmask(SIG_BLOCK, &interrupt, nullptr);
        g_tool_for_interrupts.store(0);
        ::sigaction(SIGPIPE, &previous_pipe, nullptr);
        ::sigaction(SIGINT, &previous_int, nullptr);
        ::sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    };

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        restore_signals();
        return fail(error);
    }
    if (pid == 0) {
        become_tool(invocation, argv.data(), parent, child_in, child_out, child_err, startup_file.get(),
                    exec_error.write_end);
    }
    interruption::set_running_tool(pid);
    g_tool_for_interrupts.store(pid);
    ::sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    close_fd(exec_error.write_end);
    int exec_errno = 0;
    const bool exec_failed = ::read(exec_error.read_end, &exec_errno, sizeof exec_errno) == sizeof exec_errno;
    close_fd(exec_error.read_end);

    close_fd(in.read_end);
    close_fd(out.write_end);
    close_fd(err.write_end);
    ToolOutcome outcome;
    if (exec_failed) close_fd(in.write_end);
    pump(in.write_end, invocation.stdin_bytes, out.read_end, outcome.out, err.read_end, outcome.err,
         invocation.stderr_mode == StreamMode::CaptureAndShow, invocation.while_running);

    int status = 0;
    bool reaped = false;
    // With nothing left to pass on, the tool is waited for, ticking.
    while (invocation.while_running && !reaped) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended < 0 && errno != EINTR) break;
        reaped = ended == pid;
        if (ended == 0) {
            invocation.while_running();
            std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
        }
    }
    while (!reaped && ::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            const int error = errno;
            interruption::set_running_tool(0);
            restore_signals();
            return Failure(os_error_text(error));
        }
    }
    interruption::set_running_tool(0);
    restore_signals();
    // Ctrl-C ended the tool, or came while the tool ended some other way:
    // the run ends as interrupted, as a Ctrl-C between tools ends it, with
    // its clean-up and note, whatever the caller would make of the outcome
    // (some go on without the answer of a tool that failed).
    if (g_interrupted.load() || (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)) ::raise(SIGINT);
    if (exec_failed) {
        Failure failure(os_error_text(exec_errno));
        if (exec_errno == ENOENT) return std::move(failure).explained(missing_program(invocation.program));
        return failure;
    }
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal_number = WTERMSIG(status);
    }
    return outcome;
}

}  // namespace kevra
