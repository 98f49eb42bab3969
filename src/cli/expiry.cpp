/*
 * Turns the expiry option's text into a policy number from 0 to 7, and maps a status header value
 * back to its wording, using the policy number as the table index.
 */
#include "cli/expiry.h"

#include <array>
#include <string>

#include "common/decimal.h"

namespace kevra {

Result<ExpiryPolicy> parse_expiry_flag(std::string_view text) {
    auto number = parse_decimal<std::uint8_t>(text);
    if (!number) return std::move(number).failure().wrap("parse expiry " + std::string(text));
    // Values from 8 up to the most the 8-bit reader accepts get this range message.
    if (*number >= 8) return Failure("expiry must be between 0 and 7");
    return *number;
}

std::string_view expiry_status_text(std::string_view header_value) {
    static constexpr std::array<std::string_view, 8> kTexts{
        "default: expires in 2 days and resets on every download",
        "removed on the first download",
        "removed 1 hour after upload",
        "removed 6 hours after upload",
        "removed 12 hours after upload",
        "removed 1 day after upload",
        "removed 2 days after upload",
        "removed 7 days after upload",
    };
    // Example: "3" gives index 3, "removed 6 hours after upload"; "0", "", "10" or "x" all give
    // the default at index 0.
    if (header_value.size() == 1 && header_value[0] >= '1' && header_value[0] <= '7') {
        return kTexts[static_cast<std::size_t>(header_value[0] - '0')];
    }
    return kTexts[0];
}

}  // namespace kevra
