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

TEST(Text, PrintableShowsWhatATerminalWouldObey) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain r\xC3\xA9sum\xC3\xA9 \\ \"quoted\"", "plain r\xC3\xA9sum\xC3\xA9 \\ \"quoted\""},
        {"\x1b]52;c;ZXZpbA==\x07", "\\x1b]52;c;ZXZpbA==\\x07"},  // OSC 52: set the clipboard
        {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},                    // clear the screen
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"del\x7f", "del\\x7f"},
        {"csi\xC2\x9b" "2J", "csi\\u009b2J"},  // C1 CSI as UTF-8
        {"raw\x9b" "2J", "raw\\x9b2J"},         // a lone C1 byte is not UTF-8
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"invoice\xE2\x80\xAE" "fdp.exe", "invoice\\u202efdp.exe"},  // shown as "invoiceexe.pdf"
        {"\xE2\x81\xA6isolate\xE2\x81\xA9", "\\u2066isolate\\u2069"},
        {"\xE2\x80\x8Fmark", "\xE2\x80\x8Fmark"},  // a mark, not a control: kept
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(printable(text), shown) << shown;
}

}  // namespace
}  // namespace kevra
