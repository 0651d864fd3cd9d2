#pragma once
// Text helpers shared by every component: UTF-8 decoding, counting and cutting, upper-casing,
// ASCII case and hexadecimal digits.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace recorder_core::text {

// Decodes as UTF-8, replacing every invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// White space in the Unicode sense (White_Space property), not only ASCII.
bool is_unicode_space(char32_t c);

// Trims Unicode white space; the input must be valid UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Replaces every non-overlapping occurrence of `from` (non-empty), left to right.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// One code point read from UTF-8 text; `length` is 0 where the bytes at that place are no valid
// sequence (a stray or truncated byte, an overlong form, a surrogate, past U+10FFFF).
struct Decoded {
    char32_t code = 0;
    std::size_t length = 0;
};
Decoded decode_utf8(std::string_view bytes, std::size_t at);

// Appends the code point in UTF-8.
void append_utf8(std::string& out, char32_t c);

// Characters of UTF-8 text: every byte that does not continue a sequence counts as one.
std::size_t count_chars(std::string_view utf8);
// The first `count` characters, counted as `count_chars` does.
std::string_view first_chars(std::string_view utf8, std::size_t count);
// The longest start of the text within `max_bytes` that does not cut a character in two.
std::string_view cut_to_bytes(std::string_view utf8, std::size_t max_bytes);

// How `to_upper` treats a letter whose capital is two letters.
enum class UpperCase {
    Text,       // full upper-casing of text: "ß" becomes "SS"
    OneForOne,  // one character stays one (a key's label): "ß" stays "ß"
};
// Unicode upper-casing from the C library's tables, whatever the process's locale; bytes that are
// not UTF-8 are kept as they are.
std::string to_upper(std::string_view utf8, UpperCase mode = UpperCase::Text);

char ascii_lower(char c);
std::string ascii_lowercase(std::string_view s);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The value of a hexadecimal digit of either case, or -1.
int hex_value(char c);
inline constexpr std::string_view HEX_DIGITS_LOWER = "0123456789abcdef";
inline constexpr std::string_view HEX_DIGITS_UPPER = "0123456789ABCDEF";
// Two lower-case digits a byte.
std::string to_hex(std::span<const unsigned char> bytes);

// The length `printable` cuts a text from outside to by default.
inline constexpr std::size_t PRINTABLE_MAX_BYTES = 1024;

// Text from outside made safe for a terminal or a log line: control characters (C0, DEL, C1)
// become escapes ("\n", "\x1b", "\u{9b}"), invalid UTF-8 becomes U+FFFD, and a text longer than
// `max_bytes` is cut on a character boundary and ends with "…" (the result stays within it).
std::string printable(std::string_view text, std::size_t max_bytes = PRINTABLE_MAX_BYTES);

}  // namespace recorder_core::text
