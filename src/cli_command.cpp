#include "cli_command.h"

#include <sys/stat.h>

#include "cli/arguments.h"

namespace kevra {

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
    if (word == "mode") {
        auto mode = parse_mode_command(rest);
        if (!mode) return std::move(mode).failure();
        return std::visit([](auto&& chosen) { return CliCommand{std::move(chosen)}; }, std::move(mode).value());
    }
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
