/*
 * Returns the first head unchanged when a password was already given or the service does not mark
 * the upload protected. Otherwise it asks once at a terminal and fetches the head again with the
 * answer.
 */
#include "retrieval/password_retry.h"

#include "cli/console.h"
#include "common/text.h"

namespace kevra {

Result<HeadWithPassword> ask_password_if_protected(const std::string& url, HeadWithPassword first, bool required) {
    if (first.password || header_value(first.head, "upload-password-protected") != "yes") return first;
    if (!stdin_is_terminal()) {
        if (!required) return first;
        return Failure("this download requires a password; retry with `kevra get -p <password> <slug>`");
    }
    auto typed = prompt_password("This download requires a password. Enter Password: ");
    if (!typed) return std::move(typed).failure().wrap("read password");
    if (trim_unicode(*typed).empty()) {
        if (!required) return first;
        return Failure("no password entered");
    }
    auto second = fetch_upload_head(url, *typed);
    if (!second) return std::move(second).failure();
    const auto name = header_value(*second, "upload-filename");
    // A name still holding the hidden marker means the service did not accept the typed password.
    if (name && name->find(kHiddenWithoutPassword) != std::string::npos) return Failure("incorrect password");
    return HeadWithPassword{std::move(second).value(), std::move(typed).value()};
}

}  // namespace kevra
