/*
 * Gives each test its own temporary tree with home, tmp, work and bin folders, plus an environment
 * built only from env_ and PATH. run and shell both go through spawn, which sets up standard
 * input, forks, execs in work(), reads both output streams through drain and then waits for the
 * exit status. The destructor makes every folder writable again and removes the whole tree.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kevra::testing {

fs::path kevra_binary() { return fs::path(KEVRA_BINARY); }

Sandbox::Sandbox() {
    // A program that exits without reading its piped input must not take the
    // test down with it.
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the name of the folder it
    // created.
    std::string pattern = (fs::temp_directory_path() / "kevra-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const auto& dir : {home(), tmp(), work(), bin()}) fs::create_directories(dir);
    env_["HOME"] = home().string();
    env_["TMPDIR"] = tmp().string();
    // Port 9 on loopback is closed: anything the program sends there fails
    // at once instead of leaving this machine.
    env_["PUBLIC_BASE_URL"] = "http://127.0.0.1:9";
    // A fixed locale for every run, whatever the machine's own is.
    env_["LANG"] = "C.UTF-8";
    // The runs do not inherit the test's environment, so sanitizer settings are copied over
    // explicitly.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env_[name] = value;
    }
}

Sandbox::~Sandbox() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Symlinked folders are skipped, so permissions outside the tree are left alone. All
        // errors are ignored, so a removal that fails leaves the tree behind without throwing.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(root_, ignored);
}

fs::path Sandbox::write(const fs::path& path, const std::string& content, unsigned mode) const {
    // Relative paths land in work(), the folder runs start in.
    const fs::path full = path.is_absolute() ? path : work() / path;
    fs::create_directories(full.parent_path());
    // The temporary stream is closed at the end of this statement, before the permissions are set.
    // So a read-only mode does not stop the write.
    std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(full, static_cast<fs::perms>(mode));
    return full;
}

fs::path Sandbox::add_tool(const std::string& name, const std::string& script) const {
    // Mode 0755 makes the script executable, and the shebang runs it with /bin/sh.
    return write(bin() / name, "#!/bin/sh\n" + script, 0755);
}

void Sandbox::link_system_tool(const std::string& name) const {
    // The first match in this order is linked. Linking the same name twice throws from
    // create_symlink, because the link already exists.
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
        const fs::path candidate = fs::path(dir) / name;
        if (fs::exists(candidate)) {
            fs::create_symlink(candidate, bin() / name);
            return;
        }
    }
    throw std::runtime_error("no system program " + name);
}

std::string Sandbox::read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> Sandbox::environment() const {
    std::vector<std::string> env;
    for (const auto& [name, value] : env_) env.push_back(name + "=" + value);
    // The sandbox bin always comes first, so a script written there shadows the system program of
    // the same name.
    env.push_back("PATH=" + bin().string() + (restricted_path_ ? "" : ":/usr/local/bin:/usr/bin:/bin"));
    return env;
}

namespace {

// The pointers point into strings, so strings must outlive the result and stay unchanged. The
// trailing null ends the list for execve.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Reads both pipes together until each reaches end of file. Waiting on one pipe alone could leave
// the child blocked on the other once it fills.
void drain(int out_fd, std::string& out, int err_fd, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

RunResult Sandbox::run(const std::vector<std::string>& args, const StdinSource& input) const {
    // The program path becomes argv[0], which is also what execve runs.
    std::vector<std::string> argv{kevra_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(std::move(argv), input);
}

RunResult Sandbox::shell(const std::string& script, const StdinSource& input) const {
    return spawn({"/bin/sh", "-c", script}, input);
}

RunResult Sandbox::spawn(std::vector<std::string> argv_strings, const StdinSource& input) const {
    std::vector<std::string> env_strings = environment();
    auto argv = c_strings(argv_strings);
    auto envp = c_strings(env_strings);

    int stdin_fd = -1;
    int feeder_fd = -1;
    // Pipe input uses O_CLOEXEC so the child does not keep the write end open. If it did, the
    // child would never see end of input. dup2 onto descriptor 0 clears the flag for the read end.
    if (input.kind == StdinSource::Kind::Pipe) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
        stdin_fd = fds[0];
        feeder_fd = fds[1];
    } else if (input.kind == StdinSource::Kind::File) {
        // The file is named after the test's process id and sits in the sandbox root, not in
        // work().
        const fs::path file = write(root() / ("stdin-" + std::to_string(::getpid()) + ".input"), input.bytes);
        stdin_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        // Every other kind gets an empty standard input.
        stdin_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    // The data waits in the pipe before the program starts, as it does when a
    // shell pipeline's writer is quicker than the reader.
    std::thread feeder;
    if (feeder_fd >= 0) {
        // The first 64 KiB at most are written synchronously. The rest goes from a thread, so a
        // large input cannot block this call before the child runs to read it.
        const std::size_t head = std::min<std::size_t>(input.bytes.size(), 1 << 16);
        if (head > 0 && ::write(feeder_fd, input.bytes.data(), head) < 0) throw std::runtime_error("pipe write");
        feeder = std::thread([feeder_fd, rest = input.bytes.substr(head)] {
            std::size_t done = 0;
            while (done < rest.size()) {
                const ssize_t n = ::write(feeder_fd, rest.data() + done, rest.size() - done);
                // Stops on any failed write, such as the child closing its input early. SIGPIPE is
                // ignored, so this shows up as an error, not a signal.
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(feeder_fd);
        });
    }

    int out_pipe[2], err_pipe[2];
    // Both output pipes are close-on-exec, so the child keeps only the copies duplicated onto 1
    // and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string cwd = work().string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(stdin_fd, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::setsid();  // no controlling terminal, as under a file manager or cron
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(stdin_fd);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    RunResult result;
    // The parent's copies of the child's ends are already closed, so drain sees end of file once
    // the child and anything it started have exited.
    drain(out_pipe[0], result.out, err_pipe[0], result.err);
    // The feeder is joined only after the output is drained. A child stuck reading input can still
    // make progress while its output is collected.
    if (feeder.joinable()) feeder.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal reports -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace kevra::testing
