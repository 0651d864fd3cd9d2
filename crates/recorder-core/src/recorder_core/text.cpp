/*
 * Decodes UTF-8 one code point at a time with a strict decoder that rejects overlong forms,
 * surrogates and values past U+10FFFF, and builds validation, lossy repair, trimming, upper-casing
 * and log escaping on it. Counting and cutting look only at lead and continuation bytes and never
 * decode. Upper-casing maps ASCII directly and everything else through one C.UTF-8 locale, opened
 * on first use and only read after that. utf8_lossy and printable share invalid_length, so both
 * give one U+FFFD for each broken sequence.
 */
#include "recorder_core/text.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>

namespace recorder_core::text {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 when the sequence is invalid.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, and 0xF4
    // is the highest lead byte that can still stay at or below U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, so nothing is read past the end.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below min 0x800), values past U+10FFFF that
    // an F4 lead still allows (F4 90 80 80 gives 0x110000), and UTF-16 surrogate halves.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

// Length of the maximal invalid prefix to replace by one U+FFFD (at least 1 byte).
std::size_t invalid_length(std::string_view s, std::size_t i) {
    std::size_t n = 1;
    // Takes up to three following continuation bytes, but only after a lead byte that can start a
    // multi-byte sequence, so E2 82 41 gives one U+FFFD and then "A". A stray continuation byte,
    // or a C0, C1 or F5+ byte, is replaced alone.
    while (i + n < s.size() && n < 4 && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) {
        // Stop at continuation bytes that cannot belong to the broken sequence's start.
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0xC2 || b0 > 0xF4) break;
        ++n;
    }
    return n;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The C library's Unicode case tables (C.UTF-8), whatever the process's own locale. Opening them
// costs far more than upper-casing a label, and a window upper-cases its captions every frame, so
// they are opened once and only read after that, from any thread.
class UnicodeCase {
public:
    // When C.UTF-8 cannot be opened the handle stays null, and upper() then returns every
    // character unchanged.
    UnicodeCase() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {}
    ~UnicodeCase() {
        if (locale_ != static_cast<locale_t>(0)) ::freelocale(locale_);
    }
    UnicodeCase(const UnicodeCase&) = delete;
    UnicodeCase& operator=(const UnicodeCase&) = delete;

    char32_t upper(char32_t c) const {
        if (locale_ == static_cast<locale_t>(0)) return c;
        return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), locale_));
    }

private:
    locale_t locale_;
};

// ASCII never touches the locale, so pure ASCII text never opens the tables. The function-local
// static opens them on the first non-ASCII character, and C++ runs that first construction only
// once even across threads.
char32_t upper_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    static const UnicodeCase tables;
    return tables.upper(c);
}

}  // namespace

// Past the end, or on an invalid sequence, both length and code are 0, so callers only need to
// test length.
Decoded decode_utf8(std::string_view bytes, std::size_t at) {
    Decoded d;
    if (at < bytes.size()) d.length = decode_one(bytes, at, d.code);
    if (d.length == 0) d.code = 0;
    return d;
}

// Invalid bytes that are not continuations each count as one character, and stray continuation
// bytes count as none.
std::size_t count_chars(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) { return !is_continuation(c); }));
}

// Cuts just before the first byte of character number count+1, so the continuation bytes of the
// last kept character stay. When the text has no more than count characters it comes back whole.
std::string_view first_chars(std::string_view utf8, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (is_continuation(utf8[i])) continue;
        if (seen == count) return utf8.substr(0, i);
        ++seen;
    }
    return utf8;
}

// Steps back from max_bytes while that byte continues a sequence. For "aé" (61 C3 A9) cut to 2
// bytes, byte 2 is A9 and byte 1 is the lead C3, so the result is "a".
std::string_view cut_to_bytes(std::string_view utf8, std::size_t max_bytes) {
    if (utf8.size() <= max_bytes) return utf8;
    std::size_t end = max_bytes;
    while (end > 0 && is_continuation(utf8[end])) --end;
    return utf8.substr(0, end);
}

std::string to_upper(std::string_view utf8, UpperCase mode) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        char32_t c = 0;
        const std::size_t length = decode_one(utf8, at, c);
        // A byte that does not decode is copied by itself, so broken text passes through unchanged
        // and the loop still moves forward.
        if (length == 0) {
            out += utf8[at];
            at += 1;
            continue;
        }
        at += length;
        // ß needs two letters as a capital, which the one-for-one table lookup cannot give. It is
        // therefore replaced by hand only in Text mode, and in OneForOne mode it goes through the
        // tables like any other character.
        if (c == U'\u00DF' && mode == UpperCase::Text) {
            out += "SS";
            continue;
        }
        append_utf8(out, upper_char(c));
    }
    return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The high nibble comes first, so 0xA5 becomes "a5".
std::string to_hex(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        out += HEX_DIGITS_LOWER[b >> 4];
        out += HEX_DIGITS_LOWER[b & 0x0F];
    }
    return out;
}

// The byte count follows the value's range: U+00E9 is below 0x800 and gives C0|3 = C3, then 80|29
// = A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        const std::size_t len = decode_one(bytes, i, cp);
        if (len == 0) {
            // Valid sequences keep their original bytes, and each invalid run, as long as
            // invalid_length measures it, becomes the three bytes of U+FFFD.
            out += "\xEF\xBF\xBD";
            i += invalid_length(bytes, i);
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string printable(std::string_view text, std::size_t max_bytes) {
    static constexpr std::string_view ELLIPSIS = "\u2026";
    std::string out;
    out.reserve(std::min(text.size(), max_bytes));
    std::size_t keep = 0;  // what stays, whole pieces only, when the text must be cut
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0xFFFD;
        std::size_t len = decode_one(text, i, cp);
        std::string piece;
        if (len == 0) {
            piece = "\xEF\xBF\xBD";
            len = invalid_length(text, i);
        } else if (cp == '\n') {
            piece = "\\n";
        } else if (cp == '\r') {
            piece = "\\r";
        } else if (cp == '\t') {
            piece = "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            piece = fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp <= 0x9F) {
            piece = fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
        } else {
            piece = text.substr(i, len);
        }
        // When the next piece would overflow, the output falls back to keep, the last length that
        // still left room for the 3-byte ellipsis. With max_bytes 5, "abcdefg" keeps 2 and gives
        // "ab…" in 5 bytes, while "abcde" fits and is returned whole.
        if (out.size() + piece.size() > max_bytes) {
            out.resize(keep);
            // Below 3 bytes the ellipsis cannot fit, so the text is only cut.
            if (max_bytes >= ELLIPSIS.size()) out += ELLIPSIS;
            return out;
        }
        out += piece;
        i += len;
        if (out.size() + ELLIPSIS.size() <= max_bytes) keep = out.size();
    }
    return out;
}

// Empty text is valid, and the check stops at the first rejected sequence.
bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        const std::size_t len = decode_one(bytes, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        const std::size_t len = decode_one(s, i, cp);
        // Trimming stops at the first non-space and also at bytes that do not decode.
        if (len == 0 || !is_unicode_space(cp)) break;
        i += len;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Backs up over at most three continuation bytes to find where the last character starts,
        // and trims it only if it decodes to exactly the bytes up to end and is white space. For
        // 61 E3 80 80, start moves from 3 to 1, the length 3 equals end − start, and U+3000 is
        // removed.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        char32_t cp;
        const std::size_t len = decode_one(s, start, cp);
        if (len != end - start || !is_unicode_space(cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    // An empty `from` would match at every position, so the text comes back unchanged.
    if (from.empty()) return std::string(s);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        // The search resumes after the whole match, so matches never overlap: replacing "aa" in
        // "aaa" hits once at 0 and keeps the last "a".
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

}  // namespace recorder_core::text
