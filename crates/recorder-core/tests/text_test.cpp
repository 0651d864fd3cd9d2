/*
 * Checks the UTF-8 text helpers: lossy decoding, Unicode-aware trimming, substring replacement,
 * escaping under a byte cap, single code point decode and encode, counting and cutting characters,
 * upper-casing and ASCII-only helpers. Byte counts in the expectations are UTF-8 lengths: é takes
 * two bytes, € three and the emoji four.
 */
#include <gtest/gtest.h>

#include "recorder_core/text.hpp"

namespace {

using namespace recorder_core::text;

// Each bad sequence becomes a single U+FFFD. That covers a stray byte, a lead byte cut off at the
// end, and the three bytes of an encoded surrogate.
TEST(Text, LossyDecodingReplacesInvalidSequences) {
    EXPECT_EQ(utf8_lossy("plain é"), "plain é");
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("cut \xC3"), "cut \xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD");  // a surrogate is not valid UTF-8
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));                // overlong
    EXPECT_TRUE(is_valid_utf8("Réglages 🎮"));
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    // White space beyond ASCII counts: no-break space, em space, ideographic space, line separator
    // and medium mathematical space are all trimmed.
    EXPECT_EQ(trim(" \t key \r"), "key");
    EXPECT_EQ(trim("\u00A0\u2003value\u3000"), "value");
    EXPECT_EQ(trim_end("été \u2028"), "été");
    EXPECT_EQ(trim_start("\u205F x "), "x ");
    EXPECT_EQ(trim("   "), "");
}

TEST(Text, ReplaceAllIsLeftToRightAndNonOverlapping) {
    // The scan resumes after each match, so aaa gives ba, not ab. A match inside a longer word is
    // replaced too, and an empty pattern leaves the text unchanged.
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
    // Without a cap, printable uses PRINTABLE_MAX_BYTES, and a 4 MiB input fills it exactly.
    EXPECT_EQ(printable(huge).size(), PRINTABLE_MAX_BYTES);
}

// decode_utf8 reads at a byte offset and returns the code point with its length. Length 0 and code
// 0 mean the bytes there form no valid sequence, which includes an offset at the end.
TEST(Text, DecodesOneCodePointOrNoneWhereTheBytesAreNoSequence) {
    struct Case {
        std::string_view bytes;
        char32_t code;
        std::size_t length;
    };
    const Case cases[] = {
        {"A", U'A', 1},
        {"é", U'é', 2},
        {"€", U'€', 3},
        {"🎮", U'🎮', 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},  // the last code point
        {"\xF4\x90\x80\x80", 0, 0},          // past U+10FFFF
        {"\xC0\xAF", 0, 0},                  // overlong "/"
        {"\xE0\x80\xAF", 0, 0},              // overlong in three bytes
        {"\xF0\x80\x80\xAF", 0, 0},          // overlong in four bytes
        {"\xED\xA0\x80", 0, 0},              // a surrogate
        {"\xF0\x9F\x8E", 0, 0},              // four-byte sequence cut short
        {"\xC3", 0, 0},                      // two-byte sequence cut short
        {"\xC3" "A", 0, 0},                  // a lead byte followed by no continuation
        {"\x80", 0, 0},                      // a stray continuation byte
        {"\xFF", 0, 0},
    };
    for (const auto& c : cases) {
        const Decoded d = decode_utf8(c.bytes, 0);
        EXPECT_EQ(d.code, c.code) << testing::PrintToString(c.bytes);
        EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(decode_utf8("ab", 2).length, 0u);  // past the end
    const std::string_view mixed = "a€🎮";
    // Offsets are in bytes: € starts at 1 and, being three bytes long, puts the emoji at 4.
    EXPECT_EQ(decode_utf8(mixed, 1).code, U'€');
    EXPECT_EQ(decode_utf8(mixed, 4).code, U'🎮');
}

TEST(Text, EncodingIsTheReverseOfDecoding) {
    // The values sit on each side of every length boundary (1 to 2 bytes at 0x80, 2 to 3 at 0x800,
    // 3 to 4 at 0x10000), plus the last code point.
    for (const char32_t c : {U'\0', U'A', U'\x7F', U'\x80', U'é', U'\x7FF', U'\x800', U'€', U'\xFFFF', U'\x10000',
                             U'🎮', U'\x10FFFF'}) {
        std::string bytes;
        append_utf8(bytes, c);
        const Decoded d = decode_utf8(bytes, 0);
        EXPECT_EQ(d.code, c) << bytes;
        EXPECT_EQ(d.length, bytes.size()) << bytes;
    }
}

TEST(Text, CountsAndCutsWholeCharacters) {
    struct Case {
        std::string_view text;
        std::size_t chars;
        std::size_t first;
        std::string_view first_chars;
        std::size_t max_bytes;
        std::string_view cut;
    };
    // first_chars returns the whole text when asked for more than it has. cut_to_bytes keeps the
    // longest run of whole characters within the limit, with no ellipsis, so Привет at 7 bytes
    // keeps three 2-byte letters.
    const Case cases[] = {
        {"", 0, 3, "", 4, ""},
        {"abc", 3, 2, "ab", 2, "ab"},
        {"été", 3, 2, "ét", 2, "é"},
        {"éé", 2, 5, "éé", 3, "é"},                  // never half of the second é
        {"a🎮b", 3, 2, "a🎮", 4, "a"},  // the emoji takes four bytes
        {"a🎮b", 3, 1, "a", 5, "a🎮"},
        {"Привет", 6, 3, "При", 7, "При"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count_chars(c.text), c.chars) << c.text;
        EXPECT_EQ(first_chars(c.text, c.first), c.first_chars) << c.text;
        EXPECT_EQ(cut_to_bytes(c.text, c.max_bytes), c.cut) << c.text;
    }
}

TEST(Text, UpperCasesEveryScriptAndKeepsBytesThatAreNotUtf8) {
    struct Case {
        std::string_view in;
        std::string_view text;         // UpperCase::Text
        std::string_view one_for_one;  // UpperCase::OneForOne
    };
    // Text mode may grow a character (ß to SS), while OneForOne maps each character to one and
    // keeps ß. Bytes that are not UTF-8 pass through unchanged, and the letter after them is still
    // upper-cased.
    const Case cases[] = {
        {"session", "SESSION", "SESSION"},
        {"réglages été", "RÉGLAGES ÉTÉ", "RÉGLAGES ÉTÉ"},
        {"déjà 3 prises — ok", "DÉJÀ 3 PRISES — OK", "DÉJÀ 3 PRISES — OK"},
        {"à côté, ça, œuvre, ÿ", "À CÔTÉ, ÇA, ŒUVRE, Ÿ", "À CÔTÉ, ÇA, ŒUVRE, Ÿ"},
        {"straße", "STRASSE", "STRAßE"},
        {"ß", "SS", "ß"},
        {"привет, мир", "ПРИВЕТ, МИР", "ПРИВЕТ, МИР"},
        {"αβγ ω", "ΑΒΓ Ω", "ΑΒΓ Ω"},
        {"ǆemo", "ǄEMO", "ǄEMO"},
        {"éte 🎮", "ÉTE 🎮", "ÉTE 🎮"},
        {"日本", "日本", "日本"},
        {"a\xFF" "b", "A\xFF" "B", "A\xFF" "B"},
        {"\xC3" "a", "\xC3" "A", "\xC3" "A"},  // a broken sequence does not swallow the letter after it
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_upper(c.in), c.text) << c.in;
        EXPECT_EQ(to_upper(c.in, UpperCase::OneForOne), c.one_for_one) << c.in;
    }
}

TEST(Text, AsciiCaseAndHexDigits) {
    // Only ASCII letters are folded: É stays as it is, é and É do not compare equal, and different
    // lengths never match.
    EXPECT_EQ(ascii_lowercase("Linux ÉTÉ-X86_64"), "linux ÉtÉ-x86_64");  // only ASCII letters change
    EXPECT_TRUE(equal_ignoring_ascii_case("SteamApps", "steamapps"));
    EXPECT_FALSE(equal_ignoring_ascii_case("é", "É"));
    EXPECT_FALSE(equal_ignoring_ascii_case("ab", "abc"));

    // The characters right next to the digit and letter ranges return -1, like any other non-hex
    // input.
    const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1},
                                           {' ', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
    for (const auto& [c, v] : digits) EXPECT_EQ(hex_value(c), v) << c;
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa5ff");
    EXPECT_EQ(to_hex({}), "");
}

}  // namespace
