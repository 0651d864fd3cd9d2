#pragma once
// UTF-8 helpers shared by the log ring, the settings file and the service records.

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

// Appends the code point in UTF-8.
void append_utf8(std::string& out, char32_t c);

// The length `printable` cuts a text from outside to by default.
inline constexpr std::size_t PRINTABLE_MAX_BYTES = 1024;

// Text from outside made safe for a terminal or a log line: control characters (C0, DEL, C1)
// become escapes ("\n", "\x1b", "\u{9b}"), invalid UTF-8 becomes U+FFFD, and a text longer than
// `max_bytes` is cut on a character boundary and ends with "…" (the result stays within it).
std::string printable(std::string_view text, std::size_t max_bytes = PRINTABLE_MAX_BYTES);

}  // namespace recorder_core::text
