#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "crash_report_support.hpp"
#include "lumenta/crash_report/crash_capture.hpp"

namespace {

using namespace crash_report_test;

// In a sanitized build the sanitizer's own fault handler would take the crasher's deliberate
// fault before ours; leave faults to the program, as in a plain build.
std::string sanitizer_options(const char* variable) {
    const char* current = std::getenv(variable);
    const std::string before = current != nullptr ? current : "";
    return before + (before.empty() ? "" : ":") + "handle_segv=0";
}

// One user's machine: a home folder, a cache folder and a report server.
struct Machine {
    TempDir dir;
    fs::path home = dir.path() / "home-camille";
    fs::path crashes = dir.path() / "cache" / "Korvala Companion" / "crash-reports";

    Machine() { fs::create_directories(home); }

    std::vector<std::string> env(const std::string& dsn) const {
        return environment_with({{"HOME", home.string()},
                                 {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                                 {"KR_SENTRY_DSN", dsn},
                                 {"NO_COLOR", "1"},
                                 {"KR_LOG", std::nullopt},
                                 {"ASAN_OPTIONS", sanitizer_options("ASAN_OPTIONS")},
                                 {"TSAN_OPTIONS", sanitizer_options("TSAN_OPTIONS")}});
    }
    std::vector<fs::path> reports() const {
        std::vector<fs::path> out;
        for (const auto& f : files_in(crashes)) {
            if (f.string().ends_with(".json")) out.push_back(f);
        }
        return out;
    }
};

// `lumenta` started again: it sends what the crash left, then ends on a usage error.
void start_lumenta_again(const Machine& m, const std::string& dsn) {
    std::string err;
    const auto again = run(LUMENTA_EXE, {"--record"}, m.env(dsn), &err);
    ASSERT_TRUE(again.exited()) << err;
    EXPECT_EQ(again.exit_code(), 1) << err;
}

Json single_report_event(ReportReceiver& receiver) {
    const auto requests = receiver.wait_for(1);
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    std::string problem;
    auto envelope = parse_envelope(requests[0].body, &problem);
    EXPECT_TRUE(envelope) << problem << "\n" << requests[0].body;
    if (!envelope) return {};
    EXPECT_EQ(envelope->header["event_id"], envelope->event["event_id"]);
    return envelope->event;
}

TEST(CrashReportCrash, ChildCrashIsSentAtTheNextStart) {
    const struct {
        const char* mode;
        int signal;
        const char* type;
        std::optional<std::string> value;
    } cases[] = {
        {"segv", SIGSEGV, "SIGSEGV", "Segmentation fault"},
        {"abort", SIGABRT, "SIGABRT", "Aborted"},
        {"uncaught", SIGABRT, "std::runtime_error", "fichier introuvable : ~/Videos/prise.mp4"},
        {"thread-uncaught", SIGABRT, "std::logic_error", "état impossible"},
        {"terminate", SIGABRT, "std::terminate", "terminate called without an active exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Machine m;
        ReportReceiver receiver;
        std::string err;
        const auto crashed = run(CRASHER_EXE, {c.mode}, m.env(receiver.dsn()), &err);
        ASSERT_TRUE(crashed.killed_by(c.signal)) << "status " << crashed.status << "\n" << err;
        ASSERT_EQ(m.reports().size(), 1u) << err;
        EXPECT_TRUE(receiver.requests().empty()) << "a crash is sent by the next start, not by the dying process";
        // Written on the spot, with the home folder still in it: only what leaves is redacted.
        if (std::string(c.mode) == "uncaught") {
            EXPECT_NE(read_file(m.reports()[0]).find(m.home.string()), std::string::npos);
        }

        start_lumenta_again(m, receiver.dsn());
        const Json event = single_report_event(receiver);
        EXPECT_TRUE(m.reports().empty()) << "sent reports are removed";
        EXPECT_TRUE(files_in(m.crashes).empty());

        EXPECT_EQ(event["level"], "fatal");
        EXPECT_EQ(event["release"], "korvala-companion@0.4.1");
        EXPECT_EQ(event["environment"], "production");
        EXPECT_EQ(event["platform"], "native");
        EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");
        EXPECT_FALSE(event.contains("server_name"));
        EXPECT_EQ(event["user"], (Json{{"id", "u-42"}, {"username", "Camille"}}));
        const Json& exception = event["exception"]["values"][0];
        EXPECT_EQ(exception["type"], c.type);
        EXPECT_EQ(exception.value("value", std::string{}), c.value.value_or(""));
        EXPECT_EQ(exception["mechanism"]["handled"], false);
        if (c.signal == SIGSEGV && std::string(c.type) == "SIGSEGV") {
            EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
        }
        const Json& crumbs = event["breadcrumbs"]["values"];
        ASSERT_EQ(crumbs.size(), 2u) << crumbs.dump();
        EXPECT_EQ(crumbs[0]["message"], "lecture de ~/Videos");
        EXPECT_EQ(crumbs[1]["level"], "warning");
        EXPECT_EQ(event.dump().find(m.home.string()), std::string::npos) << event.dump();
    }
}

// The real executable, killed by a fatal signal from outside: its standard error is a full pipe,
// so it waits in its first log line with its crash handlers in place.
TEST(CrashReportCrash, LumentaKilledByAFatalSignalIsReportedAtTheNextStart) {
    Machine m;
    ReportReceiver receiver;
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    const char byte = 'x';
    while (::write(pipe_fds[1], &byte, 1) == 1) {
    }
    ::fcntl(pipe_fds[1], F_SETFL, 0);

    const pid_t pid = spawn(LUMENTA_EXE, {"--record", "5"}, m.env(receiver.dsn()), pipe_fds[1]);
    ASSERT_GT(pid, 0);
    // Wait until it catches SIGSEGV (bit 11 of the caught-signals mask).
    bool caught = false;
    for (int i = 0; i < 1000 && !caught; ++i) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("SigCgt:")) caught = (std::stoull(line.substr(7), nullptr, 16) >> (SIGSEGV - 1)) & 1;
        }
        if (!caught) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(caught);
    ::kill(pid, SIGSEGV);
    const auto crashed = wait_child(pid);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_TRUE(crashed.killed_by(SIGSEGV)) << crashed.status;
    ASSERT_EQ(m.reports().size(), 1u);

    start_lumenta_again(m, receiver.dsn());
    const Json event = single_report_event(receiver);
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["release"], "korvala-companion@0.4.1");
    EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGSEGV");
    EXPECT_FALSE(event.contains("user")) << "nobody signed in";
    EXPECT_TRUE(m.reports().empty());
}

// While the server cannot be reached the report waits on disk, and the start that tried costs
// no more than the flush limit (2 s) however the server fails.
TEST(CrashReportCrash, UnsentCrashReportWaitsForAServerThatAnswers) {
    Machine m;
    SilentListener silent;
    const std::string silent_dsn = "http://k@127.0.0.1:" + std::to_string(silent.port()) + "/42";
    const auto crashed = run(CRASHER_EXE, {"segv"}, m.env(silent_dsn));
    ASSERT_TRUE(crashed.killed_by(SIGSEGV));
    ASSERT_EQ(m.reports().size(), 1u);

    const auto started = std::chrono::steady_clock::now();
    start_lumenta_again(m, silent_dsn);
    // Generous for a loaded machine, and still well short of the 30 s a silent server holds a
    // transfer for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "a silent server holds a transfer for 30 s";
    EXPECT_EQ(m.reports().size(), 1u);

    ReportReceiver receiver;
    start_lumenta_again(m, receiver.dsn());
    EXPECT_EQ(single_report_event(receiver)["exception"]["values"][0]["type"], "SIGSEGV");
    EXPECT_TRUE(m.reports().empty());
}

// Without a DSN nothing is captured: a crash leaves no file behind.
TEST(CrashReportCrash, NoDsnNoCrashFile) {
    Machine m;
    const auto crashed = run(CRASHER_EXE, {"abort"}, m.env("  "));
    ASSERT_TRUE(crashed.killed_by(SIGABRT));
    EXPECT_FALSE(fs::exists(m.crashes));
}

}  // namespace
