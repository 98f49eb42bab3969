#include "retrieval/status_report.h"

#include <cstdio>

#include "cli/console.h"
#include "cli/expiry.h"
#include "common/text.h"
#include "retrieval/password_retry.h"
#include "service/share_answer.h"
#include "service/share_url.h"

namespace kevra {
namespace {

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
    const bool is_protected = value("upload-password-protected") == "yes";

    std::string out;
    // Every value comes from the service (or, for the URL, the command line)
    // and is shown, never obeyed, by the terminal.
    const auto line = [&](std::string_view label, std::string_view text, std::string_view unit = "") {
        out.append(label).append(": ").append(printable(text)).append(unit).append("\n");
    };
    const auto optional_line = [&](std::string_view label, std::string_view header) {
        if (auto text = value(header)) line(label, *text);
    };

    line("URL", url);
    line("State", state_text(upload_status_value(head)));
    line("HTTP status", std::to_string(head.status_code) + (complete ? " (complete)" : " (not complete)"));
    optional_line("Filename", "upload-filename");
    if (auto length = value("upload-length")) {
        line("File size", *length, length->find(kHiddenWithoutPassword) == std::string::npos ? " bytes" : "");
    }
    if (auto offset = value("upload-offset"); offset && !complete) line("Uploaded so far", *offset, " bytes");
    line("Password protection", is_protected ? "enabled" : "not enabled");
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

Status run_status(const command::Status& status) {
    if (auto checked = check_share_target(status.target); !checked) return checked;
    const std::string url = normalize_target(status.target);
    auto first = fetch_upload_head(url, status.password);
    if (!first) return std::move(first).failure();
    auto head = ask_password_if_protected(url, {std::move(first).value(), status.password}, false);
    if (!head) return std::move(head).failure();
    if (auto refused = refusal_in(url, head->head, head->password.has_value())) return *refused;
    const std::string report = render_status_report(url, head->head);
    std::fwrite(report.data(), 1, report.size(), stdout);
    return success();
}

}  // namespace kevra
