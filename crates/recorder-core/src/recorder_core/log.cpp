/*
 * Runs each log event from filter to outputs: emit takes the installed Pipeline, or one built once
 * from the environment, drops events its Filter rejects, bounds and escapes the texts, writes one
 * formatted line through log_tee_write and hands the Event to each layer. log_tee_write writes to
 * standard error and keeps a cleaned copy in a mutex-guarded ring, whose running count lets
 * ring_lines_since return only later lines. install fills the atomic pipeline pointer only while
 * it is empty, and ScopedPipeline swaps it in and restores the previous one.
 */
#include "recorder_core/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "recorder_core/text.hpp"
#include "recorder_core/write_all.hpp"

namespace recorder_core::log {

struct Pipeline {
    PipelineOptions options;
};

namespace {

// Matched without regard to ASCII case, so "WARN" and "Warn" both give Level::Warn; any other word
// is no level.
std::optional<Level> parse_level(std::string_view word) {
    const std::string lower = text::ascii_lowercase(word);
    if (lower == "off") return Level::Off;
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

// ASCII letters, digits and _ : - . only; the empty text is refused, so no stored directive target
// is empty.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// True for the target itself or one continuing with "::": "a::b" covers "a::b" and "a::b::c" but
// not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
        case Level::Off: break;
    }
    return "";
}

// A field's value as the layers get it: UTF-8, and within the bound, ending with "…" when cut.
std::string bounded_value(std::string_view value) {
    static constexpr std::string_view ELLIPSIS = "\u2026";
    std::string valid = text::utf8_lossy(value);
    if (valid.size() <= MAX_FIELD_BYTES) return valid;
    std::string cut(text::cut_to_bytes(valid, MAX_FIELD_BYTES - ELLIPSIS.size()));
    cut += ELLIPSIS;
    return cut;
}

// Null until install or a ScopedPipeline publishes a pipeline; the acquire load in current pairs
// with their acq_rel writes, so a pipeline seen is fully built.
std::atomic<const Pipeline*> installed{nullptr};

const Pipeline& current() {
    if (const Pipeline* p = installed.load(std::memory_order_acquire)) return *p;
    // Logged before start-up installed anything (tests, early helpers): environment defaults.
    static const Pipeline fallback{options_from_env()};
    return fallback;
}

struct Ring {
    std::mutex mutex;
    std::deque<std::string> lines;
    // Never lowered when old lines are dropped, so this count minus a mark's count is the number
    // of lines added since, even beyond the capacity.
    std::uint64_t written = 0;  // lines ever added
};

Ring& ring() {
    // Created on first use and never destroyed: a thread still running while the process exits
    // may log into it after static destructors ran.
    static Ring& r = *new Ring;
    return r;
}

// Removes each escape sequence from ESC through the next ASCII letter, so "\x1b[2mtext" becomes
// "text"; an ESC with no letter after it drops the rest.
std::string strip_escapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '\x1b') {
            out.push_back(s[i++]);
            continue;
        }
        std::size_t j = i + 1;
        while (j < s.size() && !((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z'))) ++j;
        i = j < s.size() ? j + 1 : s.size();
    }
    return out;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "OFF";
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out.push_back(c);
                }
        }
    }
    out += '"';
    return out;
}

Field::Field(std::string n, double v) : name(std::move(n)), value(fmt::format("{}", v)), printed(value) {}

// Empty parts are skipped, but a single part that is neither a level, a valid target nor
// target=level refuses the whole spec, as does a spec of only empty parts like " , ".
std::optional<Filter> Filter::parse(std::string_view spec) {
    Filter f;
    bool any = false;
    while (true) {
        const std::size_t comma = spec.find(',');
        const std::string_view part = text::trim(spec.substr(0, comma));
        if (!part.empty()) {
            const std::size_t eq = part.find('=');
            if (eq == std::string_view::npos) {
                // A bare level sets the default, the last one winning; a bare target lets every
                // level through for it.
                if (auto level = parse_level(part)) {
                    f.default_level_ = *level;
                } else if (valid_target(part)) {
                    f.directives_.push_back({std::string(part), Level::Trace});
                } else {
                    return std::nullopt;
                }
            } else {
                const std::string_view target = text::trim(part.substr(0, eq));
                const auto level = parse_level(text::trim(part.substr(eq + 1)));
                if (!level || !valid_target(target)) return std::nullopt;
                f.directives_.push_back({std::string(target), *level});
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        spec.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    return f;
}

Filter Filter::default_filter() {
    // The window's GPU layer is chatty at INFO: only its warnings pass by default.
    return *parse("info,lumenta::gpu::core=warn,lumenta::gpu::backend=warn");
}

// The longest covering directive sets the limit; on equal length the later one wins. With the
// default filter, Info (3) from "lumenta::gpu::core::x" exceeds limit Warn (2) and is dropped.
bool Filter::enabled(Level level, std::string_view target) const {
    Level limit = default_level_;
    std::size_t best = 0;
    for (const auto& d : directives_) {
        if (d.target.size() >= best && covers(d.target, target)) {
            best = d.target.size();
            limit = d.level;
        }
    }
    return level != Level::Off && static_cast<int>(level) <= static_cast<int>(limit);
}

PipelineOptions options_from_env() {
    PipelineOptions o;
    if (const char* spec = std::getenv(FILTER_VARIABLE)) {
        if (auto parsed = Filter::parse(spec)) o.filter = std::move(*parsed);
    }
    const char* no_color = std::getenv("NO_COLOR");
    o.color = no_color == nullptr || no_color[0] == '\0';
    return o;
}

void install(PipelineOptions options) {
    auto* fresh = new Pipeline{std::move(options)};  // lives to the end of the process
    const Pipeline* expected = nullptr;
    // Only the first pipeline put into an empty slot stays; a later call, or one made while a
    // ScopedPipeline is installed, deletes its own and changes nothing.
    if (!installed.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

// own_ is declared before before_, so it is built first and its pointer exists when the exchange
// publishes it.
ScopedPipeline::ScopedPipeline(PipelineOptions options)
    : own_(std::make_unique<const Pipeline>(Pipeline{std::move(options)})),
      before_(installed.exchange(own_.get(), std::memory_order_acq_rel)) {}

// The previous pointer goes back in the destructor body, before the member own_ frees this scope's
// pipeline.
ScopedPipeline::~ScopedPipeline() { installed.store(before_, std::memory_order_release); }

bool enabled(Level level, std::string_view target) { return current().options.filter.enabled(level, target); }

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields) {
    const Pipeline& p = current();
    if (!p.options.filter.enabled(level, target)) return;
    // Messages and values carry texts from outside (a peer's name, a server's reply): no control
    // character reaches the terminal, and none can start a line of its own.
    const std::string safe_message = text::printable(message, MAX_MESSAGE_BYTES);
    Fields safe_fields;
    safe_fields.reserve(fields.size());
    for (const auto& f : fields) {
        // raw keeps the escaped, cut printed form; value is then replaced by the original text
        // made valid UTF-8 and bounded, so layers get it unquoted.
        Field safe = Field::raw(f.name, text::printable(f.printed, MAX_FIELD_BYTES));
        safe.value = bounded_value(f.value);
        safe_fields.push_back(std::move(safe));
    }
    // Event only refers to target, safe_message and safe_fields, which live for this call: a layer
    // must copy what it keeps after on_event returns.
    const Event event{level, target, safe_message, safe_fields, std::chrono::system_clock::now()};
    log_tee_write(format_line(event, p.options.color));
    for (const auto& layer : p.options.layers) layer->on_event(event);
}

std::string format_line(const Event& event, bool color) {
    const auto since_epoch = event.time.time_since_epoch();
    // Whole seconds are floored and the rest kept as microseconds, so a time 0.25 s past a second
    // ends in ".250000Z"; sys_seconds is formatted as UTC.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
    const std::string stamp =
        fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", std::chrono::sys_seconds(secs), micros);
    const std::string_view name = level_name(event.level);
    // Right-aligns the level name in five columns: "INFO" gets one space, "ERROR" none.
    const std::string pad(5 - name.size(), ' ');
    std::string line;
    if (color) {
        line = fmt::format("\x1b[2m{}\x1b[0m {}{}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp, pad, level_colour(event.level),
                           name, event.target, event.message);
        for (const auto& f : event.fields) line += fmt::format(" \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.name, f.printed);
    } else {
        line = fmt::format("{} {}{} {}: {}", stamp, pad, name, event.target, event.message);
        for (const auto& f : event.fields) line += fmt::format(" {}={}", f.name, f.printed);
    }
    line += '\n';
    return line;
}

void log_tee_write(std::string_view bytes) {
    write_all(STDERR_FILENO, bytes);  // unwritable: the ring still gets the line
    // The copy is made valid UTF-8 and loses its trailing white space, newline included, before
    // escapes are stripped; a line left empty is not kept.
    const std::string decoded = text::utf8_lossy(bytes);
    const std::string_view trimmed = text::trim_end(decoded);
    if (trimmed.empty()) return;
    std::string clean = strip_escapes(trimmed);
    if (clean.empty()) return;
    Ring& r = ring();
    std::lock_guard lock(r.mutex);
    // At RING_CAPACITY the oldest line goes first, so the ring never holds more.
    if (r.lines.size() >= RING_CAPACITY) r.lines.pop_front();
    r.lines.push_back(std::move(clean));
    ++r.written;
}

std::vector<std::string> ring_lines() {
    Ring& r = ring();
    std::lock_guard lock(r.mutex);
    return {r.lines.begin(), r.lines.end()};
}

RingMark ring_mark() {
    Ring& r = ring();
    std::lock_guard lock(r.mutex);
    return RingMark{r.written};
}

std::vector<std::string> ring_lines_since(RingMark mark) {
    Ring& r = ring();
    std::lock_guard lock(r.mutex);
    // min turns a mark above the count into 0. Mark 10 with count 15 gives the last 5 lines; with
    // count 400, the 390 is cut to the 300 lines held.
    const std::uint64_t since = r.written - std::min(mark.written, r.written);
    const auto kept = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(since, r.lines.size()));
    return {r.lines.end() - kept, r.lines.end()};
}

}  // namespace recorder_core::log
