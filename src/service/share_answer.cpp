/*
 * Decides whether the service's answer about a share is a refusal, and which one. A nullopt means
 * the head describes a share that callers may go on to report.
 */
#include "service/share_answer.h"

#include "common/text.h"

namespace kevra {

std::optional<Failure> refusal_in(const std::string& url, const UploadHead& head, bool with_password) {
    const std::uint16_t status = head.status_code;
    if (status == 404 || status == 410) return Failure("no share at " + printable(url) + " (mistyped, or expired?)");
    if (status == 401 || status == 403) {
        if (with_password) return Failure("incorrect password");
        return Failure("the share at " + printable(url) + " needs a password; retry with -p");
    }
    // For example, 500 with reason "Internal Server Error" reads "the service answered 500
    // Internal Server Error for {url}"; an empty reason is left off.
    if (status >= 400) {
        std::string answer = std::to_string(status);
        if (!head.status_reason.empty()) answer += " " + printable(head.status_reason);
        return Failure("the service answered " + answer + " for " + printable(url));
    }
    const auto name = header_value(head, "upload-filename");
    if (with_password && name && name->find(kHiddenWithoutPassword) != std::string::npos) {
        return Failure("incorrect password");
    }
    return std::nullopt;
}

}  // namespace kevra
