#pragma once
// Request bodies and query strings as the service expects them.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "recorder_cloud/api/records.hpp"
#include "recorder_core/source.hpp"

namespace recorder_cloud::api {

// The body's text: members in ascending byte order of their names at every depth, two spaces of
// indentation, non-finite numbers as null, UTF-8 unescaped (invalid sequences replaced).
std::string write_body(const nlohmann::json& body);

// {"title", "gameId"?, "gameName"?}: without a choice neither game member is sent.
nlohmann::json publish_body(std::string_view title, const std::optional<GameChoice>& game);

// {"gameHint": null} or {"gameHint": {all four members, null where unknown}}.
nlohmann::json game_hint_body(const std::optional<recorder_core::GameHint>& hint);

// {"originMs", "durationSeconds"?}
nlohmann::json report_body(double origin_ms, std::optional<double> duration_seconds);

// Percent-encodes every byte but ASCII letters, digits and !()*-._~ (a space is "%20").
std::string percent_encode(std::string_view text);

// "?q={query}&limit=8"
std::string search_query(std::string_view query);

}  // namespace recorder_cloud::api
