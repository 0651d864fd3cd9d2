/*
 * Turns the loopback callback's HTTP request line into decoded query pairs and builds the raw HTTP
 * answers sent back to the browser. parse_callback splits the line on white space, checks that the
 * target starts with the callback path, then splits its query on '&' and '='. callback_param looks
 * names up in the result, and page_response wraps a small French HTML page into a complete 200
 * response.
 */
#include "recorder_cloud/auth/callback.hpp"

#include <fmt/format.h>

#include "recorder_core/text.hpp"

namespace recorder_cloud::auth {
namespace {

namespace text = recorder_core::text;

// Example: "a%2Fb+c" becomes "a/b c"; a '%' without two hex digits after it, as in "50%" or "%zz",
// is copied as is. The decoded bytes may form invalid UTF-8, which utf8_lossy replaces.
std::string decode_value(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            bytes.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && text::hex_value(s[i + 1]) >= 0 &&
                   text::hex_value(s[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(text::hex_value(s[i + 1]) * 16 + text::hex_value(s[i + 2])));
            i += 2;
        } else {
            bytes.push_back(s[i]);
        }
    }
    return text::utf8_lossy(bytes);
}

// Splits valid UTF-8 on Unicode white space, keeping the non-empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    auto flush = [&](std::size_t end) {
        if (end > start) pieces.push_back(s.substr(start, end - start));
    };
    while (i < s.size()) {
        const text::Decoded d = text::decode_utf8(s, i);
        // A byte that starts no valid sequence counts as one byte and stays inside the current
        // piece, so the loop always advances.
        const std::size_t len = d.length > 0 ? d.length : 1;
        if (d.length > 0 && text::is_unicode_space(d.code)) {
            flush(i);
            start = i + len;
        }
        i += len;
    }
    flush(s.size());
    return pieces;
}

constexpr std::string_view CALLBACK_PREFIX = "/callback?";

std::string page(std::string_view title, std::string_view message) {
    return fmt::format(
        "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\"><title>{0}</title><body "
        "style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
        "background:#1D0C0C;color:#FDF9F9;font-family:Saira,system-ui,sans-serif\"><div style=\"border:1px "
        "solid #503131;background:#291414;padding:32px 40px;max-width:420px\"><h1 style=\"margin:0 0 "
        "12px;font-size:20px;color:#FF3F5B\">{0}</h1><p style=\"margin:0;color:#9B8B8A\">{1}</p></div></body></"
        "html>",
        title, message);
}

}  // namespace

std::optional<CallbackParams> parse_callback(std::string_view request_line) {
    const std::vector<std::string_view> pieces = split_whitespace(request_line);
    // A request line is method, target and version, as in "GET /callback?code=x HTTP/1.1"; the
    // target is the second piece.
    if (pieces.size() < 2) return std::nullopt;
    const std::string_view target = pieces[1];
    if (!target.starts_with(CALLBACK_PREFIX)) return std::nullopt;

    CallbackParams params;
    std::string_view query = target.substr(CALLBACK_PREFIX.size());
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos) {
            // Names are not decoded. A piece without '=' is dropped, so "a&b=1" yields only (b,
            // 1), and an empty query yields no pairs.
            params.emplace_back(std::string(piece.substr(0, eq)), decode_value(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return params;
}

std::optional<std::string> callback_param(const CallbackParams& params, std::string_view name) {
    for (const auto& [key, value] : params) {
        // With duplicate names the first pair wins.
        if (key == name) return value;
    }
    return std::nullopt;
}

std::string page_response(bool success) {
    const std::string body =
        success ? page("Connecté", "Korvala Companion est connecté à votre compte. Vous pouvez fermer cet onglet.")
                : page("Connexion annulée",
                       "La connexion n'a pas abouti. Revenez dans Korvala Companion pour réessayer.");
    // Content-Length counts the body's bytes, not its characters: each accented letter takes two
    // bytes in UTF-8.
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        body.size(), body);
}

}  // namespace recorder_cloud::auth
