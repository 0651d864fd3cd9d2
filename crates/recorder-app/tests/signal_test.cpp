// SIGINT, SIGTERM and SIGHUP sent to `lumenta` while it records, as Ctrl+C, a logout, `timeout`
// or a service manager send them: the take stops as its normal end would stop it.

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <regex>
#include <sstream>

#include "recorder_capture/video.hpp"
#include "recorder_cloud/testing/standin.hpp"
#include "recorder_core/testing/process.hpp"
#include "recorder_core/testing/sanitizers.hpp"
#include "session_processes.hpp"

namespace {

using namespace std::chrono_literals;
using recorder_core::testing::probe_media;
using recorder_core::testing::video_frame_indices;
using namespace session_test;
namespace fs = std::filesystem;

Env record_env(const TempHome& home) {
    return {{"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"KR_LOG", std::nullopt},
            {"KR_SENTRY_DSN", std::nullopt}};
}

bool has_display() { return std::getenv("DISPLAY") != nullptr; }

// A finalised file: every frame from tick 0 on, without a gap, as many as the result said; a
// capture that stalls (under a sanitizer) fills every tick it missed.
void expect_playable(const fs::path& file, std::uint64_t frames) {
    auto media = probe_media(file.string());
    EXPECT_EQ(media["streams.stream.0.codec_name"], "h264") << file;
    EXPECT_EQ(media["streams.stream.0.nb_read_frames"], std::to_string(frames));
    const auto indices = video_frame_indices(file.string(), 30);
    ASSERT_EQ(indices.size(), frames);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const long long step = i == 0 ? indices[0] + 1 : indices[i] - indices[i - 1];
        ASSERT_EQ(step, 1) << "tick " << indices[i] << " at frame " << i;
    }
}

struct SignalCase {
    int signal;
    const char* name;
    int status;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class RecordSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(RecordSignal, StopsTheTakeFinalisesAPlayableFileAndExitsWith128PlusTheSignal) {
    if (!has_display()) GTEST_SKIP() << "needs the X display started by scripts/test.sh";
    const SignalCase& c = GetParam();
    TempHome home("lumenta-signal");
    Child lumenta({LUMENTA_EXE, "--record", "120"}, record_env(home));
    ASSERT_TRUE(lumenta.wait_for_err("encodage démarré", 120s)) << lumenta.err();
    std::this_thread::sleep_for(1s);
    lumenta.send_signal(c.signal);

    // Long before the 120 s asked for.
    const auto status = lumenta.wait_status(90s);
    ASSERT_TRUE(status.has_value()) << lumenta.err();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << lumenta.err();
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << lumenta.err();
    EXPECT_NE(lumenta.err().find(std::string(c.name) + " reçu : arrêt de la prise"), std::string::npos)
        << lumenta.err();

    std::smatch m;
    const std::string out = lumenta.out();
    ASSERT_TRUE(std::regex_match(out, m, std::regex(R"((\S+) · libx264 · \d+x\d+ · (\d+) frames · [0-9.]+ s · \d+ octets\n)")))
        << out << lumenta.err();
    const fs::path file = m[1].str();
    EXPECT_EQ(file.parent_path(), home.path() / "Videos");
    expect_playable(file, std::stoull(m[2]));
    EXPECT_LT(std::stod(probe_media(file.string())["streams.stream.0.duration"]), 100.0);
}

INSTANTIATE_TEST_SUITE_P(Signals, RecordSignal,
                         ::testing::Values(SignalCase{SIGINT, "SIGINT", 130}, SignalCase{SIGTERM, "SIGTERM", 143},
                                           SignalCase{SIGHUP, "SIGHUP", 129}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordSignal, ASecondSignalWhileTheFirstIsHandledEndsAtOnce) {
    if (!has_display()) GTEST_SKIP() << "needs the X display started by scripts/test.sh";
    TempHome home("lumenta-signal");
    Child lumenta({LUMENTA_EXE, "--record", "120"}, record_env(home));
    ASSERT_TRUE(lumenta.wait_for_err("encodage démarré", 120s)) << lumenta.err();
    // Two different signals are never merged into one: the second finds the first one taken.
    lumenta.send_signal(SIGTERM);
    lumenta.send_signal(SIGINT);
    const auto status = lumenta.wait_status(60s);
    ASSERT_TRUE(status.has_value()) << lumenta.err();
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exited with " << WEXITSTATUS(*status) << "\n" << lumenta.err();
    EXPECT_TRUE(WTERMSIG(*status) == SIGINT || WTERMSIG(*status) == SIGTERM) << WTERMSIG(*status);
    EXPECT_EQ(lumenta.out(), "");
}

TEST(RecordSignal, ASignalOnceTheTimedStopWasSentChangesNothing) {
    if (!has_display()) GTEST_SKIP() << "needs the X display started by scripts/test.sh";
    TempHome home("lumenta-signal");
    // Zero seconds: the stop is sent as soon as the take has started.
    Child lumenta({LUMENTA_EXE, "--record", "0"}, record_env(home));
    ASSERT_TRUE(lumenta.wait_for_err("enregistrement → ", 120s)) << lumenta.err();
    std::this_thread::sleep_for(200ms);
    lumenta.send_signal(SIGTERM);
    const auto status = lumenta.wait_status(60s);
    ASSERT_TRUE(status.has_value()) << lumenta.err();
    ASSERT_TRUE(WIFEXITED(*status)) << lumenta.err();
    std::smatch m;
    const std::string out = lumenta.out();
    ASSERT_TRUE(std::regex_match(out, m, std::regex(R"((\S+) · libx264 · \d+x\d+ · (\d+) frames · .*\n)"))) << out;
    expect_playable(m[1].str(), std::stoull(m[2]));
    // Whole when the signal came (0), or it came first and cut it short (143): never a failure.
    EXPECT_TRUE(WEXITSTATUS(*status) == 0 || WEXITSTATUS(*status) == 143) << WEXITSTATUS(*status);
}

// The whole process stopped for a while (SIGSTOP and SIGCONT: a suspended job, a debugger, a
// starved machine): every tick of the stall is in the file, the picture frozen for its length,
// and the frames after it are kept, not crowded out by the copies for the ticks it missed.
TEST(RecordSignal, AStopAndContinueFreezesThePictureForThePauseAndKeepsTheFramesAfterIt) {
    if (!has_display()) GTEST_SKIP() << "needs the X display started by scripts/test.sh";
    if (recorder_core::testing::sanitized_build) {
        GTEST_SKIP() << "a sanitized take encodes slower than real time and drops frames past its kept start, "
                        "where the pause and the frames after it that this test times fall";
    }
    constexpr int FPS = 30;
    constexpr int SECONDS = 16;
    TempHome home("lumenta-signal");
    Child lumenta({LUMENTA_EXE, "--record", std::to_string(SECONDS)}, record_env(home));
    ASSERT_TRUE(lumenta.wait_for_err("encodage démarré", 120s)) << lumenta.err();
    std::this_thread::sleep_for(4s);
    lumenta.send_signal(SIGSTOP);
    std::this_thread::sleep_for(5s);
    lumenta.send_signal(SIGCONT);

    const auto status = lumenta.wait_status(180s);
    ASSERT_TRUE(status.has_value()) << lumenta.err();
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << lumenta.err();
    std::smatch m;
    const std::string out = lumenta.out();
    ASSERT_TRUE(std::regex_match(out, m, std::regex(R"((\S+) · libx264 · .*\n)"))) << out << lumenta.err();
    const auto indices = video_frame_indices(m[1].str(), FPS);
    // Every tick from the start to the stop (the stall is part of the take's time), none lost.
    ASSERT_GE(indices.size(), static_cast<std::size_t>(SECONDS * FPS - 1)) << lumenta.err();
    for (std::size_t i = 0; i < indices.size(); ++i) {
        ASSERT_EQ(indices[i], static_cast<long long>(i)) << "a hole at frame " << i << "\n" << lumenta.err();
    }
    // The capture counted the ticks it missed, and refused none of the frames after them.
    std::string stats;
    std::istringstream lines(lumenta.err());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("capture vidéo terminée") != std::string::npos) stats = line;
    }
    ASSERT_TRUE(std::regex_search(stats, m, std::regex(R"(missed: (\d+))"))) << lumenta.err();
    EXPECT_GE(std::stoll(m[1]), 4 * FPS) << stats;
    EXPECT_NE(stats.find("dropped: 0,"), std::string::npos) << stats;
}

// The sessions: a host and a guest against the stand-in service.

class SessionSignal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!can_run_session()) GTEST_SKIP() << "needs the X display and the sound server started by scripts/test.sh";
        service.set_settings({{"clockOffsetMs", 4000}, {"startLeadMs", 1000}, {"stopLeadMs", 300}});
    }

    recorder_cloud::testing::Standin service;
};

TEST_F(SessionSignal, HostStoppedMidTakeStopsItForEveryonePublishesItAndExitsWith143) {
    // Three takes of two minutes asked for: the signal makes the first one short and the last.
    HostAndGuest players(service, {"2", "120", "Scrim", "3"});
    Child& host = players.host;
    Child& guest = players.guest;
    ASSERT_TRUE(host.wait_for_err("encodage démarré", 120s)) << host.err();
    ASSERT_TRUE(guest.wait_for_err("encodage démarré", 120s)) << guest.err();
    std::this_thread::sleep_for(1s);
    host.send_signal(SIGTERM);

    const auto host_status = host.wait(240s);
    const auto guest_status = guest.wait(120s);
    ASSERT_EQ(host_status, 143) << host.out() << host.err();
    ASSERT_EQ(guest_status, 0) << guest.out() << guest.err();

    const auto host_lines = host.out_lines();
    const auto guest_lines = guest.out_lines();
    const auto host_files = recorded(host_lines);
    const auto guest_files = recorded(guest_lines);
    ASSERT_EQ(host_files.size(), 1u) << host.out();
    ASSERT_EQ(guest_files.size(), 1u) << guest.out();
    expect_playable(host_files[0].first, host_files[0].second);
    expect_playable(guest_files[0].first, guest_files[0].second);
    // Stopped long before its two minutes, on both machines.
    EXPECT_LT(host_files[0].second, 100u * 30);
    EXPECT_LT(guest_files[0].second, 100u * 30);
    EXPECT_EQ(guest_lines.back(), "session terminée");

    const auto state = service.state();
    ASSERT_EQ(state.at("sessions").size(), 1u);
    const auto& session = state.at("sessions").at(0);
    EXPECT_EQ(session.at("status"), "closed");
    ASSERT_EQ(session.at("takes").size(), 1u);
    const auto& take = session.at("takes").at(0);
    EXPECT_EQ(take.at("title"), "Scrim #1");
    const std::string review_id = take.at("reviewId");
    EXPECT_EQ(lines_starting_with(host_lines, "PRISE"),
              std::vector<std::string>{"PRISE Scrim #1 review=Some(\"" + review_id + "\")"});
    EXPECT_EQ(state.at("completedUploads").size(), 2u) << state.at("completedUploads").dump(2);
    for (const auto& slot : take.at("uploads")) EXPECT_EQ(slot.at("status"), "uploaded");
}

TEST_F(SessionSignal, GuestStoppedMidTakeWaitsForItsTakeToBeSettledThenLeavesWith130) {
    // A take long enough that the signal lands in it, however late a loaded machine starts the
    // guest's encoder.
    HostAndGuest players(service, {"2", "30", "Scrim", "1"});
    Child& host = players.host;
    Child& guest = players.guest;
    ASSERT_TRUE(guest.wait_for_err("encodage démarré", 120s)) << guest.err();
    std::this_thread::sleep_for(1s);
    guest.send_signal(SIGINT);

    const auto guest_status = guest.wait(240s);
    const auto host_status = host.wait(240s);
    ASSERT_EQ(guest_status, 130) << guest.out() << guest.err();
    ASSERT_EQ(host_status, 0) << host.out() << host.err();

    const auto host_files = recorded(host.out_lines());
    const auto guest_files = recorded(guest.out_lines());
    ASSERT_EQ(host_files.size(), 1u) << host.out();
    ASSERT_EQ(guest_files.size(), 1u) << guest.out();
    expect_playable(guest_files[0].first, guest_files[0].second);
    // The guest stopped its own take early; the host's ran its whole length.
    EXPECT_LT(guest_files[0].second, host_files[0].second);
    EXPECT_EQ(lines_starting_with(guest.out_lines(), "PRISE"), std::vector<std::string>{});

    // The guest still delivered its part of the published take before leaving.
    const auto state = service.state();
    const auto& session = state.at("sessions").at(0);
    ASSERT_EQ(session.at("takes").size(), 1u);
    EXPECT_EQ(state.at("completedUploads").size(), 2u) << state.at("completedUploads").dump(2);
    bool guest_uploaded = false;
    for (const auto& upload : state.at("completedUploads")) {
        if (upload.at("userId") != players.bo.id) continue;
        guest_uploaded = true;
        EXPECT_EQ(upload.at("size").get<std::uintmax_t>(), fs::file_size(guest_files[0].first));
    }
    EXPECT_TRUE(guest_uploaded);
}

// A start far ahead (the service's clock, or its lead, off by minutes): a signal to either player
// while both wait for it calls the start off and ends both, instead of holding them until then.
TEST_F(SessionSignal, AStartFarAheadIsCalledOffByASignalOnBothPlayers) {
    service.set_settings({{"startLeadMs", 600000}});
    HostAndGuest players(service, {"2", "5", "Scrim", "1"});
    Child& host = players.host;
    Child& guest = players.guest;
    ASSERT_TRUE(host.wait_for_err("départ synchronisé programmé", 120s)) << host.err();
    ASSERT_TRUE(guest.wait_for_err("départ synchronisé programmé", 120s)) << guest.err();
    guest.send_signal(SIGTERM);
    host.send_signal(SIGINT);

    // Far below the ten minutes to the start.
    EXPECT_EQ(guest.wait(120s), 143) << guest.out() << guest.err();
    EXPECT_EQ(host.wait(120s), 130) << host.out() << host.err();
    // Nothing was recorded, so nothing is owed.
    EXPECT_EQ(recorded(host.out_lines()).size(), 0u) << host.out();
    EXPECT_EQ(recorded(guest.out_lines()).size(), 0u) << guest.out();
    EXPECT_EQ(lines_starting_with(host.out_lines(), "non envoyé"), std::vector<std::string>{});
}

// A guest that fails its part of the take: killed, its disk full, or signed out (its
// token revoked once it had reported). A signal to the host after the take ends it at once with
// 143, its own file finished and uploaded: it waits neither for the guest's length nor for its
// video.
enum class GuestFault { Killed, DiskFull, SignedOutAfterReport };

struct GuestFaultCase {
    GuestFault fault;
    const char* name;
};

void PrintTo(const GuestFaultCase& c, std::ostream* out) { *out << c.name; }

class SessionGuestFault : public ::testing::TestWithParam<GuestFaultCase> {
protected:
    void SetUp() override {
        if (!can_run_session()) GTEST_SKIP() << "needs the X display and the sound server started by scripts/test.sh";
        service.set_settings({{"clockOffsetMs", 4000}, {"startLeadMs", 1000}, {"stopLeadMs", 300}});
    }

    recorder_cloud::testing::Standin service;
};

TEST_P(SessionGuestFault, ASignalToTheHostAfterTheTakeEndsItWith143WithoutWaitingForTheGuest) {
    const GuestFault fault = GetParam().fault;
    HostAndGuest players(service, {"2", "6", "Scrim", "1"});
    Child& host = players.host;
    Child& guest = players.guest;

    struct Unmount {
        fs::path dir;
        bool mounted = false;
        ~Unmount() {
            if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
        }
    } unmount{players.guest_home.path() / "Videos"};
    if (fault == GuestFault::DiskFull) {
        // Fills within the first second of the take.
        if (::mount("tmpfs", unmount.dir.c_str(), "tmpfs", 0, "size=256k") != 0) {
            GTEST_SKIP() << "mounting a small tmpfs needs root: " << std::strerror(errno);
        }
        unmount.mounted = true;
    }
    if (fault == GuestFault::SignedOutAfterReport) {
        // The publish is held long enough for the guest's token to go once its length is in.
        const std::string id = service.state().at("sessions").at(0).at("id");
        service.add_fault({{"path", "/api/capture-sessions/" + id + "/publish"}, {"delayMs", 4000}});
    }

    ASSERT_TRUE(guest.wait_for_err("encodage démarré", 120s)) << guest.err();
    if (fault == GuestFault::Killed) {
        std::this_thread::sleep_for(1s);
        guest.send_signal(SIGKILL);
    }
    ASSERT_TRUE(host.wait_for_line("enregistré : ", 120s).has_value()) << host.err();
    if (fault == GuestFault::SignedOutAfterReport) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (bool reported = false; !reported;) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << guest.err();
            const auto state = service.state();
            for (const auto& r : state.at("reports")) {
                if (r.at("userId") == players.bo.id && !r.at("durationSeconds").is_null()) reported = true;
            }
            if (!reported) std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(service.control_request("DELETE", "/tokens/" + players.bo.token).status, 204);
        // The host's own video is on the service; the guest's will never come.
        ASSERT_TRUE(host.wait_for_err("Vidéo envoyée sur Korvala", 120s)) << host.err();
    }
    host.send_signal(SIGTERM);

    ASSERT_EQ(host.wait(90s), 143) << host.out() << host.err();
    // Ended by the signal, not by the bounds that end a host without one.
    EXPECT_EQ(host.err().find("sans durée de"), std::string::npos) << host.err();
    const auto files = recorded(host.out_lines());
    ASSERT_EQ(files.size(), 1u) << host.out();
    // Playable to its end (a loaded machine may drop frames of it, which is not the point here).
    auto media = probe_media(files[0].first.string());
    EXPECT_EQ(media["streams.stream.0.codec_name"], "h264") << files[0].first;
    EXPECT_EQ(media["streams.stream.0.nb_read_frames"], std::to_string(files[0].second));
    EXPECT_EQ(lines_starting_with(host.out_lines(), "non envoyé"), std::vector<std::string>{}) << host.out();
    EXPECT_EQ(lines_starting_with(host.out_lines(), "PRISE Scrim #1 review=Some(").size(), 1u) << host.out();

    const auto state = service.state();
    bool host_uploaded = false;
    for (const auto& upload : state.at("completedUploads")) {
        if (upload.at("userId") != players.ana.id) continue;
        host_uploaded = true;
        EXPECT_EQ(upload.at("size").get<std::uintmax_t>(), fs::file_size(files[0].first));
    }
    EXPECT_TRUE(host_uploaded) << state.at("completedUploads").dump(2);
    EXPECT_EQ(state.at("sessions").at(0).at("status"), "closed");

    if (fault == GuestFault::SignedOutAfterReport) {
        // The guest's take did not reach the service: never told as a success.
        const auto guest_status = guest.wait(120s);
        EXPECT_TRUE(guest_status && *guest_status != 0) << guest.out() << guest.err();
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, SessionGuestFault,
                         ::testing::Values(GuestFaultCase{GuestFault::Killed, "GuestKilled"},
                                           GuestFaultCase{GuestFault::DiskFull, "GuestDiskFull"},
                                           GuestFaultCase{GuestFault::SignedOutAfterReport, "GuestSignedOutAfterReport"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
