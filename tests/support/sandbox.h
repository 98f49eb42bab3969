// A throw-away world for running the built program: its own HOME, TMPDIR,
// working folder and PATH, so tests never touch the real home directory.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kevra::testing {

namespace fs = std::filesystem;

/// Where standard input of the program comes from.
struct StdinSource {
    enum class Kind { Null, Pipe, File, InheritedTerminal } kind = Kind::Null;
    std::string bytes;

    static StdinSource null() { return {}; }
    /// A pipe that already holds `bytes` when the program starts.
    static StdinSource pipe(std::string bytes) { return {Kind::Pipe, std::move(bytes)}; }
    /// A regular file holding `bytes`, redirected to standard input.
    static StdinSource file(std::string bytes) { return {Kind::File, std::move(bytes)}; }
};

struct RunResult {
    int exit_code = -1;  ///< -1 when killed by a signal
    std::string out;
    std::string err;
};

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    fs::path root() const { return root_; }
    fs::path home() const { return root_ / "home"; }
    fs::path tmp() const { return root_ / "tmp"; }
    fs::path work() const { return root_ / "work"; }
    fs::path bin() const { return root_ / "bin"; }

    /// Writes a file (parents created) and returns its path.
    fs::path write(const fs::path& path, const std::string& content, unsigned mode = 0644) const;
    /// A stand-in program on the sandbox PATH, written as a shell script.
    fs::path add_tool(const std::string& name, const std::string& script) const;
    /// Makes a real program from the system available on a restricted PATH.
    void link_system_tool(const std::string& name) const;
    /// Reads a file whole.
    static std::string read(const fs::path& path);

    /// PATH is "{bin}:/usr/local/bin:/usr/bin:/bin" unless restricted to the
    /// sandbox's own bin folder.
    void restrict_path_to_sandbox_bin() { restricted_path_ = true; }
    void set_env(const std::string& name, const std::string& value) { env_[name] = value; }
    void unset_env(const std::string& name) { env_.erase(name); }

    /// The environment a run gets, as NAME=value strings.
    std::vector<std::string> environment() const;

    /// Runs the built program in `work()` and collects its streams.
    RunResult run(const std::vector<std::string>& args, const StdinSource& input = StdinSource::null()) const;
    /// Runs `script` with /bin/sh in `work()`, with the sandbox environment.
    RunResult shell(const std::string& script, const StdinSource& input = StdinSource::null()) const;

private:
    RunResult spawn(std::vector<std::string> argv, const StdinSource& input) const;

    fs::path root_;
    std::map<std::string, std::string> env_;
    bool restricted_path_ = false;
};

/// The path of the built program under test.
fs::path kevra_binary();

}  // namespace kevra::testing
