/*
 * Exercises the logging module: filter specs, the text layout of an event line, the process-wide
 * ring of recent cleaned lines, and the pipeline that routes events through a filter to standard
 * error, the ring and extra layers. Every test shares the ring, so each ring test reads only what
 * it wrote, counting from a known size or from a mark. The last test feeds hostile text and checks
 * that escapes, control bytes and sheer length never reach the terminal as they are.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "recorder_core/log.hpp"
#include "recorder_core/text.hpp"

namespace {

using namespace recorder_core::log;

// A spec is a comma-separated list. A bare level sets the default and target=level sets one
// target. A target matches itself and names below it after ::, never a longer word such as
// recorder_capturex, and the more specific directive wins. Spaces and letter case are ignored, and
// with no bare level only errors pass.
TEST(LogFilter, DirectivesAndDefault) {
    const struct {
        const char* spec;
        Level level;
        const char* target;
        bool expected;
    } cases[] = {
        {"info", Level::Info, "lumenta", true},
        {"info", Level::Debug, "lumenta", false},
        {"warn,recorder_capture=debug", Level::Debug, "recorder_capture::video", true},
        {"warn,recorder_capture=debug", Level::Debug, "recorder_capturex", false},
        {"warn,recorder_capture=debug", Level::Info, "lumenta", false},
        {"debug,recorder_cloud=error", Level::Warn, "recorder_cloud::tus", false},
        {"recorder_cloud=trace,recorder_cloud::tus=warn", Level::Info, "recorder_cloud::tus", false},
        {"recorder_cloud=trace,recorder_cloud::tus=warn", Level::Info, "recorder_cloud::worker", true},
        {"recorder_cloud=trace", Level::Warn, "lumenta", false},  // no default level: errors only
        {"recorder_cloud=trace", Level::Error, "lumenta", true},
        {" INFO , lumenta = Debug ", Level::Debug, "lumenta::app", true},
        {"off", Level::Error, "lumenta", false},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.spec);
        ASSERT_TRUE(f.has_value()) << c.spec;
        EXPECT_EQ(f->enabled(c.level, c.target), c.expected) << c.spec << " " << c.target;
    }
    // Rejected: empty or comma-only specs, an unknown level word, a directive with no target, and
    // a target containing a space.
    for (const char* bad : {"", " , ", "lou d", "lumenta=loud", "=info", "a b=info"}) {
        EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
    }
    // The built-in filter passes info for an ordinary target but holds back info from a GPU core
    // target, while warnings from the backend target beside it still pass.
    const Filter d = Filter::default_filter();
    EXPECT_TRUE(d.enabled(Level::Info, "recorder_engine::runtime"));
    EXPECT_FALSE(d.enabled(Level::Debug, "recorder_engine::runtime"));
    EXPECT_FALSE(d.enabled(Level::Info, "lumenta::gpu::core"));
    EXPECT_TRUE(d.enabled(Level::Warn, "lumenta::gpu::backend"));
}

TEST(LogFormat, LineLayoutWithAndWithoutColour) {
    const Fields fields{{"version", "0.4.1"}, {"late_ms", 12}, Field::raw("path", "None"), {"ok", true}};
    const auto when = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours{8} +
                      std::chrono::microseconds{123456};
    const Event event{Level::Info, "lumenta", "Korvala Companion", fields, when};

    // The plain layout is UTC time to the microsecond with a Z, two spaces, the level padded to
    // five columns, then target and colon and the message. Fields follow as name=value: text is
    // quoted, numbers and booleans are bare, and raw fields are written as given.
    EXPECT_EQ(format_line(event, false),
              "2026-12-14T08:00:00.123456Z  INFO lumenta: Korvala Companion version=\"0.4.1\" late_ms=12 path=None "
              "ok=true\n");
    // Colour only wraps parts of the line in SGR escapes; stripping them gives back the plain line
    // byte for byte.
    const std::string coloured = format_line(event, true);
    EXPECT_NE(coloured.find('\x1b'), std::string::npos);
    // Without its escapes the coloured line reads the same.
    EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""), format_line(event, false));
}

TEST(LogFormat, DebugQuoteEscapes) {
    // Quote, backslash and newline are escaped; non-ASCII UTF-8 is kept as it is.
    EXPECT_EQ(debug_quote("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
    EXPECT_EQ(debug_quote("été"), "\"été\"");
}

// The ring is process-wide, so one test walks through its behaviour in order.
TEST(LogRing, KeepsTheLast300CleanLines) {
    // Each write has its ANSI escapes removed and its trailing space and newline trimmed before it
    // becomes a ring line.
    log_tee_write("\x1b[2mstamp\x1b[0m \x1b[32mINFO\x1b[0m first   \n");
    auto lines = ring_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "stamp INFO first");

    const std::size_t before = ring_lines().size();
    // Writes that are only white space, only escapes, or empty leave no line at all.
    log_tee_write("   \n\t ");
    log_tee_write("\x1b[0m\x1b[2m");
    log_tee_write("");
    EXPECT_EQ(ring_lines().size(), before);

    log_tee_write("broken \x1b[31");  // no final letter: cut to the end
    EXPECT_EQ(ring_lines().back(), "broken ");
    // An invalid byte becomes U+FFFD, stored as its three UTF-8 bytes.
    log_tee_write("bad \xff byte");
    EXPECT_EQ(ring_lines().back(), "bad \xEF\xBF\xBD byte");

    // 301 writes into a 300-line ring push out the oldest, so event 1 is gone and event 2 comes
    // first.
    for (int i = 1; i <= 301; ++i) log_tee_write("event " + std::to_string(i) + "\n");
    lines = ring_lines();
    ASSERT_EQ(lines.size(), RING_CAPACITY);
    EXPECT_EQ(lines.front(), "event 2");
    EXPECT_EQ(lines.back(), "event 301");
}

TEST(LogRing, AMarkGivesOnlyTheLinesWrittenAfterItThatTheRingStillHolds) {
    log_tee_write("before the mark\n");
    const RingMark mark = ring_mark();
    EXPECT_TRUE(ring_lines_since(mark).empty());
    log_tee_write("first\n");
    log_tee_write("   \n");  // no line
    log_tee_write("second\n");
    EXPECT_EQ(ring_lines_since(mark), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(ring_lines_since(ring_mark()).empty());

    // Writing RING_CAPACITY + 5 lines pushes out first, second and flood 0 to 4, so only what the
    // ring still holds comes back, starting at flood 5.
    for (std::size_t i = 0; i < RING_CAPACITY + 5; ++i) log_tee_write("flood " + std::to_string(i) + "\n");
    const auto kept = ring_lines_since(mark);
    ASSERT_EQ(kept.size(), RING_CAPACITY);
    EXPECT_EQ(kept.front(), "flood 5");
    EXPECT_EQ(kept.back(), "flood " + std::to_string(RING_CAPACITY + 4));
}

// The filter info,noisy=error drops the warning under noisy and the debug event; the two events
// that pass reach both the capture layer and the ring.
TEST(LogPipeline, EventsPassTheFilterIntoTheRingAndLayers) {
    struct Capture : Layer {
        std::vector<std::string> seen;
        Fields last_fields;
        void on_event(const Event& e) override {
            seen.push_back(std::string(level_name(e.level)) + " " + std::string(e.target) + " " +
                           std::string(e.message) + " " + std::to_string(e.fields.size()));
            last_fields = e.fields;
        }
    };
    auto capture = std::make_shared<Capture>();
    PipelineOptions options;
    options.filter = *Filter::parse("info,noisy=error");
    options.color = false;
    options.layers.push_back(capture);
    const ScopedPipeline pipeline(options);
    const RingMark mark = ring_mark();

    info("lumenta", "Korvala Companion", {{"version", "0.4.1"}});
    warn("noisy::inner", "hidden");
    debug("lumenta", "hidden too");
    error("recorder_engine::runtime", "boom", {{"code", -3}});

    EXPECT_EQ(capture->seen, (std::vector<std::string>{"INFO lumenta Korvala Companion 1",
                                                       "ERROR recorder_engine::runtime boom 1"}));
    const auto lines = ring_lines_since(mark);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[lines.size() - 2],
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO lumenta: Korvala Companion version="0.4.1")")))
        << lines[lines.size() - 2];
    EXPECT_NE(lines.back().find("ERROR recorder_engine::runtime: boom code=-3"), std::string::npos);

    // Layers get each field's value beside its printed form.
    const std::string huge(4 * MAX_FIELD_BYTES, 'A');
    info("lumenta", "champs", {{"path", "/tmp/a \"b\"\n"}, {"late_ms", 12}, Field::raw("code", "Some(\"x\")"),
                               {"bad", "é\xff"}, {"long", huge}});
    struct Want {
        std::string_view value;
        std::string_view printed;
    };
    // Printed text values are quoted and escaped while raw ones appear as given, and an invalid
    // byte becomes U+FFFD in both forms.
    const Want want[] = {
        {"/tmp/a \"b\"\n", R"("/tmp/a \"b\"\n")"},
        {"12", "12"},
        {"Some(\"x\")", "Some(\"x\")"},
        {"é\uFFFD", "\"é\uFFFD\""},
    };
    const Fields& fields = capture->last_fields;
    ASSERT_EQ(fields.size(), 5u);
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(fields[i].value, want[i].value) << fields[i].name;
        EXPECT_EQ(fields[i].printed, want[i].printed) << fields[i].name;
    }
    // A long value is cut like its printed form: within the bound, ending with "…".
    EXPECT_LE(fields[4].value.size(), MAX_FIELD_BYTES);
    EXPECT_TRUE(fields[4].value.starts_with("AAA") && fields[4].value.ends_with("\u2026"));
    EXPECT_LE(fields[4].printed.size(), MAX_FIELD_BYTES);
}

// Standard error sent to a file while it lives; `text()` reads what was written.
class StderrToFile {
public:
    // dup keeps the real standard error, and dup2 points descriptor 2 at a temporary file, so
    // anything written to that descriptor lands in the file.
    StderrToFile() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) { ::dup2(::fileno(file_), STDERR_FILENO); }
    ~StderrToFile() {
        restore();
        std::fclose(file_);
    }
    std::string text() {
        // Standard error is put back before reading, so later output reaches the terminal again;
        // restore does nothing once done, so the destructor's call is harmless.
        restore();
        std::string out;
        std::rewind(file_);
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) out.append(buffer, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_;
};

TEST(LogPipeline, TextsFromOutsideCannotDriveTheTerminalForgeLinesOrFloodTheLog) {
    PipelineOptions options;
    options.color = false;
    const ScopedPipeline pipeline(options);
    // Holds a title-setting OSC sequence, a screen clear, and a CR LF followed by text shaped like
    // a log line.
    const std::string hostile = "ana\x1b]0;owned\x07\x1b[2J\r\n2026-01-01T00:00:00Z ERROR forged: line";
    const std::string huge(4 << 20, 'A');

    StderrToFile err;
    info("lumenta::headless", "cloud : Connecté à Korvala : " + hostile);
    info("recorder_cloud::worker", "connecté à Korvala", {{"user", hostile}});
    info("lumenta::headless", "cloud : Connecté à Korvala : " + huge, {{"user", huge}, Field::raw("raw", huge)});
    const std::string written = err.text();

    std::vector<std::string> lines;
    std::istringstream in(written);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Three events must give exactly three lines, so the embedded CR LF must not start a new one.
    ASSERT_EQ(lines.size(), 3u) << written.substr(0, 2000);
    for (char c : {'\x1b', '\x07', '\r'}) EXPECT_EQ(written.find(c), std::string::npos) << int(c);
    EXPECT_NE(lines[0].find("Korvala : ana\\x1b]0;owned\\x07\\x1b[2J\\r\\n2026-01-01T00:00:00Z ERROR forged"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(R"(user="ana\u{1b}]0;owned\u{7})"), std::string::npos) << lines[1];
    // Message and each of the two fields cut: a few KiB, not 12 MiB.
    EXPECT_LT(written.size(), MAX_MESSAGE_BYTES + 3 * MAX_FIELD_BYTES + 1000);
    // The cut message ends with the ellipsis right before the user field, which is cut the same
    // way.
    EXPECT_NE(lines[2].find("AAA\u2026 user=\"AAA"), std::string::npos);
}

}  // namespace
