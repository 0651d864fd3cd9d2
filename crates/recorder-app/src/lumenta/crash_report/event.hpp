#pragma once
// Report events as the JSON the report server reads, the before-send hook and the envelope
// that carries one event.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lumenta/crash_report/dsn.hpp"
#include "recorder_core/log.hpp"

namespace lumenta::crash_report {

using Json = nlohmann::json;

inline constexpr const char* SDK_NAME = "lumenta.crash-report";
inline constexpr const char* PLATFORM = "native";
inline constexpr const char* ENVIRONMENT = "production";

// "korvala-companion@{version}"
std::string release_name(std::string_view version);

// 32 lower-case hexadecimal digits (a random UUID without dashes).
std::string new_event_id();
bool is_event_id(std::string_view text);

// Seconds since the Unix epoch with their fraction, as events and breadcrumbs carry them.
double timestamp(std::chrono::system_clock::time_point time);

// The operating system and the processor architecture of this machine.
Json system_contexts();

// "fatal", "error", "warning", "info" or "debug".
std::string_view report_level(recorder_core::log::Level level);

// A WARN or INFO log event as a breadcrumb.
Json breadcrumb_from_log(const recorder_core::log::Event& event);

// The parts an ERROR log event brings to its report: level, logger, message, extra fields.
Json event_from_log(const recorder_core::log::Event& event);

// Runs on every report before it leaves, on the thread that produced it; never drops one.
using BeforeSend = std::function<void(Json& event)>;

// Removes the server name and replaces the home folder by "~" in the report's texts.
BeforeSend make_before_send(std::optional<std::filesystem::path> home);

// One event in the envelope format: envelope header, item header, payload, each on its line.
std::string envelope(const Json& event, const Dsn& dsn, std::chrono::system_clock::time_point sent_at);

// Serialises without ever throwing: invalid UTF-8 becomes U+FFFD.
std::string dump(const Json& value);

}  // namespace lumenta::crash_report
