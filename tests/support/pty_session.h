// Runs the built program on a pseudo-terminal, as a person at a terminal
// would: prompts can be answered and colours are on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace kevra::testing {

class PtySession {
public:
    /// Starts `program args...` (the built kevra by default) in the sandbox
    /// with a terminal on all three streams.
    PtySession(const Sandbox& sandbox, const std::vector<std::string>& args,
               const std::filesystem::path& program = kevra_binary());
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    /// Waits until the screen output so far contains `text`; false on timeout
    /// or when the program ended first.
    bool expect(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Waits until the program has switched the terminal's echo off (a
    /// password prompt is ready to be typed into unseen).
    bool wait_for_echo_off(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Types `text` followed by Enter.
    void send_line(const std::string& text);
    /// Closes the input side (end of input at the next read).
    void send_eof();
    /// Types `keys` as they are (Ctrl-\ is "\x1c").
    void send_keys(const std::string& keys);
    /// Whether the terminal echoes what is typed (as a shell needs it).
    bool echo_is_on() const;
    /// The program's process id.
    pid_t pid() const { return pid_; }
    /// Waits for the program to end and returns its exit code (-1 if killed).
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /// Everything the program wrote to the terminal so far (both streams).
    const std::string& output() const { return output_; }

private:
    bool read_some(std::chrono::milliseconds timeout);

    int master_ = -1;
    pid_t pid_ = -1;
    std::string output_;
    bool ended_ = false;
};

}  // namespace kevra::testing
