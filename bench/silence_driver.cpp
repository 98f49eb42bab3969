// Runs a command on a pseudo-terminal, as a person would at a terminal, and
// reports the longest time it wrote nothing: the measure of a step that
// leaves its user wondering whether anything happens.
//   kevra-silence [--answer TEXT] COMMAND [ARGS...]
// --answer types TEXT and Enter ahead, for the command's first question.
// Prints "longest silence S s, after: TEXT" on standard error, where TEXT
// is the end of what was on the screen before it; the command's own output
// is dropped. Exits with the command's status.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    int first = 1;
    std::string answer;
    if (argc > 3 && std::string(argv[1]) == "--answer") {
        answer = std::string(argv[2]) + "\n";
        first = 3;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: kevra-silence [--answer TEXT] COMMAND [ARGS...]\n");
        return 2;
    }
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return 2;
    if (pid == 0) {
        ::execvp(argv[first], argv + first);
        _exit(127);
    }
    if (!answer.empty() && ::write(master, answer.data(), answer.size()) < 0) return 2;
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    double longest = 0;
    std::string screen, before_longest;
    char buffer[65536];
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) continue;
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        const auto now = Clock::now();
        // The end of output counts as the end of the last silence.
        const double quiet = std::chrono::duration<double>(now - last).count();
        if (quiet > longest) {
            longest = quiet;
            before_longest = screen.size() > 60 ? screen.substr(screen.size() - 60) : screen;
        }
        if (n <= 0) break;
        last = now;
        screen.append(buffer, static_cast<std::size_t>(n));
        if (screen.size() > 4096) screen.erase(0, screen.size() - 4096);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (char& c : before_longest) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    std::fprintf(stderr, "longest silence %.2f s, after: %s\n", longest, before_longest.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
