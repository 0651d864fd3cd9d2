/*
 * Parses a reply body straight into the API's typed records. Every fault message has the form "…
 * at line L column C". read_reply wraps the text in counting iterators so a Cursor follows every
 * byte, builds the root Target for T, and runs nlohmann's sax_parse with a Handler. Each Read<T>
 * specialisation picks the Target for one kind of type. Records list their members through RECORD,
 * and RecordContainer applies the duplicate, required and defaulted rules as members and object
 * ends arrive. The first fault is kept and stops the parse.
 */
#include "recorder_cloud/api/reader.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "recorder_core/log.hpp"

// The reader follows nlohmann's SAX events with a stack of typed readers, one per open object or
// array whose content is wanted. Skipped values only move a depth counter, so a reply nested
// arbitrarily deep inside an unknown member costs neither memory nor stack.

namespace recorder_cloud::api {
namespace {

// ---- where the lexer stands ---------------------------------------------------------------------

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;  // of the last byte read on that line, from 1; 0 before any
};

// Keeps the position before the last byte as well, so a number can be reported at its last digit
// rather than at the delimiter the lexer had to read past.
struct Cursor {
    Position current;
    Position previous;
    char last = '\0';

    void consume(char c) {
        previous = current;
        last = c;
        if (c == '\n') {
            ++current.line;
            current.column = 0;
        } else {
            ++current.column;
        }
    }
};

// A pointer into the reply that tells the cursor about every byte the lexer takes.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, Cursor* cursor) : at_(at), cursor_(cursor) {}

    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        // The byte is recorded before advancing, so the cursor sees exactly the bytes the parser
        // steps over.
        cursor_->consume(*at_);
        ++at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    // Compares addresses only. The end iterator shares the cursor but is never advanced, so it
    // never records bytes.
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_;
    Cursor* cursor_;
};

// Bytes that can continue a JSON number; any other byte is the delimiter the lexer read past.
bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// ---- values ----------------------------------------------------------------------------------------

struct Scalar {
    enum class Kind { Null, Bool, Integer, Unsigned, Float, String };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double floating = 0;
    std::string_view number_text;   // a float as written
    // Points into the parser's own string buffer, which a target may move from; it is valid only
    // during the callback.
    std::string* string = nullptr;  // the string's content, free to take
};

// How a value shows in "invalid type: {}" and "invalid value: {}".
std::string describe(const Scalar& s) {
    switch (s.kind) {
        case Scalar::Kind::Null: return "null";
        case Scalar::Kind::Bool: return fmt::format("boolean `{}`", s.boolean);
        case Scalar::Kind::Integer: return fmt::format("integer `{}`", s.integer);
        case Scalar::Kind::Unsigned: return fmt::format("integer `{}`", s.unsigned_integer);
        case Scalar::Kind::Float: return fmt::format("floating point `{}`", s.number_text);
        case Scalar::Kind::String: return "string " + recorder_core::log::debug_quote(*s.string);
    }
    // Reached only if kind holds a value outside the enumeration.
    return "value";
}

// A fault's description; nothing when all is well.
using Outcome = std::optional<std::string>;

// For example, true where a u32 is wanted gives "invalid type: boolean `true`, expected u32".
Outcome invalid_type(std::string_view what, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", what, expected);
}

// Used when the kind is right but the value is not, such as an integer out of range or an unknown
// enum name.
Outcome invalid_value(std::string_view what, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", what, expected);
}

class Container;

// Receives one JSON value.
class Target {
public:
    virtual ~Target() = default;
    virtual std::string expected() const = 0;
    // These defaults refuse every kind of value. A subclass overrides only the kinds it accepts,
    // and each refusal names the value seen and expected().
    virtual Outcome scalar(const Scalar& s) { return invalid_type(describe(s), expected()); }
    // On success the override sets `next` to the container that reads the content; on refusal
    // `next` stays empty.
    virtual Outcome begin_object(std::unique_ptr<Container>&) { return invalid_type("map", expected()); }
    virtual Outcome begin_array(std::unique_ptr<Container>&) { return invalid_type("sequence", expected()); }
};

// Reads the content of one object or array.
class Container {
public:
    virtual ~Container() = default;
    // A member name (objects only); decides the target of the member's value.
    virtual Outcome key(std::string&) { return std::nullopt; }
    // The target of the next value; nullptr skips it.
    virtual Target* value_target() = 0;
    // Called when the closing bracket arrives, for checks that need the whole content.
    virtual Outcome end() = 0;
};

// Only specialisations are defined, so asking for a reader of an unsupported type fails at compile
// time.
template <class T>
struct Read;  // Read<T>::target(T&) -> std::unique_ptr<Target>

// Deduces T from the reference. The Target returned writes into `out`, which must outlive it.
template <class T>
std::unique_ptr<Target> target_for(T& out) {
    return Read<T>::target(out);
}

// ---- scalars ---------------------------------------------------------------------------------------

class StringTarget final : public Target {
public:
    explicit StringTarget(std::string& out) : out_(out) {}
    std::string expected() const override { return "a string"; }
    Outcome scalar(const Scalar& s) override {
        if (s.kind != Scalar::Kind::String) return Target::scalar(s);
        // Moves the parser's string out instead of copying it.
        out_ = std::move(*s.string);
        return std::nullopt;
    }

private:
    std::string& out_;
};

class BoolTarget final : public Target {
public:
    explicit BoolTarget(bool& out) : out_(out) {}
    std::string expected() const override { return "a boolean"; }
    Outcome scalar(const Scalar& s) override {
        if (s.kind != Scalar::Kind::Bool) return Target::scalar(s);
        out_ = s.boolean;
        return std::nullopt;
    }

private:
    bool& out_;
};

class DoubleTarget final : public Target {
public:
    explicit DoubleTarget(double& out) : out_(out) {}
    std::string expected() const override { return "f64"; }
    Outcome scalar(const Scalar& s) override {
        switch (s.kind) {
            // Integers are widened, so 3 is stored as 3.0; booleans, strings and null are refused.
            case Scalar::Kind::Integer: out_ = static_cast<double>(s.integer); return std::nullopt;
            case Scalar::Kind::Unsigned: out_ = static_cast<double>(s.unsigned_integer); return std::nullopt;
            case Scalar::Kind::Float: out_ = s.floating; return std::nullopt;
            default: return Target::scalar(s);
        }
    }

private:
    double& out_;
};

// Error names for the integer widths the records use.
template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
    if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
}

// Only numbers written without fraction or exponent, within the width of I.
template <class I>
class IntegerTarget final : public Target {
public:
    explicit IntegerTarget(I& out) : out_(out) {}
    std::string expected() const override { return std::string(integer_name<I>()); }
    Outcome scalar(const Scalar& s) override {
        if (s.kind == Scalar::Kind::Integer) {
            // std::in_range compares across signedness without wrapping, so -1 for a u32 fails
            // here with "invalid value: integer `-1`, expected u32".
            if (std::in_range<I>(s.integer)) {
                out_ = static_cast<I>(s.integer);
                return std::nullopt;
            }
            return invalid_value(describe(s), expected());
        }
        if (s.kind == Scalar::Kind::Unsigned) {
            // nlohmann reports integers without a minus sign as unsigned, so 4294967296 read as a
            // u32 arrives here and fails the range check.
            if (std::in_range<I>(s.unsigned_integer)) {
                out_ = static_cast<I>(s.unsigned_integer);
                return std::nullopt;
            }
            return invalid_value(describe(s), expected());
        }
        // Any written fraction or exponent makes a Float, so 3.0 is refused with "invalid type"
        // even though its value is whole.
        return Target::scalar(s);
    }

private:
    I& out_;
};

template <>
struct Read<std::string> {
    static std::unique_ptr<Target> target(std::string& out) { return std::make_unique<StringTarget>(out); }
};
template <>
struct Read<bool> {
    static std::unique_ptr<Target> target(bool& out) { return std::make_unique<BoolTarget>(out); }
};
template <>
struct Read<double> {
    static std::unique_ptr<Target> target(double& out) { return std::make_unique<DoubleTarget>(out); }
};
// Covers every integral type except bool, which has its own specialisation above.
template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Read<I> {
    static std::unique_ptr<Target> target(I& out) { return std::make_unique<IntegerTarget<I>>(out); }
};

// ---- enumerations ----------------------------------------------------------------------------------

template <class E>
struct EnumStrings;

template <>
struct EnumStrings<SessionStatus> {
    // Wire names are compared exactly, byte for byte, so "Lobby" is unknown.
    static constexpr std::pair<std::string_view, SessionStatus> values[] = {
        {"lobby", SessionStatus::Lobby},
        {"recording", SessionStatus::Recording},
        {"stopped", SessionStatus::Stopped},
        {"closed", SessionStatus::Closed},
    };
};

template <>
struct EnumStrings<TakeUploadStatus> {
    static constexpr std::pair<std::string_view, TakeUploadStatus> values[] = {
        {"pending", TakeUploadStatus::Pending},
        {"uploading", TakeUploadStatus::Uploading},
        {"uploaded", TakeUploadStatus::Uploaded},
        {"failed", TakeUploadStatus::Failed},
    };
};

template <class E>
class EnumTarget final : public Target {
public:
    explicit EnumTarget(E& out) : out_(out) {}
    std::string expected() const override { return "variant identifier"; }
    Outcome scalar(const Scalar& s) override {
        if (s.kind != Scalar::Kind::String) return Target::scalar(s);
        for (const auto& [name, value] : EnumStrings<E>::values) {
            if (*s.string == name) {
                out_ = value;
                return std::nullopt;
            }
        }
        // Lists every allowed name in table order. For example, "paused" read as a SessionStatus
        // gives "unknown variant `paused`, expected one of `lobby`, `recording`, `stopped`,
        // `closed`".
        std::string allowed;
        for (const auto& [name, value] : EnumStrings<E>::values) {
            if (!allowed.empty()) allowed += ", ";
            allowed += fmt::format("`{}`", name);
        }
        return fmt::format("unknown variant `{}`, expected one of {}", *s.string, allowed);
    }

private:
    E& out_;
};

template <class E>
    requires std::is_enum_v<E>
struct Read<E> {
    static std::unique_ptr<Target> target(E& out) { return std::make_unique<EnumTarget<E>>(out); }
};

// ---- optional values and lists --------------------------------------------------------------------

template <class T>
class OptionalTarget final : public Target {
public:
    explicit OptionalTarget(std::optional<T>& out) : out_(out) {}
    // Builds a throwaway T and its Target only to borrow the inner type's expectation text.
    std::string expected() const override {
        T probe{};
        return target_for(probe)->expected();
    }
    Outcome scalar(const Scalar& s) override {
        // null clears the optional. Any other value first emplaces a fresh T, then lets T's own
        // target judge it.
        if (s.kind == Scalar::Kind::Null) {
            out_.reset();
            return std::nullopt;
        }
        return target_for(out_.emplace())->scalar(s);
    }
    Outcome begin_object(std::unique_ptr<Container>& next) override {
        // For a record or list, the inner target only creates the container, which refers into
        // out_'s storage while the content is read.
        return target_for(out_.emplace())->begin_object(next);
    }
    Outcome begin_array(std::unique_ptr<Container>& next) override {
        return target_for(out_.emplace())->begin_array(next);
    }

private:
    std::optional<T>& out_;
};

template <class T>
struct Read<std::optional<T>> {
    static std::unique_ptr<Target> target(std::optional<T>& out) {
        return std::make_unique<OptionalTarget<T>>(out);
    }
};

template <class T>
class ListContainer final : public Container {
public:
    explicit ListContainer(std::vector<T>& out) : out_(out) {}
    Target* value_target() override {
        // The previous element's readers are gone by now, so growing the list is safe.
        element_ = target_for(out_.emplace_back());
        return element_.get();
    }
    // A list has nothing left to check once its bracket closes.
    Outcome end() override { return std::nullopt; }

private:
    std::vector<T>& out_;
    std::unique_ptr<Target> element_;
};

template <class T>
class ListTarget final : public Target {
public:
    explicit ListTarget(std::vector<T>& out) : out_(out) {}
    std::string expected() const override { return "a sequence"; }
    Outcome begin_array(std::unique_ptr<Container>& next) override {
        // Cleared first, so reading into a vector that already holds elements never keeps old
        // ones.
        out_.clear();
        next = std::make_unique<ListContainer<T>>(out_);
        return std::nullopt;
    }

private:
    std::vector<T>& out_;
};

template <class T>
struct Read<std::vector<T>> {
    static std::unique_ptr<Target> target(std::vector<T>& out) { return std::make_unique<ListTarget<T>>(out); }
};

// ---- records ---------------------------------------------------------------------------------------

enum class Presence {
    Required,   // absent: "missing field"; null is a value of the wrong kind
    Optional,   // absent or null: no value
    Defaulted,  // absent: the member's default (an empty list); null refused
};

template <class R>
struct FieldRule {
    std::string_view name;
    Presence presence;
    // Builds the member's Target against a given record object, so one static rule list serves
    // every record read.
    std::function<std::unique_ptr<Target>(R&)> target;
};

template <class R, class M>
FieldRule<R> field(std::string_view name, M R::*member, Presence presence = Presence::Required) {
    // The lambda captures the member pointer by value, so the rule carries no reference to any
    // record.
    return FieldRule<R>{name, presence, [member](R& r) { return target_for(r.*member); }};
}

template <class R, class M>
FieldRule<R> optional_field(std::string_view name, std::optional<M> R::*member) {
    // Accepts only std::optional members, whose OptionalTarget lets null clear them.
    return field(name, member, Presence::Optional);
}

template <class R>
struct Record;  // name and fields of each reply record

template <class R>
class RecordContainer final : public Container {
public:
    // One flag per rule, in the same order as fields().
    explicit RecordContainer(R& out) : out_(out), seen_(Record<R>::fields().size(), false) {}

    // An unknown name leaves current_ empty, so its value is skipped whatever its shape. A name
    // met twice is refused, so {"id":"a","id":"b"} fails with "duplicate field `id`".
    Outcome key(std::string& name) override {
        // Cleared first so an unknown member never reuses the previous member's target.
        current_.reset();
        const auto& fields = Record<R>::fields();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != name) continue;
            if (seen_[i]) return fmt::format("duplicate field `{}`", fields[i].name);
            seen_[i] = true;
            current_ = fields[i].target(out_);
            break;
        }
        return std::nullopt;
    }

    Target* value_target() override { return current_.get(); }

    Outcome end() override {
        const auto& fields = Record<R>::fields();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Only Required members are checked. Absent Optional and Defaulted members keep what
            // R{} gave them.
            if (!seen_[i] && fields[i].presence == Presence::Required) {
                return fmt::format("missing field `{}`", fields[i].name);
            }
        }
        return std::nullopt;
    }

private:
    R& out_;
    std::vector<bool> seen_;
    std::unique_ptr<Target> current_;  // target of the member being read; none: skipped
};

template <class R>
class RecordTarget final : public Target {
public:
    explicit RecordTarget(R& out) : out_(out) {}
    // Uses the name stringised by RECORD, for example "expected struct UserInfo".
    std::string expected() const override { return fmt::format("struct {}", Record<R>::name); }
    Outcome begin_object(std::unique_ptr<Container>& next) override {
        // Reset before reading, so members absent from this object hold their defaults rather than
        // values from an earlier read.
        out_ = R{};
        next = std::make_unique<RecordContainer<R>>(out_);
        return std::nullopt;
    }

private:
    R& out_;
};

// Chosen for each type that has a Record specialisation, that is, each type passed to RECORD
// below.
template <class R>
    requires requires { Record<R>::name; }
struct Read<R> {
    static std::unique_ptr<Target> target(R& out) { return std::make_unique<RecordTarget<R>>(out); }
};

// Declares Record<Type> with its stringised name and opens the definition of fields(), so each use
// is followed by the body that returns that type's rule list.
#define RECORD(Type)                                          \
    template <>                                               \
    struct Record<Type> {                                     \
        static constexpr std::string_view name = #Type;      \
        static const std::vector<FieldRule<Type>>& fields(); \
    };                                                        \
    const std::vector<FieldRule<Type>>& Record<Type>::fields()

// Each rule list is a function-local static, built on first use and shared by every later read.
RECORD(GameRef) {
    static const std::vector<FieldRule<GameRef>> f{
        field("id", &GameRef::id),
        field("name", &GameRef::name),
    };
    return f;
}

RECORD(DetectedGame) {
    static const std::vector<FieldRule<DetectedGame>> f{
        field("id", &DetectedGame::id),
        field("name", &DetectedGame::name),
        optional_field("coverUrl", &DetectedGame::cover_url),
        field("agreeing", &DetectedGame::agreeing),
        field("detected", &DetectedGame::detected),
        field("players", &DetectedGame::players),
        field("confidence", &DetectedGame::confidence),
    };
    return f;
}

RECORD(Participant) {
    static const std::vector<FieldRule<Participant>> f{
        field("id", &Participant::id),
        field("userId", &Participant::user_id),
        field("username", &Participant::username),
        field("isHost", &Participant::is_host),
        field("isMe", &Participant::is_me),
        field("isReady", &Participant::is_ready),
        optional_field("captureOriginMs", &Participant::capture_origin_ms),
        optional_field("captureDurationSeconds", &Participant::capture_duration_seconds),
        optional_field("detectedGame", &Participant::detected_game),
    };
    return f;
}

RECORD(TakeUpload) {
    static const std::vector<FieldRule<TakeUpload>> f{
        field("userId", &TakeUpload::user_id),
        field("username", &TakeUpload::username),
        field("isMe", &TakeUpload::is_me),
        optional_field("povId", &TakeUpload::pov_id),
        field("status", &TakeUpload::status),
    };
    return f;
}

RECORD(Take) {
    static const std::vector<FieldRule<Take>> f{
        field("id", &Take::id),
        optional_field("reviewId", &Take::review_id),
        field("title", &Take::title),
        field("startAtMs", &Take::start_at_ms),
        field("uploads", &Take::uploads),
    };
    return f;
}

// takes is Defaulted: when absent it stays an empty list, and an explicit null is still refused by
// the list target.
RECORD(CaptureSession) {
    static const std::vector<FieldRule<CaptureSession>> f{
        field("id", &CaptureSession::id),
        field("inviteCode", &CaptureSession::invite_code),
        field("status", &CaptureSession::status),
        field("hostUserId", &CaptureSession::host_user_id),
        optional_field("startAtMs", &CaptureSession::start_at_ms),
        optional_field("stopAtMs", &CaptureSession::stop_at_ms),
        field("serverNowMs", &CaptureSession::server_now_ms),
        field("participants", &CaptureSession::participants),
        optional_field("detectedGame", &CaptureSession::detected_game),
        field("takes", &CaptureSession::takes, Presence::Defaulted),
    };
    return f;
}

RECORD(GameSummary) {
    static const std::vector<FieldRule<GameSummary>> f{
        field("id", &GameSummary::id),
        field("name", &GameSummary::name),
        optional_field("coverUrl", &GameSummary::cover_url),
        optional_field("releaseYear", &GameSummary::release_year),
    };
    return f;
}

RECORD(UserInfo) {
    static const std::vector<FieldRule<UserInfo>> f{
        field("id", &UserInfo::id),
        field("username", &UserInfo::username),
    };
    return f;
}

RECORD(TokenResponse) {
    static const std::vector<FieldRule<TokenResponse>> f{
        field("token", &TokenResponse::token),
        field("user", &TokenResponse::user),
    };
    return f;
}

RECORD(TimeResponse) {
    static const std::vector<FieldRule<TimeResponse>> f{
        field("nowMs", &TimeResponse::now_ms),
    };
    return f;
}

RECORD(UploadUrl) {
    static const std::vector<FieldRule<UploadUrl>> f{
        field("uploadUrl", &UploadUrl::upload_url),
        field("signature", &UploadUrl::signature),
        field("expirationTimestamp", &UploadUrl::expiration_timestamp),
        field("videoId", &UploadUrl::video_id),
        field("libraryId", &UploadUrl::library_id),
    };
    return f;
}

// Its only member is optional and unknown members are skipped, so any JSON object reads; a
// non-object body fails, and decode_reply then falls back to "HTTP n".
RECORD(ErrorBody) {
    static const std::vector<FieldRule<ErrorBody>> f{
        optional_field("key", &ErrorBody::key),
    };
    return f;
}

RECORD(BugReportCreated) {
    static const std::vector<FieldRule<BugReportCreated>> f{
        field("issueNumber", &BugReportCreated::issue_number),
    };
    return f;
}

#undef RECORD

// ---- the SAX handler -------------------------------------------------------------------------------

// nlohmann's own messages begin with "[json.exception.…] " and, for syntax errors, "parse error at
// line …, column …: "; the position is given in our own form instead.
std::string syntax_description(const std::string& what) {
    // Strips the bracketed exception id, then the "parse error …: " prefix, leaving nlohmann's own
    // explanation.
    std::string_view s = what;
    if (s.starts_with("[json.exception.")) {
        const auto close = s.find("] ");
        if (close != std::string_view::npos) s.remove_prefix(close + 2);
    }
    if (s.starts_with("parse error")) {
        const auto colon = s.find(": ");
        if (colon != std::string_view::npos) s.remove_prefix(colon + 2);
    }
    // "last read: '…'" would copy an unbounded piece of the reply into the message.
    std::string out(s);
    static constexpr std::string_view LAST_READ = "; last read: '";
    const auto start = out.find(LAST_READ);
    if (start != std::string::npos) {
        const auto expected = out.rfind("'; expected");
        // When "'; expected" lies at or after the opening quote, the whole "; last read: '…'" span
        // up to that quote is cut and "; expected …" is kept. Otherwise, a message ending in a
        // quote loses everything from "; last read" onward.
        if (expected != std::string::npos && expected >= start + LAST_READ.size() - 1) {
            out.erase(start, expected + 1 - start);
        } else if (out.back() == '\'') {
            out.erase(start);
        }
    }
    return out;
}

// Implements the callbacks that nlohmann's sax_parse calls; each returns false to stop the parse.
class Handler {
public:
    using json = nlohmann::json;

    Handler(Target& root, const Cursor& cursor) : root_(root), cursor_(cursor) {}

    const std::optional<std::string>& fault() const { return fault_; }

    // Literals and strings end on their own last byte, so the cursor's current position is where
    // they end.
    bool null() { return on_scalar(Scalar{}, cursor_.current); }
    bool boolean(bool value) {
        Scalar s;
        s.kind = Scalar::Kind::Bool;
        s.boolean = value;
        return on_scalar(s, cursor_.current);
    }
    bool number_integer(json::number_integer_t value) {
        Scalar s;
        s.kind = Scalar::Kind::Integer;
        s.integer = value;
        return on_scalar(s, number_end());
    }
    bool number_unsigned(json::number_unsigned_t value) {
        Scalar s;
        s.kind = Scalar::Kind::Unsigned;
        s.unsigned_integer = value;
        return on_scalar(s, number_end());
    }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        Scalar s;
        s.kind = Scalar::Kind::Float;
        s.floating = value;
        // `text` belongs to the lexer, so number_text is valid only while this callback runs.
        s.number_text = text;
        return on_scalar(s, number_end());
    }
    bool string(json::string_t& value) {
        Scalar s;
        s.kind = Scalar::Kind::String;
        s.string = &value;
        return on_scalar(s, cursor_.current);
    }
    // Binary values come from nlohmann's binary formats, not from JSON text; any such event is
    // refused.
    bool binary(json::binary_t&) { return fail("binary value", cursor_.current); }

    bool start_object(std::size_t) {
        return on_begin([](Target& t, std::unique_ptr<Container>& next) { return t.begin_object(next); });
    }
    bool start_array(std::size_t) {
        return on_begin([](Target& t, std::unique_ptr<Container>& next) { return t.begin_array(next); });
    }
    bool key(json::string_t& name) {
        // Keys inside skipped content are ignored. Otherwise the innermost open container decides
        // which target the member's value gets.
        if (skip_depth_ > 0) return true;
        return check(stack_.back()->key(name), cursor_.current);
    }
    bool end_object() { return on_end(); }
    bool end_array() { return on_end(); }

    // Returning false after a syntax error stops the parse. The message keeps nlohmann's
    // explanation but uses this reader's position.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        return fail(syntax_description(ex.what()), cursor_.current);
    }

private:
    // The lexer reads one byte past a number to find its end; that byte is not part of it.
    Position number_end() const { return is_number_byte(cursor_.last) ? cursor_.current : cursor_.previous; }

    // The target of the value that begins now, or nullptr when it is skipped.
    Target* next_target() {
        // Before any container opens, the value is the whole reply and goes to the root target.
        if (stack_.empty()) return &root_;
        return stack_.back()->value_target();
    }

    bool on_scalar(const Scalar& s, Position at) {
        if (skip_depth_ > 0) return true;
        Target* target = next_target();
        // A value nobody wants, such as an unknown member's scalar, needs no bookkeeping to skip.
        if (target == nullptr) return true;
        return check(target->scalar(s), at);
    }

    template <class Begin>
    bool on_begin(Begin begin) {
        // Inside skipped content only nesting is counted. For "extra":{"a":[1,{}]}, depth goes 1,
        // 2, 3, then back to 2, 1, 0, and reading resumes after the closing brace.
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        Target* target = next_target();
        if (target == nullptr) {
            skip_depth_ = 1;
            return true;
        }
        std::unique_ptr<Container> next;
        // A refusing target, such as an object where a string is wanted, stops the parse here with
        // nothing pushed.
        if (!check(begin(*target, next), cursor_.current)) return false;
        stack_.push_back(std::move(next));
        return true;
    }

    bool on_end() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        // Popped before end() runs; the container and the readers of its last member are released
        // when this call returns.
        std::unique_ptr<Container> done = std::move(stack_.back());
        stack_.pop_back();
        // end() faults, such as a missing field, are reported at the closing bracket.
        return check(done->end(), cursor_.current);
    }

    bool check(const Outcome& outcome, Position at) {
        if (!outcome) return true;
        return fail(*outcome, at);
    }

    bool fail(std::string_view description, Position at) {
        // Only the first fault is recorded, so a later failure cannot hide the original cause.
        if (!fault_) fault_ = fmt::format("{} at line {} column {}", description, at.line, at.column);
        return false;
    }

    Target& root_;
    // read_reply's cursor, which the iterators update as the lexer advances; the handler only
    // reads it.
    const Cursor& cursor_;
    // One container per open object or array whose content is being read; the innermost is last.
    std::vector<std::unique_ptr<Container>> stack_;
    // Non-zero while inside an unwanted value, counting that value's still-open brackets.
    std::size_t skip_depth_ = 0;
    std::optional<std::string> fault_;
};

}  // namespace

template <class T>
recorder_core::Result<T, std::string> read_reply(std::string_view text) {
    // T must be default-constructible; the targets fill `out` in place.
    T out{};
    Cursor cursor;
    const std::unique_ptr<Target> root = target_for(out);
    Handler handler(*root, cursor);
    bool done = false;
    try {
        // sax_parse returns false when a callback stopped it, and true only after the whole text
        // was read.
        done = nlohmann::json::sax_parse(CountingIterator(text.data(), &cursor),
                                         CountingIterator(text.data() + text.size(), &cursor), &handler);
    } catch (const std::exception& e) {
        return recorder_core::Err(fmt::format("{} at line {} column {}", syntax_description(e.what()),
                                              cursor.current.line, cursor.current.column));
    }
    // A recorded fault takes precedence over the generic message below.
    if (handler.fault()) return recorder_core::Err(*handler.fault());
    // A stop with no recorded fault is reported generically, with the position reached.
    if (!done) {
        return recorder_core::Err(
            fmt::format("unreadable reply at line {} column {}", cursor.current.line, cursor.current.column));
    }
    return out;
}

// Explicit instantiations: the template's definition lives only in this file, so read_reply links
// only for these types.
template recorder_core::Result<CaptureSession, std::string> read_reply(std::string_view);
template recorder_core::Result<Participant, std::string> read_reply(std::string_view);
template recorder_core::Result<Take, std::string> read_reply(std::string_view);
template recorder_core::Result<DetectedGame, std::string> read_reply(std::string_view);
template recorder_core::Result<GameRef, std::string> read_reply(std::string_view);
template recorder_core::Result<std::vector<GameSummary>, std::string> read_reply(std::string_view);
template recorder_core::Result<UserInfo, std::string> read_reply(std::string_view);
template recorder_core::Result<TokenResponse, std::string> read_reply(std::string_view);
template recorder_core::Result<TimeResponse, std::string> read_reply(std::string_view);
template recorder_core::Result<UploadUrl, std::string> read_reply(std::string_view);
template recorder_core::Result<ErrorBody, std::string> read_reply(std::string_view);
template recorder_core::Result<BugReportCreated, std::string> read_reply(std::string_view);

}  // namespace recorder_cloud::api
