// Argument grammars of "put", "get" and "status" (the bare form shares the
// last two), and what an argument error shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "common/failure.h"

namespace kevra {

struct TargetAndPassword {
    std::string target;
    std::optional<std::string> password;
    // What only "get" takes:
    bool verbose = false;                  ///< "-v" or "--verbose"
    std::vector<std::string> more_targets;  ///< after the first
    std::optional<std::string> output;     ///< "-o NAME", "--output NAME"
    std::optional<std::string> directory;  ///< "-C DIR", "--directory DIR"
    // What "get" and "status" take:
    bool quiet = false;  ///< "-q", "--quiet"
    bool json = false;   ///< "--json"
};

/// The grammar shared by "get", "status" and the bare form; `command`
/// ("get", "status", "") names the usage line its errors end with.
Result<TargetAndPassword> parse_target_and_password(const std::vector<std::string>& args,
                                                    std::string_view command = "status");

/// The "put" grammar; `input` is the one look at standard input. Piped data
/// is uploaded when no file has the name given (or none is given) and it is
/// there, or a pipe is still to deliver it; a file named is uploaded itself.
Result<command::Put> parse_put_arguments(const std::vector<std::string>& args, PipedInput input);

/// Overwrites, in place, every password given as "-p PW", "--password PW"
/// or "--password=PW" in the process's own argument list, so that other
/// users' `ps` no longer shows it (as database clients do). Call it once the
/// arguments have been copied.
void hide_password_arguments(int argc, char** argv);

/// Whether `word` is a three-word slug: three non-empty runs of a-z joined by "-".
bool is_slug(std::string_view word);

/// Whether the arguments ask for help ("-h", "--help"), other than as the
/// value of an option or after "--".
bool asks_for_help(const std::vector<std::string>& args);

/// An argument error: `message`, a blank line, the usage line of `command`
/// ("put", "get", "status", "" for the bare form) and where to find the rest.
Failure argument_failure(const std::string& message, std::string_view command);

/// `word` with the closest of `known` after it as a question
/// ("--pasword (did you mean --password?)"), or `word` alone.
std::string with_suggestion(const std::string& word, const std::vector<std::string>& known);

}  // namespace kevra
