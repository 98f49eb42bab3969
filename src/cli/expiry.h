// Expiry policies: the number a reservation sends and its plain-English text.
#pragma once

#include <string_view>

#include "cli/commands.h"
#include "common/failure.h"

namespace kevra {

/// Reads 0 to 7 ("07" and "+7" included). Fails with "parse expiry {text}"
/// over the number reader's cause, or "expiry must be between 0 and 7".
Result<ExpiryPolicy> parse_expiry_flag(std::string_view text);

/// The status report's wording of a policy header value; anything but "1"
/// to "7" reads as the default policy.
std::string_view expiry_status_text(std::string_view header_value);

}  // namespace kevra
