/*
 * Reads decimal text into an integer: an optional sign, then only digits. The first problem found
 * sets the error, and each error has a fixed message.
 */
#include "common/decimal.h"

namespace kevra {

std::string decimal_error_text(DecimalError error) {
    switch (error) {
        case DecimalError::Empty: return "cannot parse integer from empty string";
        case DecimalError::InvalidDigit: return "invalid digit found in string";
        case DecimalError::TooLarge: return "number too large to fit in target type";
        case DecimalError::TooSmall: return "number too small to fit in target type";
    }
    // Reached only if `error` holds a value outside the four listed.
    return "invalid digit found in string";
}

namespace detail {

bool parse_decimal_raw(std::string_view text, bool allow_minus, std::int64_t min, std::uint64_t max,
                       std::int64_t& negative_out, std::uint64_t& positive_out, bool& is_negative,
                       DecimalError& error) {
    if (text.empty()) {
        error = DecimalError::Empty;
        return false;
    }
    is_negative = false;
    std::string_view digits = text;
    // A "+" is always accepted, but a "-" only when `allow_minus` is set. Otherwise the "-" stays
    // in the text and fails as an invalid digit.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    } else if (digits.front() == '-' && allow_minus) {
        is_negative = true;
        digits.remove_prefix(1);
    }
    // A sign with no digits after it is InvalidDigit, not Empty.
    if (digits.empty()) {
        error = DecimalError::InvalidDigit;
        return false;
    }
    // Negative values are accumulated downwards so that the minimum of the
    // type stays representable.
    std::uint64_t magnitude = 0;
    // For a negative number the limit is the size of `min`, worked out as -(min+1)+1 so that
    // negating `min` cannot overflow. For example, int8 gives -(-127)+1 = 128.
    const std::uint64_t limit = is_negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : max;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            error = DecimalError::InvalidDigit;
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // This tests magnitude*10+digit > limit without overflowing. With limit 255 and magnitude
        // 25, the digit 6 fails because (255-6)/10 = 24 < 25, but the digit 5 passes and gives
        // 255.
        if (magnitude > (limit - digit) / 10) {
            error = is_negative ? DecimalError::TooSmall : DecimalError::TooLarge;
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (is_negative) {
        // Subtracting 1 before negating keeps 2^63 in range. For example, 128 becomes -127-1 =
        // -128.
        negative_out = magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    } else {
        positive_out = magnitude;
    }
    return true;
}

}  // namespace detail
}  // namespace kevra
