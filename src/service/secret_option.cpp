#include "service/secret_option.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/file_io.h"

namespace kevra {

std::string curl_config_quote(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
            case '\\': quoted += "\\\\"; break;
            case '"': quoted += "\\\""; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\t': quoted += "\\t"; break;
            default: quoted.push_back(c);
        }
    }
    return quoted + "\"";
}

namespace {

// A startup file wget would read, or nothing.
std::string startup_file(const std::filesystem::path& path) {
    std::string text;
    if (path.empty() || read_whole_file(path, text) != 0) return {};
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    return text;
}

// What wget reads when no --config is given: the system's file, then the
// user's own, later lines winning.
std::string wget_startup_files() {
    const char* system_file = std::getenv("SYSTEM_WGETRC");
    const char* user_file = std::getenv("WGETRC");
    const char* home = std::getenv("HOME");
    return startup_file(system_file && *system_file ? system_file : "/etc/wgetrc") +
           startup_file(user_file && *user_file ? std::filesystem::path(user_file)
                        : home                  ? std::filesystem::path(home) / ".wgetrc"
                                                : std::filesystem::path());
}

}  // namespace

Status route_secret(ToolInvocation& invocation, UniqueFd& startup_file) {
    if (!invocation.secret) return success();
    const SecretOption secret = *invocation.secret;
    invocation.secret.reset();
    // A header ends at a line break: one inside a password would smuggle
    // further headers or options into the request.
    if (secret.value.find_first_of("\r\n") != std::string::npos) {
        return Failure("a password cannot contain a line break");
    }
    const std::size_t position = std::min(secret.position, invocation.args.size());
    const auto at = invocation.args.begin() + static_cast<std::ptrdiff_t>(position);

    if (invocation.program == "curl") {
        invocation.args.insert(at, {"-K", "-"});
        invocation.stdin_mode = StreamMode::Feed;
        invocation.stdin_bytes = secret.option + " " + curl_config_quote(secret.value) + "\n";
        return success();
    }
    if (invocation.program == "wget") {
        std::string_view command = secret.option;
        while (command.starts_with('-')) command.remove_prefix(1);
        // wget reads its startup file only from a regular file: an anonymous
        // one in memory is that, and never reaches a disk.
        startup_file.reset(::memfd_create("kevra-wgetrc", MFD_CLOEXEC));
        if (!startup_file) return Failure::system("create the wget startup file", errno);
        const std::string text = wget_startup_files() + std::string(command) + " = " + secret.value + "\n";
        if (const int error = write_fully(startup_file.get(), text); error != 0) {
            return Failure::system("write the wget startup file", error);
        }
        invocation.args.insert(at, {"--config", "/dev/fd/" + std::to_string(startup_file.get())});
        return success();
    }
    return Failure("no safe way to hand a password to " + invocation.program);
}

}  // namespace kevra
