#include "common/text.h"

#include <gtest/gtest.h>

namespace kevra {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode(" \t on \r\n"), "on");
    EXPECT_EQ(trim_unicode("\xC2\xA0on\xE2\x80\x83"), "on");  // NBSP, EM SPACE
    EXPECT_EQ(trim_unicode("\xE3\x80\x80\xE3\x80\x80"), "");  // ideographic spaces only
    EXPECT_EQ(trim_unicode("a b"), "a b");
    EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");  // é is not white space
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("r\xC3\xA9sum\xC3\xA9"));
    EXPECT_FALSE(is_valid_utf8("\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong "/"
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // truncated
}

TEST(Text, LossyReplacesEachBadSequenceOnce) {
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "x"),
              "\xEF\xBF\xBD"
              "x");
}

}  // namespace
}  // namespace kevra
