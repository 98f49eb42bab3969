// The program's single decimal reader. Every "parse ..." failure gets its
// cause from here, so the wording of number errors is the same everywhere.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/failure.h"

namespace kevra {

enum class DecimalError { Empty, InvalidDigit, TooLarge, TooSmall };

/// "cannot parse integer from empty string" and its three siblings.
std::string decimal_error_text(DecimalError error);

namespace detail {
// Reads an optional sign, then digits, left to right; the first problem met
// decides the error, as in the number readers users know from other tools.
bool parse_decimal_raw(std::string_view text, bool allow_minus, std::int64_t min, std::uint64_t max,
                       std::int64_t& negative_out, std::uint64_t& positive_out, bool& is_negative, DecimalError& error);
}  // namespace detail

/// Reads `text` as a decimal integer of type T: an optional "+" (or "-" for
/// signed T), then one or more ASCII digits, nothing else.
template <class T>
Result<T> parse_decimal(std::string_view text) {
    static_assert(std::is_integral_v<T>);
    std::int64_t negative = 0;
    std::uint64_t positive = 0;
    bool is_negative = false;
    DecimalError error{};
    if (!detail::parse_decimal_raw(text, std::is_signed_v<T>, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                   static_cast<std::uint64_t>(std::numeric_limits<T>::max()), negative, positive,
                                   is_negative, error)) {
        return Failure(decimal_error_text(error));
    }
    return is_negative ? static_cast<T>(negative) : static_cast<T>(positive);
}

}  // namespace kevra
