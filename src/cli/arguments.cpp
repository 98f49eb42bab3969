/*
 * Parses the argument lists of "put" and of the target-taking commands into their records, and
 * builds the error that a bad argument produces. Each parser walks the list once, left to right.
 * Options are matched until "--", and a value comes either from the next argument or from after
 * "=". The first word that is not an option becomes the target or the file. An unknown option is
 * reported with the nearest known spelling, found by edit distance over the option tables. All
 * failures go through argument_failure, which appends the command's usage line.
 */
#include "cli/arguments.h"

#include <sys/stat.h>

#include <algorithm>

#include "cli/expiry.h"
#include "cli/version.h"
#include "common/text.h"

namespace kevra {
namespace {

// These tables serve only to suggest a spelling for an unknown option. The parsers match options
// by their own comparisons, so an option added there is suggested only once it is also listed
// here.
const std::vector<std::string> kPutOptions = {"-f", "--force", "-p",     "--password", "-e", "--expiry", "-v", "--verbose",
                                              "--qr", "--copy", "-q", "--quiet", "--json", "-h", "--help"};
const std::vector<std::string> kGetOptions = {"-p", "--password",  "-v", "--verbose", "-o",     "--output", "-C",
                                              "--directory", "-q", "--quiet",  "--json",   "-h",       "--help"};
// Used for "status" and the bare form, neither of which takes the get-only options.
const std::vector<std::string> kTargetOptions = {"-p", "--password", "-q", "--quiet", "--json", "-h", "--help"};

// The result may be empty: "--password=" alone gives an empty view, not nullopt.
std::optional<std::string_view> after_prefix(std::string_view arg, std::string_view prefix) {
    if (!arg.starts_with(prefix)) return std::nullopt;
    return arg.substr(prefix.size());
}

// A lone "-" is not an option, so the parsers take it as a positional word.
bool is_option_like(std::string_view arg) { return arg.size() > 1 && arg.starts_with('-'); }

// Levenshtein distance kept in one row; diagonal holds the previous row's value at j-1 before that
// slot is overwritten. Example: "--pasword" and "--password" differ by one insertion, giving 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

Failure unknown_option(const std::string& arg, const std::vector<std::string>& known, std::string_view command) {
    return argument_failure("unknown option: " + with_suggestion(arg, known), command);
}

}  // namespace

std::string with_suggestion(const std::string& word, const std::vector<std::string>& known) {
    // Single letters are all one typing slip apart: only longer words get a guess.
    if (word.size() <= 2) return word;
    const std::string* best = nullptr;
    // Starting at 3 means only candidates at distance 1 or 2 are suggested. The strict comparison
    // below keeps the earliest of equally close candidates in table order.
    std::size_t best_distance = 3;
    for (const auto& candidate : known) {
        // Short options are never offered as guesses.
        if (candidate.size() <= 2) continue;
        const std::size_t distance = edit_distance(word, candidate);
        if (distance < best_distance) {
            best_distance = distance;
            best = &candidate;
        }
    }
    return best ? word + " (did you mean " + *best + "?)" : word;
}

Failure argument_failure(const std::string& message, std::string_view command) {
    // The words typed may hold anything; the usage lines are the program's.
    return Failure::with_lines(printable(message) + "\n\n" + command_usage_line(command) +
                               "\nRun `kevra help` for the whole usage.");
}

bool asks_for_help(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Everything after "--" is a plain word, even "--help".
        if (arg == "--") return false;
        if (arg == "-h" || arg == "--help") return true;
        // The value of an option that takes one is skipped, so "-p -h" names the password "-h" and
        // asks for no help.
        if (arg == "-p" || arg == "--password" || arg == "-e" || arg == "--expiry" || arg == "-o" ||
            arg == "--output" || arg == "-C" || arg == "--directory") {
            ++i;  // its value
        }
    }
    return false;
}

Result<TargetAndPassword> parse_target_and_password(const std::vector<std::string>& args, std::string_view command) {
    TargetAndPassword parsed;
    // command decides which options exist. "get" adds -v, -o, -C and further targets. An empty
    // command (the bare form) accepts neither -q nor --json, so they fall to the unknown-option
    // branch.
    const bool is_get = command == "get";
    bool have_target = false, options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!options_ended && arg == "--") {
            options_ended = true;
        } else if (!options_ended && (arg == "-p" || arg == "--password")) {
            if (i + 1 >= args.size()) return argument_failure("missing password after " + arg, command);
            parsed.password = args[++i];
        } else if (auto value = options_ended ? std::nullopt : after_prefix(arg, "--password=")) {
            parsed.password = std::string(*value);
        } else if (!options_ended && !command.empty() && (arg == "-q" || arg == "--quiet")) {
            parsed.quiet = true;
        } else if (!options_ended && !command.empty() && arg == "--json") {
            parsed.json = true;
        } else if (!options_ended && is_get && (arg == "-v" || arg == "--verbose")) {
            parsed.verbose = true;
        } else if (!options_ended && is_get && (arg == "-o" || arg == "--output" || arg == "-C" || arg == "--directory")) {
            const bool names_file = arg == "-o" || arg == "--output";
            if (i + 1 >= args.size()) {
                return argument_failure(std::string("missing ") + (names_file ? "name" : "folder") + " after " + arg,
                                        command);
            }
            (names_file ? parsed.output : parsed.directory) = args[++i];
        } else if (auto value = options_ended || !is_get ? std::nullopt : after_prefix(arg, "--output=")) {
            parsed.output = std::string(*value);
        } else if (auto folder = options_ended || !is_get ? std::nullopt : after_prefix(arg, "--directory=")) {
            parsed.directory = std::string(*folder);
        } else if (!options_ended && is_option_like(arg)) {
            return unknown_option(arg, is_get ? kGetOptions : kTargetOptions, command);
        } else if (!have_target) {
            // A slug or URL pasted with the line break or space around it.
            parsed.target = std::string(trim_ascii(arg));
            have_target = true;
        } else if (is_get) {
            parsed.more_targets.emplace_back(trim_ascii(arg));
        } else {
            return argument_failure("unexpected argument: " + arg, command);
        }
    }
    if (!have_target) return argument_failure("missing slug or url", command);
    if (parsed.output && !parsed.more_targets.empty()) {
        return argument_failure("-o names one download: give it one slug or url", command);
    }
    // An empty value comes from "--output=" or from an empty argument. It is refused after the
    // loop so both forms share one message.
    if ((parsed.output && parsed.output->empty()) || (parsed.directory && parsed.directory->empty())) {
        return argument_failure("an empty name after -o or -C", command);
    }
    return parsed;
}

Result<command::Put> parse_put_arguments(const std::vector<std::string>& args, PipedInput input) {
    command::Put put;
    bool have_file = false, options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!options_ended && arg == "--") {
            options_ended = true;
        } else if (!options_ended && (arg == "-f" || arg == "--force")) {
            put.force = true;
        } else if (!options_ended && (arg == "-v" || arg == "--verbose")) {
            put.verbose = true;
        } else if (!options_ended && (arg == "-q" || arg == "--quiet")) {
            put.quiet = true;
        } else if (!options_ended && arg == "--json") {
            put.json = true;
        } else if (!options_ended && arg == "--qr") {
            put.qr = true;
        } else if (!options_ended && arg == "--copy") {
            put.copy = true;
        } else if (!options_ended && (arg == "-p" || arg == "--password")) {
            if (i + 1 >= args.size()) return argument_failure("missing password after " + arg, "put");
            put.password = args[++i];
        } else if (auto password = options_ended ? std::nullopt : after_prefix(arg, "--password=")) {
            put.password = std::string(*password);
        } else if (!options_ended && (arg == "-e" || arg == "--expiry")) {
            if (i + 1 >= args.size()) return argument_failure("missing expiry after " + arg, "put");
            auto expiry = parse_expiry_flag(args[++i]);
            // An expiry failure is returned as it is, without the usage line that argument_failure
            // adds.
            if (!expiry) return std::move(expiry).failure();
            put.expiry = *expiry;
        } else if (auto expiry_text = options_ended ? std::nullopt : after_prefix(arg, "--expiry=")) {
            auto expiry = parse_expiry_flag(*expiry_text);
            if (!expiry) return std::move(expiry).failure();
            put.expiry = *expiry;
        } else if (!options_ended && is_option_like(arg)) {
            return unknown_option(arg, kPutOptions, "put");
        } else if (!have_file) {
            put.file = arg;
            have_file = true;
        } else {
            // Every further word goes to more, to be packed with file; "--" only stops option
            // matching.
            put.more.push_back(arg);
        }
    }
    // Piped data is for a name that is no file: a file named is what is
    // uploaded, whatever standard input holds (a loop reading a list of
    // names from it must not upload the rest of the list instead).
    struct stat st {};
    // stat succeeds for any existing path, folders included, so naming an existing folder also
    // keeps standard input out.
    const bool names_a_file = have_file && ::stat(put.file.c_str(), &st) == 0;
    // Example: with no notes.txt present, `echo hi | kevra put notes.txt` uploads the piped bytes
    // as notes.txt, whether the pipe is Ready or Pending. Any words in more turn this off.
    put.stdin = !names_a_file && put.more.empty() &&
                (input == PipedInput::Ready || (input == PipedInput::Pending && have_file));
    if (!have_file) {
        // With no name given, a Pending pipe fails here instead of being waited on; Ready input is
        // uploaded as "stdin.bin".
        if (input != PipedInput::Ready) return argument_failure("missing file path", "put");
        put.file = "stdin.bin";
    }
    return put;
}

void hide_password_arguments(int argc, char** argv) {
    // Overwrites each byte in place with 'x', keeping the string's length.
    const auto blank = [](char* text) {
        for (; *text != '\0'; ++text) *text = 'x';
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Stops at "--" as the parsers do, so a later "-p" that is a file name is left intact.
        if (arg == "--") return;
        if ((arg == "-p" || arg == "--password") && i + 1 < argc) {
            blank(argv[++i]);
        } else if (arg.starts_with("--password=")) {
            // Only the part after "=" is blanked, so "--password=" stays readable.
            blank(argv[i] + std::string_view("--password=").size());
        }
    }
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
    // parts counts dashes, so three runs need exactly two. Example: "blue-fast-river" passes;
    // "blue--river" fails at the empty run and "a-b-" at the trailing dash. An empty string,
    // capitals and digits fail too.
    return part_length > 0 && parts + 1 == 3;
}

}  // namespace kevra
