// The process entry: one argument list, one command, exit status 0 or 1.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/arguments.h"
#include "cli_command.h"
#include "common/interruption.h"
#include "cli/console.h"
#include "cli/failure_report.h"
#include "cli/version.h"
#include "desktop/context_menu.h"
#include "history/history_command.h"
#include "json_output/json_document.h"
#include "retrieval/download.h"
#include "retrieval/status_report.h"
#include "settings/environment.h"
#include "sharing_aids/share_aids.h"
#include "settings/mode_command.h"
#include "update/self_update.h"
#include "upload/put_command.h"

namespace kevra {
namespace {

// The branch is chosen at compile time. The final else static_asserts RemoveFromContextMenu, so a
// new command type without its own branch fails to compile.
Status run_command(const CliCommand& parsed) {
    return std::visit(
        [](const auto& cmd) -> Status {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, command::Help>) {
                // An empty topic prints the general usage; any other topic prints that command's
                // help.
                const std::string usage = cmd.topic.empty() ? cli_usage() : command_help(cmd.topic);
                std::fwrite(usage.data(), 1, usage.size(), stdout);
                return success();
            } else if constexpr (std::is_same_v<T, command::Version>) {
                write_stdout("kevra " + current_version_display() + "\n");
                return success();
            } else if constexpr (std::is_same_v<T, command::ModeShow>) {
                return run_mode_show();
            } else if constexpr (std::is_same_v<T, command::ModeSetBackend>) {
                return run_mode_set_backend(cmd);
            } else if constexpr (std::is_same_v<T, command::ModeHashcheck>) {
                return run_mode_hashcheck(cmd);
            } else if constexpr (std::is_same_v<T, command::ModeArchive>) {
                return run_mode_archive(cmd);
            } else if constexpr (std::is_same_v<T, command::ModeService>) {
                return run_mode_service(cmd);
            } else if constexpr (std::is_same_v<T, command::Put>) {
                return run_cli_put(cmd);
            } else if constexpr (std::is_same_v<T, command::Get>) {
                return run_get(cmd);
            } else if constexpr (std::is_same_v<T, command::Status>) {
                return run_status(cmd);
            } else if constexpr (std::is_same_v<T, command::Qr>) {
                return run_qr(cmd);
            } else if constexpr (std::is_same_v<T, command::History>) {
                return run_history(cmd);
            } else if constexpr (std::is_same_v<T, command::Update>) {
                return run_update();
            } else if constexpr (std::is_same_v<T, command::AddToContextMenu>) {
                return install_context_menu();
            } else {
                static_assert(std::is_same_v<T, command::RemoveFromContextMenu>);
                return remove_context_menu();
            }
        },
        parsed);
}

// -v: the lines of every archived or unpacked entry, also at a terminal.
void take_verbosity(const CliCommand& parsed) {
    // Only put and get carry -v; for every other command the listing setting is left as it is.
    if (const auto* put = std::get_if<command::Put>(&parsed)) ListingBatch::show_at_terminal(put->verbose);
    if (const auto* get = std::get_if<command::Get>(&parsed)) ListingBatch::show_at_terminal(get->verbose);
}

// -q and --json: what the command writes besides its result.
void take_output_mode(const CliCommand& parsed) {
    std::visit(
        [](const auto& cmd) {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, command::Put> || std::is_same_v<T, command::Get> ||
                          std::is_same_v<T, command::Status>) {
                // --json wins when both it and -q are given; with neither, the output mode is left
                // unchanged.
                if (cmd.json) {
                    set_output_mode(OutputMode::Json);
                } else if (cmd.quiet) {
                    set_output_mode(OutputMode::Quiet);
                }
            } else if constexpr (std::is_same_v<T, command::History>) {
                // history takes only --json and has no quiet form here.
                if (cmd.json) set_output_mode(OutputMode::Json);
            }
        },
        parsed);
}

// A password given through the environment stands in for -p.
void take_password_from_environment(CliCommand& parsed) {
    std::visit(
        [](auto& cmd) {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, command::Put> || std::is_same_v<T, command::Get> ||
                          std::is_same_v<T, command::Status>) {
                // A password given with -p is kept; the environment is consulted only when the
                // command has none.
                if (!cmd.password) cmd.password = password_from_environment();
            }
        },
        parsed);
}

int report(const Failure& failure) {
    // A failure already written out, as run_get does inside its JSON summary, only sets the exit
    // status, so it is not printed twice.
    if (failure.reported) return 1;
    // In JSON mode the failure becomes the command's one document on standard output; otherwise it
    // goes to the plain report.
    if (output_mode() == OutputMode::Json) {
        write_json_document(failure_document(failure));
    } else {
        write_failure_report(failure);
    }
    return 1;
}

}  // namespace
}  // namespace kevra

int main(int argc, char** argv) {
    using namespace kevra;
    interruption::install_handlers();
    // argv[0] is dropped when present, and an argc of 0 gives an empty list.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // args already holds its own copies of the strings, so whatever this does to argv cannot reach
    // the parser.
    hide_password_arguments(argc, argv);
    auto parsed = parse_cli_command(args, piped_input);
    // A parse failure is reported before any --json is taken from the command.
    if (!parsed) return report(parsed.failure());
    // The order matters. The password is taken from the environment before KEVRA_PASSWORD is unset
    // below, and the output mode is set before the update notice or the command writes anything.
    take_password_from_environment(*parsed);
    take_verbosity(*parsed);
    take_output_mode(*parsed);
    // Read once; the tools kevra runs have no business with it.
    ::unsetenv("KEVRA_PASSWORD");
    // Help, the version and update skip the notice; update tells the versions itself.
    // Nor does the shell's completion, which must answer at once.
    const auto* history = std::get_if<command::History>(&*parsed);
    if (!std::holds_alternative<command::Help>(*parsed) && !std::holds_alternative<command::Version>(*parsed) &&
        !std::holds_alternative<command::Update>(*parsed) && !(history && history->complete)) {
        print_update_notice();
    }
    const Status outcome = run_command(*parsed);
    // Flushed before any failure is reported, so the command's own output comes first.
    std::fflush(stdout);
    if (!outcome) return report(outcome.failure());
    return 0;
}
