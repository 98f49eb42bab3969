// What the service's answer about a share means when it is no description
// of one: nothing there, a password it did not take, or another refusal.
#pragma once

#include <optional>
#include <string>

#include "common/failure.h"
#include "service/upload_head.h"

namespace kevra {

/// The failure the answer `head` for `url` amounts to, or nothing when it
/// describes a share: "no share at {url} (mistyped, or expired?)" for 404
/// and 410, "incorrect password" for 401 and 403 or when a password was
/// given and the share still hides its name, and the status and its reason
/// for any other error status.
std::optional<Failure> refusal_in(const std::string& url, const UploadHead& head, bool with_password);

}  // namespace kevra
