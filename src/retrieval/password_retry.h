// Reading an upload's head, with one password question at a terminal when
// the upload is protected and no password was given. Shared by "status" and
// "get".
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

/// Fetches the head of `url`. When `password` is empty, the upload says it
/// is protected and standard input is a terminal, asks once; an empty answer
/// keeps the first head, a refused one fails with "incorrect password".
Result<HeadWithPassword> fetch_head_asking_password(const std::string& url, const std::optional<std::string>& password);

}  // namespace kevra
