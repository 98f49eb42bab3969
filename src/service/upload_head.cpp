/*
 * Turns the header dump of a HEAD request to the service into an UploadHead and reads upload state
 * and checksum out of it. fetch_upload_head runs curl through run_tool, rejects a failed run or
 * non-UTF-8 output, and hands standard output to parse_header_dump. The reading helpers look names
 * up in the lower-cased header map and fall back on the status code when a header is absent.
 * normalize_target builds the URL a caller passes to fetch_upload_head.
 */
#include "service/upload_head.h"

#include "common/decimal.h"
#include "common/text.h"
#include "service/tool_failure.h"
#include "service/tool_runner.h"
#include "settings/environment.h"

namespace kevra {

// Every status line overwrites both status fields, so after a redirect or an interim response the
// last block's status is the one kept.
UploadHead parse_header_dump(std::string_view dump) {
    UploadHead head;
    while (!dump.empty()) {
        std::string_view line = take_line(dump);
        while (line.ends_with('\r')) line.remove_suffix(1);

        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 204 No Content": the code is the second blank-separated field.
            const std::size_t first_end = line.find_first_of(" \t");
            // When the line has no blank, first_end is npos and this search from npos gives npos
            // too, so "HTTP/1.1" alone is skipped and the earlier status stays.
            const std::size_t code_start = line.find_first_not_of(" \t", first_end);
            if (first_end == std::string_view::npos || code_start == std::string_view::npos) continue;
            const std::size_t code_end = line.find_first_of(" \t", code_start);
            // With no blank after the code, code_end is npos and substr takes the rest of the
            // line: "HTTP/2 200" gives code "200" and an empty reason.
            const std::string_view code = line.substr(code_start, code_end - code_start);
            auto parsed = parse_decimal<std::uint16_t>(code);
            // An unparsable code still overwrites an earlier block's code, with 0.
            head.status_code = parsed ? *parsed : 0;
            head.status_reason = code_end == std::string_view::npos ? "" : std::string(trim_unicode(line.substr(code_end)));
            continue;
        }
        const std::size_t colon = line.find(':');
        // Blank lines between response blocks and other lines without a colon are skipped.
        if (colon == std::string_view::npos) continue;
        head.headers[ascii_lower(trim_unicode(line.substr(0, colon)))] =
            std::string(trim_unicode(line.substr(colon + 1)));
    }
    return head;
}

std::optional<std::string> header_value(const UploadHead& head, std::string_view name) {
    const auto found = head.headers.find(ascii_lower(name));
    if (found == head.headers.end()) return std::nullopt;
    return found->second;
}

std::string upload_status_value(const UploadHead& head) {
    // A header present with an empty value still wins and gives "".
    if (auto status = header_value(head, "upload-status")) return *status;
    if (head.status_code == 204) return "pending";
    if (head.status_code == 200) return "ready";
    return "";
}

bool upload_is_complete(const UploadHead& head) {
    const auto complete = header_value(head, "upload-complete");
    // The comparison is exact: "Yes" or an absent header falls through to the status code.
    if (complete == "yes") return true;
    if (complete == "no") return false;
    return head.status_code == 200;
}

std::optional<std::string> checksum_from_head(const UploadHead& head) {
    // An empty value is no checksum (a service records none for no bytes):
    // compared, it would fail every download of an empty share.
    if (auto digest = header_value(head, "x-blake3"); digest && !digest->empty()) return digest;
    auto checksum = header_value(head, "upload-checksum");
    if (!checksum) return std::nullopt;
    std::string value(trim_unicode(*checksum));
    // "blake3:abc" becomes "abc"; "blake3:" alone becomes empty and gives nothing on the next
    // line.
    if (value.size() > 6 && value.starts_with("blake3:")) value.erase(0, 7);
    if (value.empty() || value == "blake3:") return std::nullopt;
    return value;
}

std::string normalize_target(std::string_view target) {
    if (target.find("://") != std::string_view::npos) return std::string(target);
    while (target.starts_with('/')) target.remove_prefix(1);
    // "//abc" and "abc" both give the base without its trailing slashes, then "/abc".
    return strip_trailing_slashes(public_base_url()) + "/" + std::string(target);
}

Result<UploadHead> fetch_upload_head(const std::string& url, const std::optional<std::string>& password) {
    // --globoff stops curl reading brackets and braces in the URL as ranges; -sS hides progress
    // but keeps error messages.
    ToolInvocation curl = collecting_tool("curl", {"--globoff", "-sSI", url});
    // Position 3 is the end of the three arguments, so the header option goes after the URL,
    // outside the argument list.
    if (password) curl.secret = SecretOption{3, "-H", "Pass: " + *password};

    auto outcome = run_tool(curl);
    if (!outcome) return std::move(outcome).failure().wrap("run curl -I against " + url);
    if (!outcome->success()) {
        // curl without -f exits 0 for HTTP error statuses, so a 404 is parsed and reaches the
        // caller as status_code rather than failing here.
        return tool_failure("head request failed with status " + describe_exit(*outcome), "curl", *outcome, url);
    }
    if (!is_valid_utf8(outcome->out)) return Failure("head response was not utf-8", std::string(kNotUtf8Message));
    return parse_header_dump(outcome->out);
}

}  // namespace kevra
