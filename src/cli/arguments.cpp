#include "cli/arguments.h"

#include "cli/expiry.h"
#include "cli/version.h"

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

}  // namespace kevra
