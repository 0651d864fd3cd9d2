#include <gtest/gtest.h>

#include "recorder_core/text.hpp"

namespace {

using namespace recorder_core::text;

TEST(Text, LossyDecodingReplacesInvalidSequences) {
    EXPECT_EQ(utf8_lossy("plain é"), "plain é");
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("cut \xC3"), "cut \xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD");  // a surrogate is not valid UTF-8
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));                // overlong
    EXPECT_TRUE(is_valid_utf8("Réglages 🎮"));
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim(" \t key \r"), "key");
    EXPECT_EQ(trim("\u00A0\u2003value\u3000"), "value");
    EXPECT_EQ(trim_end("été \u2028"), "été");
    EXPECT_EQ(trim_start("\u205F x "), "x ");
    EXPECT_EQ(trim("   "), "");
}

TEST(Text, ReplaceAllIsLeftToRightAndNonOverlapping) {
    EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replace_all("/home/ana/x /home/ana2", "/home/ana", "~"), "~/x ~2");
    EXPECT_EQ(replace_all("x", "", "~"), "x");
}

TEST(Text, PrintableEscapesControlsAndCutsOnACharacterBoundary) {
    struct Case {
        std::string_view in;
        std::size_t max;
        std::string_view out;
    };
    const Case cases[] = {
        {"ana", 16, "ana"},
        {"\x1b]0;pwn\x07\x1b[2J", 64, "\\x1b]0;pwn\\x07\\x1b[2J"},
        {"a\r\nb\tc\x7f", 64, "a\\r\\nb\\tc\\x7f"},
        {"csi\xC2\x9B", 64, "csi\\u{9b}"},           // the C1 introducer some terminals obey
        {"bad\xff", 64, "bad\xEF\xBF\xBD"},
        {"exactly10!", 10, "exactly10!"},               // fits: nothing cut
        {"exactly11!!", 10, "exactly\u2026"},           // 7 bytes + the 3 of the ellipsis
        {"ééééé", 8, "éé\u2026"},                       // never half a character
        {"ab\ncd", 5, "ab\u2026"},                      // never half an escape
    };
    for (const auto& c : cases) {
        const std::string got = printable(c.in, c.max);
        EXPECT_EQ(got, c.out) << c.in;
        EXPECT_LE(got.size(), c.max) << c.in;
    }
    const std::string huge(4 << 20, 'x');
    EXPECT_EQ(printable(huge).size(), PRINTABLE_MAX_BYTES);
}

}  // namespace
