/*
 * Builds what the crash reporter sends: event ids, timestamps, system contexts, log events turned
 * into report fields or breadcrumbs, the before-send hook that strips the server name and the home
 * folder, and the envelope text. Callers fill a report's JSON with these pieces, pass it to the
 * hook, then wrap it with `envelope`, which serialises through `dump` so that a bad string never
 * throws.
 */
#include "lumenta/crash_report/event.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <random>

#include "recorder_core/text.hpp"

namespace lumenta::crash_report {
namespace log = recorder_core::log;

namespace {

// Reads the KEY=value lines of /etc/os-release into a map, and a missing file gives an empty map.
// Lines without '=' are skipped, which covers empty lines before `front` is read, and so are
// comment lines. A key seen twice keeps its last value.
std::map<std::string, std::string> read_os_release() {
    std::map<std::string, std::string> values;
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || line.front() == '#') continue;
        std::string value = line.substr(eq + 1);
        // Strips one pair of matching quotes, so NAME="Foo" gives Foo. A value opened by a double
        // quote and closed by a single one stays as it is.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        values[line.substr(0, eq)] = value;
    }
    return values;
}

// Walks strings inside arrays and objects and replaces each occurrence of the home folder by "~",
// so "/home/u/x.log" becomes "~/x.log". Object keys and non-text values are left untouched.
void redact_strings(Json& node, const std::string& home) {
    if (node.is_string()) {
        node = recorder_core::text::replace_all(node.get_ref<const std::string&>(), home, "~");
    } else if (node.is_structured()) {
        for (auto& child : node) redact_strings(child, home);
    }
}

}  // namespace

std::string release_name(std::string_view version) { return fmt::format("korvala-companion@{}", version); }

std::string new_event_id() {
    std::array<unsigned char, 16> bytes{};
    // getentropy fills all 16 bytes at once. Only when it fails are they drawn from
    // std::random_device, one call per byte.
    if (::getentropy(bytes.data(), bytes.size()) != 0) {
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    // Marks the bytes as a random UUID: the high nibble of byte 6 becomes 4 (the version) and the
    // top two bits of byte 8 become 10 (the variant).
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    return recorder_core::text::to_hex(bytes);
}

// Only 32 lower-case hexadecimal digits pass; upper-case digits, dashes or any other length fail.
bool is_event_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Whole microseconds since the epoch divided by 1e6, so 1.5 s past the epoch gives 1.5. Anything
// finer than a microsecond is dropped.
double timestamp(std::chrono::system_clock::time_point time) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    return static_cast<double>(micros) / 1e6;
}

// Fields are added only where known. A failing uname leaves just the two types, and each
// os-release key is copied only when present.
Json system_contexts() {
    Json os = {{"type", "os"}};
    Json device = {{"type", "device"}};
    struct utsname uts {};
    if (::uname(&uts) == 0) {
        os["name"] = uts.sysname;
        os["version"] = uts.release;
        os["build"] = uts.version;
        device["arch"] = uts.machine;
    }
    const auto release = read_os_release();
    if (auto it = release.find("ID"); it != release.end()) os["distribution_name"] = it->second;
    if (auto it = release.find("VERSION_ID"); it != release.end()) os["distribution_version"] = it->second;
    if (auto it = release.find("PRETTY_NAME"); it != release.end()) os["distribution_pretty_name"] = it->second;
    return {{"os", os}, {"device", device}};
}

// Debug and Trace both give "debug". Off, and any value the switch does not list, falls through to
// "fatal".
std::string_view report_level(log::Level level) {
    switch (level) {
        case log::Level::Error: return "error";
        case log::Level::Warn: return "warning";
        case log::Level::Info: return "info";
        case log::Level::Debug:
        case log::Level::Trace: return "debug";
        case log::Level::Off: break;
    }
    return "fatal";
}

namespace {
Json fields_object(const log::Fields& fields) {
    Json data = Json::object();
    for (const auto& f : fields) data[f.name] = f.value;
    return data;
}
}  // namespace

Json breadcrumb_from_log(const log::Event& event) {
    Json crumb = {
        {"timestamp", timestamp(event.time)},
        {"type", "default"},
        {"category", std::string(event.target)},
        {"level", report_level(event.level)},
        {"message", std::string(event.message)},
    };
    // An event without fields gets no "data" key rather than an empty object; `event_from_log`
    // does the same with "extra".
    if (!event.fields.empty()) crumb["data"] = fields_object(event.fields);
    return crumb;
}

Json event_from_log(const log::Event& event) {
    Json out = {
        {"timestamp", timestamp(event.time)},
        {"level", report_level(event.level)},
        {"logger", std::string(event.target)},
        {"message", std::string(event.message)},
    };
    if (!event.fields.empty()) out["extra"] = fields_object(event.fields);
    return out;
}

// The home folder's text is captured once, and the returned hook edits the report in place. A
// non-object report is left alone. The server name is removed even when no home folder is known,
// and redaction runs only when there is one.
BeforeSend make_before_send(std::optional<std::filesystem::path> home) {
    std::string home_text = home ? home->string() : std::string{};
    return [home_text = std::move(home_text)](Json& event) {
        if (!event.is_object()) return;
        event.erase("server_name");
        if (home_text.empty()) return;
        // Within exceptions, only each entry's "value" text is redacted.
        if (auto exception = event.find("exception"); exception != event.end() && exception->is_object()) {
            if (auto values = exception->find("values"); values != exception->end() && values->is_array()) {
                for (auto& value : *values) {
                    if (!value.is_object()) continue;
                    if (auto text = value.find("value"); text != value.end() && text->is_string()) {
                        redact_strings(*text, home_text);
                    }
                }
            }
        }
        // A message may come as text or as a log entry; every other text a report carries
        // (breadcrumbs, extra fields) can hold paths too.
        for (const char* key : {"message", "logentry", "breadcrumbs", "extra"}) {
            if (auto it = event.find(key); it != event.end()) redact_strings(*it, home_text);
        }
    };
}

// Compact output with no indentation and non-ASCII kept as UTF-8; invalid byte sequences are
// replaced instead of throwing.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The payload is serialised first because the item header must carry its length in bytes.
std::string envelope(const Json& event, const Dsn& dsn, std::chrono::system_clock::time_point sent_at) {
    const std::string payload = dump(event);
    // Splits the send time into whole seconds and the remaining microseconds. Flooring keeps the
    // fraction non-negative, so a time 12.000345 s into a minute prints ":12.000345Z".
    const auto secs = std::chrono::floor<std::chrono::seconds>(sent_at);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sent_at - secs).count();
    Json header = {
        {"sent_at", fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", std::chrono::sys_seconds(secs.time_since_epoch()), micros)},
        {"dsn", dsn.text},
        {"sdk", {{"name", SDK_NAME}}},
    };
    // The event's id, when it is a string, and its own sdk object, when present, override the
    // header's defaults; the default sdk names only SDK_NAME.
    if (auto id = event.find("event_id"); id != event.end() && id->is_string()) header["event_id"] = *id;
    if (auto sdk = event.find("sdk"); sdk != event.end()) header["sdk"] = *sdk;
    const Json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    std::string out = dump(header);
    out += '\n';
    out += dump(item);
    out += '\n';
    out += payload;
    out += '\n';
    return out;
}

}  // namespace lumenta::crash_report
