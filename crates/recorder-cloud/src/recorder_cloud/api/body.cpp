/*
 * Builds the JSON bodies and the search query string that the API client sends. The *_body
 * functions assemble nlohmann objects whose members match what each endpoint accepts, and
 * write_body turns any of them into text. percent_encode keeps only unreserved characters and
 * feeds search_query. BugReport::body cleans, trims and caps user text before it is sent.
 */
#include "recorder_cloud/api/body.hpp"

#include <cstddef>

#include "recorder_core/text.hpp"

namespace recorder_cloud::api {
namespace {

using nlohmann::json;
namespace text = recorder_core::text;

// An absent string becomes JSON null, so the member is still written rather than left out.
json optional_string(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

}  // namespace

// The dump arguments mean: indent 2 with spaces, ensure_ascii false, and the replace handler, so
// invalid UTF-8 becomes U+FFFD instead of throwing type_error.
std::string write_body(const json& body) {
    // nlohmann keeps object members in a std::map, which orders names byte by byte.
    return body.dump(2, ' ', false, json::error_handler_t::replace);
}

json publish_body(std::string_view title, const std::optional<GameChoice>& game) {
    json body = json::object();
    body["title"] = std::string(title);
    // When a choice exists, both game members are written, with the unused one null. A variant
    // that is neither Known nor Free sends both as null.
    if (game) {
        if (const auto* known = std::get_if<GameChoice::Known>(&game->value)) {
            body["gameId"] = known->game.id;
            body["gameName"] = nullptr;
        } else if (const auto* free = std::get_if<GameChoice::Free>(&game->value)) {
            body["gameId"] = nullptr;
            body["gameName"] = free->name;
        } else {
            body["gameId"] = nullptr;
            body["gameName"] = nullptr;
        }
    }
    return body;
}

json game_hint_body(const std::optional<recorder_core::GameHint>& hint) {
    json body = json::object();
    // An absent hint is sent as an explicit null, not as a missing member.
    if (!hint) {
        body["gameHint"] = nullptr;
        return body;
    }
    body["gameHint"] = json{
        {"windowTitle", optional_string(hint->window_title)},
        {"appName", optional_string(hint->app_name)},
        {"exeName", optional_string(hint->exe_name)},
        {"steamAppId", hint->steam_app_id ? json(*hint->steam_app_id) : json(nullptr)},
    };
    return body;
}

json report_body(double origin_ms, std::optional<double> duration_seconds) {
    json body = json::object();
    body["originMs"] = origin_ms;
    // durationSeconds is left out, not sent as null, when unknown.
    if (duration_seconds) body["durationSeconds"] = *duration_seconds;
    return body;
}

std::string percent_encode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Works byte by byte, so a multi-byte UTF-8 character becomes one escape per byte: é (0xC3
    // 0xA9) becomes "%C3%A9".
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                          b == '!' || b == '(' || b == ')' || b == '*' || b == '-' || b == '.' || b == '_' ||
                          b == '~';
        if (kept) {
            out.push_back(c);
        } else {
            out.push_back('%');
            // High nibble first, then low, in upper-case hex: a space (0x20) gives '2' and '0',
            // hence "%20".
            out.push_back(text::HEX_DIGITS_UPPER[b >> 4]);
            out.push_back(text::HEX_DIGITS_UPPER[b & 0x0F]);
        }
    }
    return out;
}

std::string search_query(std::string_view query) {
    // The fixed names and the limit contain only kept characters, so encoding them leaves them
    // unchanged; only the user's query is actually transformed.
    return "?" + percent_encode("q") + "=" + percent_encode(query) + "&" + percent_encode("limit") + "=" +
           percent_encode("8");
}

json BugReport::body() const {
    static constexpr std::size_t VERSION_CHARS = 64;
    static constexpr std::size_t CONTEXT_VALUE_CHARS = 500;
    static constexpr std::size_t LOG_LINES = 200;
    static constexpr std::size_t LOG_LINE_CHARS = 1000;

    json body = json::object();
    // Invalid UTF-8 is replaced first, then the text is cut to 64 with first_chars.
    body["appVersion"] = std::string(text::first_chars(text::utf8_lossy(app_version), VERSION_CHARS));

    json context_members = json::object();
    for (const auto& [key, value] : context) {
        const std::string clean = text::utf8_lossy(value);
        // Context entries that are empty or blank after cleaning are dropped, but kept entries are
        // sent untrimmed, cut to 500.
        if (text::trim(clean).empty()) continue;
        context_members[key] = std::string(text::first_chars(clean, CONTEXT_VALUE_CHARS));
    }
    body["context"] = std::move(context_members);

    body["description"] = std::string(text::trim(text::utf8_lossy(description)));
    // No "logs" member at all when there are no lines.
    if (!logs.empty()) {
        json lines = json::array();
        const std::size_t first = logs.size() > LOG_LINES ? logs.size() - LOG_LINES : 0;
        for (std::size_t i = first; i < logs.size(); ++i) {
            lines.push_back(std::string(text::first_chars(text::utf8_lossy(logs[i]), LOG_LINE_CHARS)));
        }
        body["logs"] = std::move(lines);
    }
    // A constant marker the service receives with every report from this client.
    body["source"] = "companion";
    body["title"] = std::string(text::trim(text::utf8_lossy(title)));
    return body;
}

}  // namespace recorder_cloud::api
