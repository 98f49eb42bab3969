#include "service/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "service/secret_option.h"

extern char** environ;

namespace kevra {
namespace {

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    void close_both() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
        read_end = write_end = -1;
    }
};

bool open_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe.read_end = fds[0];
    pipe.write_end = fds[1];
    return true;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Moves data between us and the child until every captured stream is at end
// of file and the input is fully written. One poll loop, so a child that
// fills one pipe while we write to another cannot deadlock us.
void pump(int& input_fd, const std::string& input, int& out_fd, std::string& out, int& err_fd, std::string& err) {
    std::size_t written = 0;
    if (input_fd >= 0 && input.empty()) close_fd(input_fd);
    if (input_fd >= 0) ::fcntl(input_fd, F_SETFL, ::fcntl(input_fd, F_GETFL) | O_NONBLOCK);
    char buffer[65536];
    while (input_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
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
        if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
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

bool command_exists(std::string_view name) {
    ToolInvocation invocation;
    invocation.program = "sh";
    invocation.args = {"-c", "command -v " + std::string(name) + " >/dev/null 2>&1"};
    auto outcome = run_tool(invocation);
    return outcome && outcome->success();
}

Result<ToolOutcome> run_tool(const ToolInvocation& requested) {
    ToolInvocation invocation = requested;
    TemporaryFile startup_file;  // removed when the run is over, whatever happens
    if (auto routed = route_secret(invocation, startup_file); !routed) return std::move(routed).failure();

    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    struct ActionsGuard {
        posix_spawn_file_actions_t* actions;
        ~ActionsGuard() { posix_spawn_file_actions_destroy(actions); }
    } guard{&actions};

    auto fail = [&](int error) -> Result<ToolOutcome> {
        in.close_both();
        out.close_both();
        err.close_both();
        return Failure(os_error_text(error));
    };

    auto setup = [&](StreamMode mode, Pipe& pipe, int target, bool is_input) -> bool {
        switch (mode) {
            case StreamMode::Inherit: return true;
            case StreamMode::Null:
                return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", is_input ? O_RDONLY : O_WRONLY,
                                                        0) == 0;
            case StreamMode::Capture:
            case StreamMode::Feed:
                if (!open_pipe(pipe)) return false;
                return posix_spawn_file_actions_adddup2(&actions, is_input ? pipe.read_end : pipe.write_end, target) ==
                       0;
            case StreamMode::File:
                return posix_spawn_file_actions_adddup2(&actions, invocation.stdout_file, target) == 0;
        }
        return true;
    };
    const auto usable = [](StreamMode mode, bool is_input, bool file_allowed) {
        if (mode == StreamMode::File && !file_allowed) return StreamMode::Null;
        if (is_input ? mode == StreamMode::Capture : mode == StreamMode::Feed) return StreamMode::Null;
        return mode;
    };
    const StreamMode stdin_mode = usable(invocation.stdin_mode, true, false);
    const StreamMode stdout_mode = usable(invocation.stdout_mode, false, invocation.stdout_file >= 0);
    const StreamMode stderr_mode = usable(invocation.stderr_mode, false, false);
    if (!setup(stdin_mode, in, 0, true) || !setup(stdout_mode, out, 1, false) || !setup(stderr_mode, err, 2, false)) {
        return fail(errno);
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(invocation.program.c_str()));
    for (const auto& arg : invocation.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // Like system(): while the child runs, Ctrl-C and Ctrl-\ end the child
    // only, so we live on to clean up (the wget startup file) and report it.
    // The child itself starts with the default dispositions.
    struct sigaction ignore {
    }, previous_pipe{}, previous_int{}, previous_quit{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous_pipe);
    ::sigaction(SIGINT, &ignore, &previous_int);
    ::sigaction(SIGQUIT, &ignore, &previous_quit);
    auto restore_signals = [&] {
        ::sigaction(SIGPIPE, &previous_pipe, nullptr);
        ::sigaction(SIGINT, &previous_int, nullptr);
        ::sigaction(SIGQUIT, &previous_quit, nullptr);
    };
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int spawn_error =
        ::posix_spawnp(&pid, invocation.program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawn_error != 0) {
        restore_signals();
        return fail(spawn_error);
    }

    close_fd(in.read_end);
    close_fd(out.write_end);
    close_fd(err.write_end);
    ToolOutcome outcome;
    pump(in.write_end, invocation.stdin_bytes, out.read_end, outcome.out, err.read_end, outcome.err);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            restore_signals();
            return Failure(os_error_text(errno));
        }
    }
    restore_signals();
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal_number = WTERMSIG(status);
    }
    return outcome;
}

}  // namespace kevra
