#include "cli/arguments.h"

#include <sys/stat.h>

#include "cli/expiry.h"
#include "cli/version.h"
#include "settings/mode_command.h"

namespace kevra {
namespace {

// Argument errors carry the whole usage text after a blank line.
Failure usage_failure(const std::string& message) { return Failure(message + "\n\n" + cli_usage()); }

std::optional<std::string_view> after_prefix(std::string_view arg, std::string_view prefix) {
    if (!arg.starts_with(prefix)) return std::nullopt;
    return arg.substr(prefix.size());
}

}  // namespace

Result<TargetAndPassword> parse_target_and_password(const std::vector<std::string>& args) {
    TargetAndPassword parsed;
    bool have_target = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-p" || arg == "--password") {
            if (i + 1 >= args.size()) return usage_failure("missing password after " + arg);
            parsed.password = args[++i];
        } else if (auto value = after_prefix(arg, "--password=")) {
            parsed.password = std::string(*value);
        } else if (!have_target) {
            parsed.target = arg;
            have_target = true;
        } else {
            return usage_failure("unexpected argument: " + arg);
        }
    }
    if (!have_target) return usage_failure("missing slug or url");
    return parsed;
}

Result<command::Put> parse_put_arguments(const std::vector<std::string>& args, bool stdin_has_data) {
    command::Put put;
    bool have_file = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-f" || arg == "--force") {
            put.force = true;
        } else if (arg == "-p" || arg == "--password") {
            if (i + 1 >= args.size()) return usage_failure("missing password after " + arg);
            put.password = args[++i];
        } else if (auto password = after_prefix(arg, "--password=")) {
            put.password = std::string(*password);
        } else if (arg == "-e" || arg == "--expiry") {
            if (i + 1 >= args.size()) return usage_failure("missing expiry after " + arg);
            auto expiry = parse_expiry_flag(args[++i]);
            if (!expiry) return std::move(expiry).failure();
            put.expiry = *expiry;
        } else if (auto expiry_text = after_prefix(arg, "--expiry=")) {
            auto expiry = parse_expiry_flag(*expiry_text);
            if (!expiry) return std::move(expiry).failure();
            put.expiry = *expiry;
        } else if (!have_file) {
            put.file = arg;
            have_file = true;
        } else {
            return usage_failure("unexpected argument: " + arg);
        }
    }
    put.stdin = stdin_has_data;
    if (!have_file) {
        if (!stdin_has_data) return usage_failure("missing file path");
        put.file = "stdin.bin";
    }
    return put;
}

bool is_slug(std::string_view word) {
    int parts = 0;
    std::size_t part_length = 0;
    for (char c : word) {
        if (c == '-') {
            if (part_length == 0) return false;
            ++parts;
            part_length = 0;
        } else if (c >= 'a' && c <= 'z') {
            ++part_length;
        } else {
            return false;
        }
    }
    return part_length > 0 && parts + 1 == 3;
}

Result<CliCommand> parse_cli_command(const std::vector<std::string>& args,
                                     const std::function<bool()>& stdin_has_data) {
    if (args.empty()) {
        if (stdin_has_data()) return CliCommand{command::Put{"stdin.bin", std::nullopt, false, true, 0}};
        return CliCommand{command::Help{}};
    }

    const std::string& word = args.front();
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    auto as_target = [](Result<TargetAndPassword> parsed, auto make) -> Result<CliCommand> {
        if (!parsed) return std::move(parsed).failure();
        return CliCommand{make(std::move(parsed).value())};
    };
    auto make_get = [](TargetAndPassword t) { return command::Get{std::move(t.target), std::move(t.password)}; };
    auto make_status = [](TargetAndPassword t) { return command::Status{std::move(t.target), std::move(t.password)}; };

    if (word == "put") {
        // Read before any argument is examined, as the grammar promises.
        const bool has_data = stdin_has_data();
        auto put = parse_put_arguments(rest, has_data);
        if (!put) return std::move(put).failure();
        return CliCommand{std::move(put).value()};
    }
    if (word == "get") return as_target(parse_target_and_password(rest), make_get);
    if (word == "status") return as_target(parse_target_and_password(rest), make_status);
    if (word == "mode") return parse_mode_command(rest);
    if (word == "update") return CliCommand{command::Update{}};
    if (word == "--add-to-context-menu") return CliCommand{command::AddToContextMenu{}};
    if (word == "--remove-from-context-menu") return CliCommand{command::RemoveFromContextMenu{}};
    if (word == "-h" || word == "-help" || word == "--help" || word == "help") return CliCommand{command::Help{}};

    // The bare form: an existing path is uploaded, anything else is a status
    // question. Slugs and URLs win over same-named local files.
    if (!rest.empty()) return as_target(parse_target_and_password(args), make_status);
    if (word.find("://") != std::string::npos || is_slug(word)) return CliCommand{command::Status{word, std::nullopt}};
    struct stat st {};
    if (::stat(word.c_str(), &st) == 0) return CliCommand{command::Put{word, std::nullopt, false, false, 0}};
    return CliCommand{command::Status{word, std::nullopt}};
}

}  // namespace kevra
