/*
 * Checks parse_decimal<T> against fixed-width unsigned and signed integers, with each case pairing
 * an input text with the value it yields or the failure message it gives. The outcome helper turns
 * both kinds of result into one string, so a single table covers both. Together the cases pin down
 * the accepted form: at most one leading sign, digits only, no surrounding spaces, and leading
 * zeros allowed. Empty input, a stray character, and values above or below the type's range each
 * get their own message.
 */
#include "common/decimal.h"

#include <gtest/gtest.h>

namespace kevra {
namespace {

// A success goes through std::to_string, so a uint8_t result prints as a number such as "7" rather
// than as a raw character. A failure becomes "error: " followed by its message.
template <class T>
std::string outcome(std::string_view text) {
    auto parsed = parse_decimal<T>(text);
    return parsed ? std::to_string(*parsed) : "error: " + parsed.failure().message;
}

// For an unsigned type, a minus sign counts as an invalid digit rather than a value too small,
// even in "-1". A lone sign has no digits and fails the same way, while "" has its own
// empty-string message.
TEST(ParseDecimal, UnsignedByte) {
    const std::pair<const char*, const char*> cases[] = {
        {"0", "0"},
        {"07", "7"},
        {"+7", "7"},
        {"255", "255"},
        {"", "error: cannot parse integer from empty string"},
        {"+", "error: invalid digit found in string"},
        {"-", "error: invalid digit found in string"},
        {"-1", "error: invalid digit found in string"},
        {" 1", "error: invalid digit found in string"},
        {"1 ", "error: invalid digit found in string"},
        {"x", "error: invalid digit found in string"},
        {"256", "error: number too large to fit in target type"},
        {"99999999999999999999999", "error: number too large to fit in target type"},
    };
    // Streaming text into the expectation names the failing input row in the test output.
    for (const auto& [text, expected] : cases) EXPECT_EQ(outcome<std::uint8_t>(text), expected) << text;
}

// "-0" yields 0. One past the maximum is "too large" and one past the minimum is "too small". A
// second sign of either kind, as in "--1" or "+-1", is an invalid digit.
TEST(ParseDecimal, SignedThirtyTwoBitLimits) {
    const std::pair<const char*, const char*> cases[] = {
        {"-7", "-7"},
        {"+22", "22"},
        {"-0", "0"},
        {"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
        {"2147483648", "error: number too large to fit in target type"},
        {"-2147483649", "error: number too small to fit in target type"},
        {"--1", "error: invalid digit found in string"},
        {"+-1", "error: invalid digit found in string"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(outcome<std::int32_t>(text), expected) << text;
}

// Each limit is paired with its successor: 4294967295 is 2^32 − 1 and 65535 is 2^16 − 1, so one
// more must overflow.
TEST(ParseDecimal, UnsignedLimits) {
    EXPECT_EQ(outcome<std::uint32_t>("4294967295"), "4294967295");
    EXPECT_EQ(outcome<std::uint32_t>("4294967296"), "error: number too large to fit in target type");
    EXPECT_EQ(outcome<std::uint16_t>("65535"), "65535");
    EXPECT_EQ(outcome<std::uint16_t>("65536"), "error: number too large to fit in target type");
}

}  // namespace
}  // namespace kevra
