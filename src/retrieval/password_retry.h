// The one password question of "status" and "get": asked at a terminal when
// the service says the upload is protected and no password was given.
#pragma once

#include <optional>
#include <string>

#include "common/failure.h"
#include "service/upload_head.h"

namespace kevra {

struct HeadWithPassword {
    UploadHead head;
    std::optional<std::string> password;  ///< the one that produced `head`, if any
};

/// When the head answered without a password says the upload is protected,
/// asks once and fetches the head again with the answer; a still-hidden
/// name fails with "incorrect password". With `required` (downloads), no
/// terminal or an empty answer is a failure; otherwise the first head stays.
Result<HeadWithPassword> ask_password_if_protected(const std::string& url, HeadWithPassword first, bool required);

}  // namespace kevra
