/*
 * The "status" command: run_status checks the target, fetches the upload's head and asks for a
 * password when the answer shows protection. It then turns any refusal into a failure before
 * anything is printed. Only an answer that passes refusal_in reaches render_status_report, which
 * builds labelled lines for a terminal, or status_document, which builds one JSON object. Both
 * read the same set of headers through header_value.
 */
#include "retrieval/status_report.h"

#include <cstdio>

#include "cli/console.h"
#include "cli/expiry.h"
#include "common/decimal.h"
#include "common/text.h"
#include "json_output/json_document.h"
#include "retrieval/password_retry.h"
#include "service/share_answer.h"
#include "service/share_url.h"

namespace kevra {
namespace {

// Any value other than these three, the empty one included, reads "state unknown".
std::string_view state_text(std::string_view state) {
    if (state == "ready") return "upload complete and ready to download";
    if (state == "pending") return "upload is still in progress";
    if (state == "unavailable") return "download is no longer available";
    return "state unknown";
}

}  // namespace

std::string render_status_report(const std::string& url, const UploadHead& head) {
    const auto value = [&](std::string_view name) { return header_value(head, name); };
    const bool complete = upload_is_complete(head);
    // Only the exact text "yes" counts; a missing header compares unequal to it and so reads as
    // not enabled.
    const bool is_protected = value("upload-password-protected") == "yes";

    std::string out;
    // Every value comes from the service (or, for the URL, the command line)
    // and is shown, never obeyed, by the terminal.
    const auto line = [&](std::string_view label, std::string_view text, std::string_view unit = "") {
        // The unit is appended after printable(), unescaped, because callers pass only their own
        // literals.
        out.append(label).append(": ").append(printable(text)).append(unit).append("\n");
    };
    // A header the service did not send gets no line at all, rather than an empty one.
    const auto optional_line = [&](std::string_view label, std::string_view header) {
        if (auto text = value(header)) line(label, *text);
    };

    line("URL", url);
    line("State", state_text(upload_status_value(head)));
    // For example, status 200 on a complete upload reads "HTTP status: 200 (complete)".
    line("HTTP status", std::to_string(head.status_code) + (complete ? " (complete)" : " (not complete)"));
    optional_line("Filename", "upload-filename");
    if (auto length = value("upload-length")) {
        // A length carrying kHiddenWithoutPassword is the service's own text, so " bytes" is left
        // off; "1048576" reads "File size: 1048576 bytes".
        line("File size", *length, length->find(kHiddenWithoutPassword) == std::string::npos ? " bytes" : "");
    }
    // The offset is shown only while the upload is not complete.
    if (auto offset = value("upload-offset"); offset && !complete) line("Uploaded so far", *offset, " bytes");
    line("Password protection", is_protected ? "enabled" : "not enabled");
    // A hidden policy is shown as the service wrote it; any other is put into words by
    // expiry_status_text.
    if (auto policy = value("upload-expiry-policy")) {
        line("Expiry policy",
             policy->find(kHiddenWithoutPassword) != std::string::npos ? *policy : expiry_status_text(*policy));
    }
    optional_line("Expires at", "upload-expires");
    optional_line("Uploaded at", "upload-date");
    optional_line("Checksum", "upload-checksum");
    optional_line("Uploader IP", "upload-uploader-ip");
    optional_line("Download number", "download-number");
    optional_line("Upload method", "upload-method");
    optional_line("Supported methods", "upload-methods");
    optional_line("Unavailable reason", "upload-unavailable-reason");
    optional_line("Unavailable at", "upload-unavailable-at");
    optional_line("Archive method", "upload-archive-method");
    optional_line("Archive level", "upload-archive-level");
    return out;
}

// Unlike the text report, which drops absent headers, this keeps every key and gives the missing
// ones null.
nlohmann::json status_document(const std::string& url, const UploadHead& head) {
    const auto text = [&](std::string_view name) -> nlohmann::json {
        if (auto value = header_value(head, name)) return *value;
        return nullptr;
    };
    // A number where the service gives one; its own text where it hides it.
    const auto number = [&](std::string_view name) -> nlohmann::json {
        const auto value = header_value(head, name);
        if (!value) return nullptr;
        // "1048576" becomes the number 1048576; anything parse_decimal rejects, such as a hidden
        // value, stays a string, so readers of size, uploaded_so_far, expiry_policy and
        // download_number must accept both types.
        if (auto parsed = parse_decimal<std::uint64_t>(*value)) return *parsed;
        return *value;
    };
    // An empty state becomes null, like an absent header.
    const std::string state = upload_status_value(head);
    return {{"url", url},
            {"state", state.empty() ? nlohmann::json(nullptr) : nlohmann::json(state)},
            {"http_status", head.status_code},
            {"complete", upload_is_complete(head)},
            {"filename", text("upload-filename")},
            {"size", number("upload-length")},
            {"uploaded_so_far", number("upload-offset")},
            {"password_protected", header_value(head, "upload-password-protected") == "yes"},
            {"expiry_policy", number("upload-expiry-policy")},
            {"expires_at", text("upload-expires")},
            {"uploaded_at", text("upload-date")},
            {"checksum", text("upload-checksum")},
            {"uploader_ip", text("upload-uploader-ip")},
            {"download_number", number("download-number")},
            {"upload_method", text("upload-method")},
            {"supported_methods", text("upload-methods")},
            {"unavailable_reason", text("upload-unavailable-reason")},
            {"unavailable_at", text("upload-unavailable-at")},
            {"archive_method", text("upload-archive-method")},
            {"archive_level", text("upload-archive-level")}};
}

Status run_status(const command::Status& status) {
    // The target is checked before it is normalized or used in any request.
    if (auto checked = check_share_target(status.target); !checked) return checked;
    const std::string url = normalize_target(status.target);
    // The first request carries the password from the command line, if one was given.
    auto first = fetch_upload_head(url, status.password);
    if (!first) return std::move(first).failure();
    auto head = ask_password_if_protected(url, {std::move(first).value(), status.password}, false);
    if (!head) return std::move(head).failure();
    // A password given or asked for makes a 401, a 403 or a still-hidden filename read as
    // "incorrect password" instead of a request for -p.
    if (auto refused = refusal_in(url, head->head, head->password.has_value())) return *refused;
    if (output_mode() == OutputMode::Json) {
        write_json_document(status_document(url, head->head));
        return success();
    }
    write_result(render_status_report(url, head->head));
    return success();
}

}  // namespace kevra
