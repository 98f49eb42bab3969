// Reserving an upload URL: GET {base}/reserve with the upload's description.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "common/failure.h"
#include "upload/preparation.h"

namespace kevra {

struct ReserveResponse {
    std::string url;                             ///< the body, trimmed; never empty
    std::map<std::string, std::string> headers;  ///< lower-case name -> trimmed value; last wins
};

/// Splits curl's "-D -" output (header block, blank line, body). Fails with
/// "reserve response was not utf-8", "unexpected reserve response" or
/// "reserve returned an empty url".
Result<ReserveResponse> parse_reserve_response(std::string_view output);

/// Runs the reservation with curl. Fails with "run curl against {endpoint}",
/// "reserve failed with status {status}" or a parse failure.
Result<ReserveResponse> reserve_upload(const PreparedUpload& prepared, const std::optional<std::string>& local_hash,
                                       ExpiryPolicy expiry, const std::optional<std::string>& password);

/// URLs handed over by the service are passed to curl and wget as arguments:
/// only "http://" and "https://" URLs are accepted, so none can pose as an option.
Status check_service_url(std::string_view url, std::string_view what);

}  // namespace kevra
