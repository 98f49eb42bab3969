/*
 * Runs "kevra history": it parses the options, then empties or edits the record of shares, prints
 * shell completion words, or lists shares newest first as text or JSON. The newest shares sit at
 * the end of the loaded record, so listing and completion walk it from the end. With --check, the
 * listed URLs go in batches to curl for HEAD requests. Their header dumps become a short live
 * state per share, kept in the same order as the listing.
 */
#include "history/history_command.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "cli/arguments.h"
#include "cli/console.h"
#include "cli/progress.h"
#include "common/decimal.h"
#include "common/file_io.h"
#include "common/text.h"
#include "json_output/json_document.h"
#include "service/share_answer.h"
#include "service/share_url.h"
#include "service/tool_runner.h"
#include "service/upload_head.h"
#include "common/clock.h"

namespace kevra {
namespace {

// The known options, used only to suggest the nearest one for an unknown option.
const std::vector<std::string> kHistoryOptions = {"-n",         "--check", "--forget", "--clear",
                                                  "--complete", "--json",  "-h",       "--help"};

// How many recent shares the shell offers to complete.
constexpr std::size_t kCompletedShares = 200;

// Counts whole units, rounded down: 150 gives "2 min ago", 7200 gives "2 h ago", 90000 gives "1
// day ago" and 200000 gives "2 days ago".
std::string age_text(std::int64_t seconds) {
    if (seconds < 60) return "just now";
    const auto ago = [](std::int64_t n, const char* unit) { return std::to_string(n) + " " + unit + " ago"; };
    if (seconds < 3600) return ago(seconds / 60, "min");
    if (seconds < 86400) return ago(seconds / 3600, "h");
    return ago(seconds / 86400, seconds < 2 * 86400 ? "day" : "days");
}

// Divides by 1024 until the value is below 1024 or the unit is PiB, then shows one decimal for
// values under 10: 1536 gives "1.5 KiB", 20480 gives "20 KiB" and 5 gives "5 B".
std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr std::array<const char*, 5> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < kUnits.size()) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
    return text;
}

// How long a share of each policy lives, in a few words.
std::string_view lifetime(ExpiryPolicy policy) {
    static constexpr std::array<std::string_view, 8> kLives = {
        "lives 2 days after its last download", "lives until its first download", "lives 1 hour",
        "lives 6 hours", "lives 12 hours", "lives 1 day", "lives 2 days", "lives 7 days"};
    // The policy number indexes the table; a number past its end reads as policy 0.
    return kLives[policy < kLives.size() ? policy : 0];
}

// The cell padded (or cut, with "…") to `width` columns of text.
std::string cell(std::string text, std::size_t width) {
    std::size_t columns = 0, cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (columns == width - 1 && cut == text.size()) cut = i;
        ++columns;
    }
    if (columns > width) return text.substr(0, cut) + "…";
    return text + std::string(width - columns, ' ');
}

// What the service says about a share now, in a few words.
std::string live_state(const UploadHead& head) {
    // Status codes are read before any header: gone and protected shares say so, and other 4xx and
    // 5xx answers give the bare code.
    if (head.status_code == 404 || head.status_code == 410) return "gone";
    if (head.status_code == 401 || head.status_code == 403) return "protected: kevra status -p asks with the password";
    if (head.status_code >= 400) return "answered " + std::to_string(head.status_code);
    const std::string state = upload_status_value(head);
    // The service's "unavailable" reads as "expired", and then no expiry time is added. Header
    // text goes through printable before it is shown.
    std::string text = state == "unavailable" ? "expired" : state.empty() ? "state unknown" : printable(state);
    if (const auto downloads = header_value(head, "download-number")) {
        if (auto count = parse_decimal<std::uint64_t>(*downloads)) {
            text += ", " + std::to_string(*count) + (*count == 1 ? " download" : " downloads");
        }
    }
    if (const auto expires = header_value(head, "upload-expires"); expires && state != "unavailable") {
        text += ", expires at " + printable(*expires);
    }
    return text;
}

// The status request for every share of `urls`: one curl runs them, at most
// kRequestsAtOnce at a time, each answer in a file of its own.
constexpr std::size_t kRequestsAtOnce = 4;
// Each curl run takes at most this many URLs, so 250 shares take three runs (100, 100 and 50), and
// the progress line moves after each run.
constexpr std::size_t kRequestsPerRun = 100;

// Each state starts as "no answer" and is replaced only when a readable, non-empty UTF-8 header
// dump turns up in the file named by its index. If no private folder can be made, every state
// gives the reason instead.
std::vector<std::string> live_states(const std::vector<std::string>& urls, ProgressLine* progress) {
    std::vector<std::string> states(urls.size(), "no answer");
    auto folder = make_private_folder(system_temp_dir(), "kevra-check-");
    if (!folder) {
        std::fill(states.begin(), states.end(), "not asked (" + printable(folder.failure().message) + ")");
        return states;
    }
    for (std::size_t first = 0; first < urls.size(); first += kRequestsPerRun) {
        const std::size_t last = std::min(urls.size(), first + kRequestsPerRun);
        // --globoff keeps brackets and braces in URLs literal, and -I asks with HEAD so that only
        // headers are written.
        std::vector<std::string> args = {"--globoff", "-sS", "--parallel", "--parallel-max",
                                         std::to_string(kRequestsAtOnce), "-I"};
        for (std::size_t i = first; i < last; ++i) {
            args.insert(args.end(), {"-o", (*folder / std::to_string(i)).string(), "--url", urls[i]});
        }
        // A share that does not answer leaves no file; the others still count.
        (void)run_tool(collecting_tool("curl", std::move(args)));
        for (std::size_t i = first; i < last; ++i) {
            std::string dump;
            if (read_whole_file(*folder / std::to_string(i), dump) == 0 && !dump.empty() && is_valid_utf8(dump)) {
                states[i] = live_state(parse_header_dump(dump));
            }
        }
        if (progress) progress->advance(0, last - first);
    }
    remove_private_folder(*folder);
    return states;
}

// Newest first, each once: a share's slug where it names the share on the
// service in use, and its URL. Only words a shell can offer as they are.
std::string completion_words(const std::vector<ShareRecord>& shares) {
    std::vector<std::string> words;
    const auto add = [&](const std::string& word) {
        // Drops any word that printable would alter or that holds blanks, quotes, a backslash, $
        // or a backquote. A word already taken is not added again.
        if (printable(word) != word || word.find_first_of(" \t'\"\\$`") != std::string::npos) return;
        if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
    };
    std::size_t taken = 0;
    // Walks the record from its end, newest first, over at most kCompletedShares shares.
    for (auto share = shares.rbegin(); share != shares.rend() && taken < kCompletedShares; ++share, ++taken) {
        const std::string slug = share->url.substr(share->url.rfind('/') + 1);
        // The text after the last "/" is offered as a slug only when normalizing it gives back the
        // share's exact URL.
        if (is_slug(slug) && normalize_target(slug) == share->url) add(slug);
        add(share->url);
    }
    std::string text;
    for (const auto& word : words) text += word + "\n";
    return text;
}

}  // namespace

// Each option may repeat, and the last -n and --forget win; -n needs a number of 1 or more.
// --forget and --clear reject each other as well as -n, --check and --complete, though --json may
// join them.
Result<command::History> parse_history_arguments(const std::vector<std::string>& args) {
    command::History history;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-n") {
            if (i + 1 >= args.size()) return argument_failure("missing number after -n", "history");
            auto count = parse_decimal<std::size_t>(args[++i]);
            if (!count || *count == 0) return argument_failure("-n takes a number from 1 up: " + args[i], "history");
            history.count = *count;
        } else if (arg == "--check") {
            history.check = true;
        } else if (arg == "--forget") {
            if (i + 1 >= args.size()) return argument_failure("missing slug or url after --forget", "history");
            history.forget = std::string(trim_ascii(args[++i]));
        } else if (arg == "--clear") {
            history.clear = true;
        } else if (arg == "--complete") {
            history.complete = true;
        } else if (arg == "--json") {
            history.json = true;
        } else if (arg.starts_with('-')) {
            return argument_failure("unknown option: " + with_suggestion(arg, kHistoryOptions), "history");
        } else {
            return argument_failure("unexpected argument: " + arg, "history");
        }
    }
    const bool edits = history.forget || history.clear;
    if (edits && (history.count || history.check || history.complete || (history.forget && history.clear))) {
        return argument_failure("--forget and --clear each stand alone", "history");
    }
    return history;
}

// Fixed columns of 12, 32 and 9 characters keep the lines aligned. The URL, which comes before the
// lifetime, is not padded.
std::string history_line(const ShareRecord& share, std::int64_t now) {
    return cell(age_text(now - share.time), 12) + "  " + cell(printable(share.name), 32) + "  " +
           cell(size_text(share.size), 9) + "  " + printable(share.url) + "  " + std::string(lifetime(share.expiry));
}

Status run_history(const command::History& history) {
    // Clearing and forgetting return before the record is loaded, so they print no damage warning.
    if (history.clear) {
        if (auto cleared = clear_share_history(); !cleared) return cleared;
        write_stdout("the record of shares is empty now (the shares themselves stay on the service until they "
                     "expire)\n");
        return success();
    }
    if (history.forget) {
        // The target is checked, then normalized to the URL form the record holds. When no entry
        // is removed (a count of 0), the command fails.
        if (auto checked = check_share_target(*history.forget); !checked) return checked;
        const std::string url = normalize_target(*history.forget);
        auto forgotten = forget_share(url);
        if (!forgotten) return std::move(forgotten).failure();
        if (*forgotten == 0) return Failure("no share at " + printable(url) + " in the record");
        write_stdout("forgot " + printable(url) + " (the share itself stays on the service until it expires)\n");
        return success();
    }

    auto loaded = load_share_history();
    if (!loaded) return std::move(loaded).failure();
    if (loaded->damaged > 0) {
        write_stderr("warning: skipped " + std::to_string(loaded->damaged) + " damaged line" +
                     (loaded->damaged == 1 ? "" : "s") + " in ~/.kevra/history.jsonl\n");
    }
    std::vector<ShareRecord>& shares = loaded->shares;
    if (history.complete) {
        write_stdout(completion_words(shares));
        return success();
    }
    std::size_t shown = shares.size();
    if (history.count && *history.count < shown) shown = *history.count;
    const auto now = static_cast<std::int64_t>(unix_seconds());
    std::vector<const ShareRecord*> listed;
    // listed[0] is the last record entry, so the newest shares are shown and -n keeps the newest
    // N.
    for (std::size_t i = 0; i < shown; ++i) listed.push_back(&shares[shares.size() - 1 - i]);
    std::vector<std::string> states;
    // states is filled only with --check, and its index matches that of listed.
    if (history.check) {
        ProgressLine progress("asking the service", std::nullopt, ProgressLine::Files{});
        progress.set_totals(0, shown);
        progress.keep_drawing();
        std::vector<std::string> urls;
        for (const ShareRecord* share : listed) urls.push_back(share->url);
        states = live_states(urls, &progress);
        progress.finish();
    }
    if (history.json) {
        nlohmann::json entries = nlohmann::json::array();
        for (std::size_t i = 0; i < listed.size(); ++i) {
            // Each entry is the record's own JSON line parsed back, with "live" added when the
            // shares were checked.
            nlohmann::json entry = nlohmann::json::parse(format_share_record(*listed[i]));
            if (history.check) entry["live"] = states[i];
            entries.push_back(std::move(entry));
        }
        write_json_document({{"shares", entries}});
        return success();
    }
    for (std::size_t i = 0; i < listed.size(); ++i) {
        write_stdout(history_line(*listed[i], now) + (history.check ? "  " + states[i] : "") + "\n");
    }
    return success();
}

}  // namespace kevra
