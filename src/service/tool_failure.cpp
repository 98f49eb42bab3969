/*
 * Turns the exit of curl or wget into a cause a user can act on. tool_failure_cause maps each
 * tool's exit code to a sentence, reading the captured error text for curl's HTTP status and for
 * whether a time-out came while connecting. tool_failure attaches that cause to the caller's
 * message, then adds at most one explanation. A PUBLIC_BASE_URL set badly is explained before
 * curl's exit 3 is.
 */
#include "service/tool_failure.h"

#include <signal.h>

#include <cstdlib>

#include "common/text.h"
#include "service/share_url.h"
#include "settings/environment.h"

namespace kevra {
namespace {

std::string host_of(std::string_view url) {
    const auto origin = url_origin(url);
    // When url_origin cannot read the URL, the whole URL, made printable, is named instead.
    return origin ? origin->host : printable(url);
}

// curl's own words for an HTTP error status: "returned error: 404".
std::optional<std::string> http_status_in(std::string_view errors) {
    const std::size_t at = errors.find("returned error: ");
    if (at == std::string_view::npos) return std::nullopt;
    // 16 is the length of "returned error: ": "returned error: 404 Not Found" leaves "404 Not
    // Found", cut at the first non-digit to "404".
    const std::string_view rest = errors.substr(at + 16);
    const std::size_t end = rest.find_first_not_of("0123456789");
    return std::string(rest.substr(0, end));
}

// The limit KEVRA_TIMEOUT put on a request that ran out of it.
std::string timed_out(std::string_view url, std::string_view errors) {
    const auto seconds = service_timeout_seconds();
    // With no limit configured, the message names none.
    if (!seconds) return host_of(url) + " did not answer in time";
    const std::string limit =
        std::to_string(*seconds) + (*seconds == 1 ? " second" : " seconds") + " (KEVRA_TIMEOUT sets the limit)";
    // curl: "Connection timed out after ...", "Failed to connect"; wget:
    // "Connecting to ... failed". A wget "Read error" came after connecting.
    const bool connecting = (errors.find("Connection timed out after") != std::string_view::npos ||
                             errors.find("Failed to connect") != std::string_view::npos ||
                             errors.find("Connecting to") != std::string_view::npos) &&
                            errors.find("Read error") == std::string_view::npos;
    if (connecting) return host_of(url) + " did not take the connection within " + limit;
    return host_of(url) + " sent or took nothing for " + limit;
}

// A service address set by hand with a space around it, or none at all,
// only shows as "exit status: 3": name the variable and what it holds.
std::optional<std::string> base_url_explanation(std::string_view url) {
    const char* set = std::getenv("PUBLIC_BASE_URL");
    // An unset variable never explains anything.
    if (set == nullptr) return std::nullopt;
    const std::string_view value(set);
    const std::string lowered = ascii_lower(value);
    const bool usable = !value.empty() && trim_ascii(value) == value &&
                        (lowered.starts_with("http://") || lowered.starts_with("https://"));
    if (usable || !url.starts_with(value)) return std::nullopt;
    return "PUBLIC_BASE_URL is \"" + printable(value) +
           "\": set it to the service's address, such as https://files.example.org, or unset it for the default";
}

}  // namespace

std::optional<std::string> tool_failure_cause(std::string_view program, const ToolOutcome& outcome,
                                              std::string_view url, std::string_view file) {
    // A tool ended by a signal gets no cause.
    if (!outcome.exited) return std::nullopt;
    // All three sentences are built up front because several exit codes in both tools share them.
    const std::string unreachable = "cannot reach " + host_of(url) + " — is PUBLIC_BASE_URL right?";
    const std::string insecure = "the secure connection to " + host_of(url) + " failed";
    const std::string unwritable = "cannot write " + printable(file.empty() ? std::string_view("the download") : file) +
                                   " (disk full?)";
    const int code = outcome.exit_code;
    if (program == "curl") {
        switch (code) {
            case 6:
            case 7: return unreachable;
            case 22:
                if (const auto status = http_status_in(outcome.err)) return "the service answered " + *status;
                return "the service answered with an error";
            case 23: return unwritable;
            case 28: return timed_out(url, outcome.err);
            case 35:
            case 51:
            case 58:
            case 60:
            case 77:
            case 83:
            case 90:
            case 91: return insecure;
            default: return std::nullopt;
        }
    }
    if (program == "wget") {
        switch (code) {
            case 3: return unwritable;
            case 4:
                // wget's exit 4 covers network failures; "timed out" in its error text separates a
                // time-out from an unreachable host.
                if (outcome.err.find("timed out") != std::string::npos) return timed_out(url, outcome.err);
                return unreachable;
            case 5: return insecure;
            case 8: return "the service answered with an error";
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

Failure tool_failure(std::string message, std::string_view program, const ToolOutcome& outcome, std::string_view url,
                     std::string_view file) {
    Failure failure(std::move(message));
    if (auto cause = tool_failure_cause(program, outcome, url, file)) failure.causes.push_back(std::move(*cause));
    if (auto explanation = base_url_explanation(url)) return std::move(failure).explained(std::move(*explanation));
    // Only curl's exit 3 gets this note, and only when PUBLIC_BASE_URL gave no explanation above.
    if (program == "curl" && outcome.exited && outcome.exit_code == 3) {
        return std::move(failure).explained("\"" + printable(url) + "\" is not an address curl can use");
    }
    return failure;
}

}  // namespace kevra
