#pragma once
// The process-wide logging pipeline: one facade with a target, a message and named fields,
// one filter, and behind it the text formatter (standard error plus the ring of recent lines)
// and any extra layers (the crash-report layer).
//
// Thread-safety: every function may be called from any thread. `install` is called once, at
// start-up, before other threads log.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recorder_core::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

// Text in its debug form: quoted, with escapes.
std::string debug_quote(std::string_view text);

// One named value of an event: the value itself as text (a text as it is, a number's digits)
// beside its printed form in the log line (a text quoted, in debug form). Use `Field::raw` for a
// value that is already formatted (an optional in debug form, say): it is printed as it is.
struct Field {
    std::string name;
    std::string value;
    std::string printed;

    Field(std::string n, std::string_view v) : name(std::move(n)), value(v), printed(debug_quote(v)) {}
    Field(std::string n, const char* v) : Field(std::move(n), std::string_view(v)) {}
    Field(std::string n, const std::string& v) : Field(std::move(n), std::string_view(v)) {}
    Field(std::string n, bool v) : name(std::move(n)), value(v ? "true" : "false"), printed(value) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Field(std::string n, T v) : name(std::move(n)), value(std::to_string(v)), printed(value) {}
    Field(std::string n, double v);
    Field(std::string n, float v) : Field(std::move(n), static_cast<double>(v)) {}

    static Field raw(std::string n, std::string printed) {
        Field f(std::move(n), true);
        f.value = printed;
        f.printed = std::move(printed);
        return f;
    }
};

using Fields = std::vector<Field>;

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    const Fields& fields;
    std::chrono::system_clock::time_point time;
};

// An output behind the filter besides the text formatter.
class Layer {
public:
    virtual ~Layer() = default;
    virtual void on_event(const Event& event) = 0;
};

// Directives "level" and "target=level" separated by commas; a target directive covers its
// sub-targets ("a::b" covers "a::b::c"), and the longest matching target wins.
class Filter {
public:
    static std::optional<Filter> parse(std::string_view spec);
    // INFO and above everywhere, WARN and above from the GPU layer.
    static Filter default_filter();

    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;
        Level level;
    };
    Level default_level_ = Level::Error;
    std::vector<Directive> directives_;
};

// The environment variable holding the log filter.
inline constexpr const char* FILTER_VARIABLE = "KR_LOG";
inline constexpr std::size_t RING_CAPACITY = 300;
// Past these lengths a message or a field value is cut and ends with "…".
inline constexpr std::size_t MAX_MESSAGE_BYTES = 4096;
inline constexpr std::size_t MAX_FIELD_BYTES = 1024;

struct PipelineOptions {
    Filter filter = Filter::default_filter();
    bool color = true;
    std::vector<std::shared_ptr<Layer>> layers;
};

// Filter from KR_LOG (default when absent or invalid), colours unless NO_COLOR is non-empty.
PipelineOptions options_from_env();

// Installs the process-wide pipeline. Until then events use `options_from_env()` without layers.
void install(PipelineOptions options);

struct Pipeline;
// `options` in place of the installed pipeline while it lives, then the one before again: for a
// test that needs its own filter or layer in a process whose other tests need theirs. No thread
// may be logging when it ends.
class ScopedPipeline {
public:
    explicit ScopedPipeline(PipelineOptions options);
    ~ScopedPipeline();
    ScopedPipeline(const ScopedPipeline&) = delete;
    ScopedPipeline& operator=(const ScopedPipeline&) = delete;

private:
    std::unique_ptr<const Pipeline> own_;
    const Pipeline* before_ = nullptr;
};

bool enabled(Level level, std::string_view target);
// Control characters in the message and printed field values are escaped, and each is cut to its
// bound; a field's value is cut to the same bound, and bytes that are not UTF-8 are replaced.
void emit(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

inline void error(std::string_view target, std::string_view message, const Fields& fields = {}) {
    if (enabled(Level::Error, target)) emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, const Fields& fields = {}) {
    if (enabled(Level::Warn, target)) emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, const Fields& fields = {}) {
    if (enabled(Level::Info, target)) emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, const Fields& fields = {}) {
    if (enabled(Level::Debug, target)) emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, const Fields& fields = {}) {
    if (enabled(Level::Trace, target)) emit(Level::Trace, target, message, fields);
}

// One event as a line: UTC time stamp, level, target, message, then name=value per field.
std::string format_line(const Event& event, bool color);

// Writes one formatted event to standard error and keeps a copy, without escape sequences and
// trailing white space, in the ring of the last 300 lines.
void log_tee_write(std::string_view bytes);

// A copy of the ring, oldest first.
std::vector<std::string> ring_lines();

// A place in the ring, for a reader that must see only the lines written after it (a test, in a
// process where earlier tests logged too).
struct RingMark {
    std::uint64_t written = 0;
};
RingMark ring_mark();
// The lines written since `mark` that the ring still holds, oldest first.
std::vector<std::string> ring_lines_since(RingMark mark);

}  // namespace recorder_core::log
