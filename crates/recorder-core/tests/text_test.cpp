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

}  // namespace
