#include "cli_command.h"

#include <sys/stat.h>

#include <algorithm>

#include "cli/arguments.h"
#include "history/history_command.h"
#include "common/text.h"

namespace kevra {
namespace {

const std::vector<std::string> kCommandWords = {"put",    "get",    "status", "update", "mode", "history", "qr", "help",
                                                "--help", "--version", "--add-to-context-menu",
                                                "--remove-from-context-menu"};

// A word that is no command, no path, no slug and no URL: say so, with the
// command it was probably meant to be.
Failure not_understood(const std::string& word) {
    if (word.size() > 1 && word.starts_with('-')) {
        return argument_failure("unknown option: " + with_suggestion(word, kCommandWords), "");
    }
    const std::string guess = with_suggestion(word, kCommandWords);
    if (guess != word) return argument_failure("unknown command: " + guess, "");
    Failure failure = argument_failure("no file or folder named " + printable(word) +
                                           ", and it is neither a slug (three words such as brave-red-fox) nor an "
                                           "http:// or https:// URL",
                                       "");
    // The words other tools use for the same commands.
    static const std::vector<std::pair<std::string_view, std::string_view>> kOtherWords = {
        {"upload", "put"}, {"send", "put"},   {"share", "put"},  {"push", "put"},      {"download", "get"},
        {"fetch", "get"},  {"pull", "get"},   {"receive", "get"}, {"info", "status"}, {"check", "status"}};
    for (const auto& [other, ours] : kOtherWords) {
        if (ascii_lower(word) != other) continue;
        const std::string usage = ours == "put" ? "kevra put FILE-OR-FOLDER" : "kevra " + std::string(ours) + " SLUG-OR-URL";
        return std::move(failure).explained("kevra's word for " + std::string(other) + " is " + std::string(ours) +
                                            ": " + usage);
    }
    return failure;
}

}  // namespace

Result<CliCommand> parse_cli_command(const std::vector<std::string>& args, const std::function<PipedInput()>& stdin) {
    if (args.empty()) {
        if (stdin() == PipedInput::Ready) return CliCommand{command::Put{"stdin.bin", std::nullopt, false, true, 0}};
        return CliCommand{command::Help{}};
    }

    const std::string& word = args.front();
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    auto as_target = [](Result<TargetAndPassword> parsed, auto make) -> Result<CliCommand> {
        if (!parsed) return std::move(parsed).failure();
        return CliCommand{make(std::move(parsed).value())};
    };
    auto make_get = [](TargetAndPassword t) {
        std::vector<std::string> targets{std::move(t.target)};
        targets.insert(targets.end(), t.more_targets.begin(), t.more_targets.end());
        return command::Get{std::move(targets),  std::move(t.password), t.verbose, std::move(t.output),
                            std::move(t.directory), t.quiet,               t.json};
    };
    auto make_status = [](TargetAndPassword t) {
        return command::Status{std::move(t.target), std::move(t.password), t.quiet, t.json};
    };

    // "-h" or "--help" after a command asks for that command's own help,
    // and does nothing else.
    for (const char* topic : {"put", "get", "status", "mode", "update", "history", "qr", "--add-to-context-menu",
                              "--remove-from-context-menu"}) {
        if (word == topic && asks_for_help(rest)) return CliCommand{command::Help{topic}};
    }
    if (word == "put") {
        // Looked at before any argument is examined, as the grammar promises.
        const PipedInput input = stdin();
        auto put = parse_put_arguments(rest, input);
        if (!put) return std::move(put).failure();
        return CliCommand{std::move(put).value()};
    }
    if (word == "get") return as_target(parse_target_and_password(rest, "get"), make_get);
    if (word == "status") return as_target(parse_target_and_password(rest, "status"), make_status);
    if (word == "mode") {
        auto mode = parse_mode_command(rest);
        if (!mode) return std::move(mode).failure();
        return std::visit([](auto&& chosen) { return CliCommand{std::move(chosen)}; }, std::move(mode).value());
    }
    if (word == "qr") {
        if (rest.size() != 1 || rest[0].starts_with('-')) {
            return argument_failure(rest.empty() ? "missing slug or url" : "qr takes one slug or url", "qr");
        }
        return CliCommand{command::Qr{std::string(trim_ascii(rest[0]))}};
    }
    if (word == "history") {
        auto history = parse_history_arguments(rest);
        if (!history) return std::move(history).failure();
        return CliCommand{std::move(history).value()};
    }
    if (word == "update") return CliCommand{command::Update{}};
    if (word == "--add-to-context-menu") return CliCommand{command::AddToContextMenu{}};
    if (word == "--remove-from-context-menu") return CliCommand{command::RemoveFromContextMenu{}};
    if (word == "-h" || word == "-help" || word == "--help" || word == "help") return CliCommand{command::Help{}};
    if (word == "--version" || word == "-V") return CliCommand{command::Version{}};

    // The bare form: slugs and URLs get their status (and win over
    // same-named local files); an existing path is uploaded, whatever
    // standard input holds; piped data is uploaded under a name that is no
    // file, also from a pipe still to deliver it.
    struct stat st {};
    const bool exists = ::stat(word.c_str(), &st) == 0;
    // A slug or URL pasted with the line break or space around it.
    const std::string target = exists ? word : std::string(trim_ascii(word));
    const bool is_url = target.find("://") != std::string::npos;
    // The password may come first: "kevra -p PW brave-red-fox".
    const bool password_first = word == "-p" || word == "--password" || word.starts_with("--password=");
    if (!rest.empty()) {
        // Several existing paths (a shell glob): packed and uploaded together.
        const bool all_paths = std::all_of(args.begin(), args.end(), [](const std::string& arg) {
            struct stat each {};
            return !arg.starts_with('-') && ::stat(arg.c_str(), &each) == 0;
        });
        if (all_paths) {
            command::Put put{word, std::nullopt, false, false, 0};
            put.more = rest;
            return CliCommand{std::move(put)};
        }
        if (!is_url && !is_slug(target) && !exists && !password_first) return not_understood(word);
        return as_target(parse_target_and_password(args, ""), make_status);
    }
    if (is_url || is_slug(target)) return CliCommand{command::Status{target, std::nullopt}};
    if (exists) return CliCommand{command::Put{word, std::nullopt, false, false, 0}};
    const PipedInput input = stdin();
    if (input == PipedInput::Ready || input == PipedInput::Pending) {
        return CliCommand{command::Put{word, std::nullopt, false, true, 0}};
    }
    return not_understood(word);
}

}  // namespace kevra
