#include "retrieval/password_retry.h"

#include "cli/console.h"
#include "common/text.h"

namespace kevra {

Result<HeadWithPassword> fetch_head_asking_password(const std::string& url,
                                                    const std::optional<std::string>& password) {
    auto first = fetch_upload_head(url, password);
    if (!first) return std::move(first).failure();
    HeadWithPassword result{std::move(first).value(), password};

    const bool protected_upload = header_value(result.head, "upload-password-protected") == "yes";
    if (password || !protected_upload || !stdin_is_terminal()) return result;

    auto typed = prompt_password("This download requires a password. Enter Password: ");
    if (!typed) return std::move(typed).failure().wrap("read password");
    if (trim_unicode(*typed).empty()) return result;

    auto second = fetch_upload_head(url, *typed);
    if (!second) return std::move(second).failure();
    const auto name = header_value(*second, "upload-filename");
    if (name && name->find(kHiddenWithoutPassword) != std::string::npos) return Failure("incorrect password");
    return HeadWithPassword{std::move(second).value(), std::move(typed).value()};
}

}  // namespace kevra
