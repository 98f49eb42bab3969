// What the service says about an upload in the headers of a HEAD request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace kevra {

/// Marker the service puts in place of values a password would reveal.
inline constexpr std::string_view kHiddenWithoutPassword = "hidden as no password provided.";

struct UploadHead {
    std::map<std::string, std::string> headers;  ///< lower-case name -> trimmed value; last one wins
    std::uint16_t status_code = 0;               ///< from the last status line; 0 when none was usable
    std::string status_reason;                   ///< the words after that code ("Not Found"), if any
};

/// Parses a header dump (curl -I / -D): status lines, then "name: value"
/// lines; several response blocks merge, later ones winning.
UploadHead parse_header_dump(std::string_view dump);

/// The value of `name`, looked up without regard to ASCII case.
std::optional<std::string> header_value(const UploadHead& head, std::string_view name);

/// "upload-status", else "pending" for 204, "ready" for 200, else "".
std::string upload_status_value(const UploadHead& head);

/// "upload-complete" when it says "yes" or "no", else whether the status was 200.
bool upload_is_complete(const UploadHead& head);

/// "x-blake3", else "upload-checksum" without a "blake3:" prefix, else
/// nothing; an empty value is nothing too.
std::optional<std::string> checksum_from_head(const UploadHead& head);

/// A slug or URL as typed -> the upload URL. Text containing "://" is kept;
/// anything else is joined to the base URL with exactly one "/".
std::string normalize_target(std::string_view target);

/// Runs "curl -sSI URL" (plus the password as a "Pass" header) and parses
/// the dump. Fails with "run curl -I against {url}", "head request failed
/// with status {status}" or "head response was not utf-8".
Result<UploadHead> fetch_upload_head(const std::string& url, const std::optional<std::string>& password);

}  // namespace kevra
