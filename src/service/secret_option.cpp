#include "service/secret_option.h"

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

Status route_secret(ToolInvocation& invocation, TemporaryFile& startup_file) {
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
        auto fd = startup_file.create_unique(system_temp_dir(), "kevra-wgetrc-");
        if (!fd) return std::move(fd).failure();
        const std::string line = std::string(command) + " = " + secret.value + "\n";
        if (const int error = write_fully(fd->get(), line); error != 0) {
            return Failure::system("write " + startup_file.path().string(), error);
        }
        invocation.args.insert(at, {"--config", startup_file.path().string()});
        return success();
    }
    return Failure("no safe way to hand a password to " + invocation.program);
}

}  // namespace kevra
