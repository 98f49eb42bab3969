// The one place that starts external programs (curl, wget, sh). Programs
// are found through PATH and get their arguments word by word, never
// through a shell unless the caller runs "sh" itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"

namespace kevra {

enum class StreamMode {
    Inherit,  ///< the child shares ours
    Null,     ///< the null device: input reads end of file at once
    Capture,  ///< collected into ToolOutcome (output streams only)
    CaptureAndShow,  ///< collected, and passed on to ours as it comes (standard error only)
    Feed,     ///< `stdin_bytes` are written to the child, then closed (input only)
    File,     ///< `stdout_file`, a descriptor the caller owns (standard output only)
};

/// An option whose value carries a password. It never reaches the argument
/// list, nor the disk: curl reads it from a configuration on its standard
/// input ("-K" "-"), wget from a startup file on a pipe ("--config"
/// "/dev/fd/N"), in the same place among the other options.
struct SecretOption {
    std::size_t position = 0;  ///< index in `args` where the option belongs
    std::string option;        ///< "-H", "--data-urlencode" (curl) or "--header" (wget)
    std::string value;         ///< "Pass: ..." or "pass=..."
};

struct ToolInvocation {
    std::string program;
    std::vector<std::string> args;  ///< without the program name
    std::optional<SecretOption> secret;
    StreamMode stdin_mode = StreamMode::Inherit;
    std::string stdin_bytes;
    StreamMode stdout_mode = StreamMode::Inherit;
    int stdout_file = -1;
    StreamMode stderr_mode = StreamMode::Inherit;
    /// Files the tool writes may not grow past this; a longer write fails.
    std::optional<std::uint64_t> max_file_size;
    /// Called now and then (every fraction of a second) while the program
    /// runs: for a progress line of what it does.
    std::function<void()> while_running;
    /// A request to the service: curl and wget get the connect and idle
    /// limits of KEVRA_TIMEOUT (see request_limit_options) after the
    /// arguments given.
    bool service_request = true;
};

struct ToolOutcome {
    bool exited = false;  ///< false: killed by `signal_number`
    int exit_code = 0;
    int signal_number = 0;
    std::string out;  ///< captured standard output
    std::string err;  ///< captured standard error

    bool success() const { return exited && exit_code == 0; }
};

/// A run that reads nothing and collects both output streams.
ToolInvocation collecting_tool(std::string program, std::vector<std::string> args);

/// The options that end a request to the service which connects, or sends
/// or takes a byte, no sooner than KEVRA_TIMEOUT seconds: for curl
/// "--connect-timeout N --speed-limit 1 --speed-time N", for wget
/// "--connect-timeout=N --read-timeout=N --tries=1"; none for 0.
std::vector<std::string> request_limit_options(std::string_view program);

/// "exit status: N" or "signal: N (SIGNAME)".
std::string describe_exit(const ToolOutcome& outcome);

/// Whether `sh -c "command -v NAME"` finds the program; false when the
/// shell cannot run. `name` is inserted unquoted: pass fixed names only.
bool command_exists(std::string_view name);

/// Starts the program, feeds and collects its streams, and waits for it.
/// The program dies with kevra, whatever ends kevra. Ctrl-C while it runs
/// ends the program first, then the run (with its clean-up and note, exit
/// status 130), whatever the moment it was typed at. Fails when the program cannot be
/// started, or when a secret cannot be handed over safely (a line break in
/// it, or a program other than curl or wget); the failure is for the
/// caller to wrap in its own context.
Result<ToolOutcome> run_tool(const ToolInvocation& invocation);

}  // namespace kevra
