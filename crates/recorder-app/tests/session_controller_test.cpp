// The session controller driven without threads: snapshots, engine states and engine events in,
// the commands it queued out.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "lumenta/session/session_controller.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/testing/log_lines.hpp"

namespace {

using namespace lumenta::session;
using namespace std::chrono_literals;
namespace api = recorder_cloud::api;
using recorder_cloud::clock::epoch_ms_now;
using recorder_cloud::worker::CloudCommand;
using recorder_cloud::worker::CloudEvent;
using recorder_core::channel::Receiver;
using recorder_engine::EngineCommand;
using recorder_engine::EngineEvent;
using recorder_engine::EngineState;

// Builds a service snapshot for the controller: the given status, optional start and stop times in
// epoch milliseconds, and one participant, user "usr_me" named "ana". That name reappears in the
// upload job the controller queues. The id defaults to "cs_1", the session id the expected
// ArmedStart values use.
api::CaptureSession snapshot(api::SessionStatus status, std::optional<double> start = std::nullopt,
                             std::optional<double> stop = std::nullopt, std::string id = "cs_1") {
    api::CaptureSession s;
    s.id = std::move(id);
    s.invite_code = "ABC123";
    s.status = status;
    s.host_user_id = "usr_host";
    s.start_at_ms = start;
    s.stop_at_ms = stop;
    // Read at each call, so two snapshots with the same start still differ in their service time.
    // ArmsOncePerStartAndAgainForANewStart relies on this to show a refreshed snapshot that must
    // not arm twice.
    s.server_now_ms = epoch_ms_now();
    s.participants.push_back(api::Participant{"ptc_1", "usr_me", "ana", true, true, true, {}, {}, {}});
    return s;
}

// Builds a take of `start` whose review id, this player's slot id, upload status and `mine` flag
// vary per case. The cases treat a take without a review id as not published, and one with `mine`
// false as having no slot of this player.
api::Take published(double start, std::optional<std::string> review, std::optional<std::string> pov,
                    api::TakeUploadStatus status = api::TakeUploadStatus::Pending, bool mine = true) {
    api::Take take;
    take.id = "take_1";
    take.review_id = std::move(review);
    take.title = "Scrim #1";
    take.start_at_ms = start;
    // Another user's pending upload comes first. The upload cases expect only "pov_me" ever to be
    // queued, so the controller has to pick this player's entry rather than the first one.
    take.uploads.push_back(api::TakeUpload{"usr_other", "bo", false, "pov_other", api::TakeUploadStatus::Pending});
    take.uploads.push_back(api::TakeUpload{"usr_me", "ana", mine, std::move(pov), status});
    return take;
}

// Records, in order, each toast text the controller pushes. PlaceMarker compares the texts with
// the expected "Marqueur N posé" sequence.
struct Toasts : ToastSink {
    void push_toast(std::string text) override { texts.push_back(std::move(text)); }
    std::vector<std::string> texts;
};

// A controller with its two command queues, read back by the test.
struct Rig {
    // Opens two unbounded channels. The senders go to the controller's free functions and the
    // receivers stay here, so the test reads back every command those functions queued without any
    // worker thread.
    Rig() {
        auto [etx, erx] = recorder_core::channel::unbounded<EngineCommand>();
        auto [ctx, crx] = recorder_core::channel::unbounded<CloudCommand>();
        engine_tx = std::move(etx);
        engine_rx = std::move(erx);
        cloud_tx = std::move(ctx);
        cloud_rx = std::move(crx);
    }

    // Returns session_tick's answer. The cases below expect nullopt when nothing is pending, 50 ms
    // while the engine is configuring or stopping, or the time left until a scheduled stop.
    std::optional<std::chrono::steady_clock::duration> tick(EngineState state) {
        return session_tick(c, state, engine_tx, cloud_tx);
    }
    void show(api::CaptureSession s) { replace_session(c, std::move(s)); }
    void event(const EngineEvent& e) { on_session_engine_event(c, e, cloud_tx); }
    void marker(WallClock at) { place_marker(c, at, cloud_tx, toasts); }

    // Drains the queue with try_recv until it reports empty. Each call consumes what it returns,
    // so a later call or count sees only commands queued since then.
    std::vector<EngineCommand> engine_commands() {
        std::vector<EngineCommand> out;
        for (auto r = engine_rx.try_recv(); r.ok(); r = engine_rx.try_recv()) out.push_back(std::move(*r));
        return out;
    }
    // Drains the cloud queue the same way, consuming what it returns.
    std::vector<CloudCommand> cloud_commands() {
        std::vector<CloudCommand> out;
        for (auto r = cloud_rx.try_recv(); r.ok(); r = cloud_rx.try_recv()) out.push_back(std::move(*r));
        return out;
    }
    // Drains the engine queue to count one command type. A second call right after sees none,
    // which lets a test check that a later tick queued nothing new, for example no second Stop.
    template <class C>
    std::size_t count_engine() {
        auto commands = engine_commands();
        return static_cast<std::size_t>(
            std::count_if(commands.begin(), commands.end(), [](const auto& c) { return c.template is<C>(); }));
    }

    // A take of `start` armed and started, the engine recording.
    WallClock start_take(double start, std::string id = "cs_1") {
        // Arms through the normal path: a Recording snapshot and an idle tick queue StartAt. The
        // engine's RecordingStarted then begins the take. Both queues are drained afterwards so
        // callers see only later commands. The returned wall time is the take's origin that
        // markers are placed against.
        show(snapshot(api::SessionStatus::Recording, start, std::nullopt, std::move(id)));
        tick(EngineState::Idle);
        const WallClock wall = std::chrono::system_clock::now();
        event(EngineEvent::RecordingStarted{"/v/take.mp4", std::chrono::steady_clock::now(), wall});
        engine_commands();
        cloud_commands();
        return wall;
    }

    // The controller's state is public and inspected directly throughout: armed_start,
    // take_closed, markers, local_files, uploads and the rest.
    SessionController c;
    EngineSender engine_tx;
    Receiver<EngineCommand> engine_rx;
    CloudSender cloud_tx;
    Receiver<CloudCommand> cloud_rx;
    Toasts toasts;
};

// A finish event with the given path and duration and fixed remaining fields. The duration becomes
// the reported length: 4 s + 250 ms is reported as 4.25.
EngineEvent::RecordingFinished finished(std::string path, std::chrono::nanoseconds duration) {
    return EngineEvent::RecordingFinished{std::move(path), "libx264", duration, 120, 1000, 1920, 1080, {}};
}

// Arming needs all of: an idle engine, a start time, and a Recording or Stopped status. Every
// other row of the table must queue nothing and leave armed_start empty.
TEST(SessionTick, ArmsOnlyAnIdleEngineDuringATake) {
    const struct {
        api::SessionStatus status;
        bool with_start;
        EngineState engine;
        bool arms;
    } cases[] = {
        {api::SessionStatus::Recording, true, EngineState::Idle, true},
        {api::SessionStatus::Stopped, true, EngineState::Idle, true},
        {api::SessionStatus::Recording, true, EngineState::Recording, false},
        {api::SessionStatus::Recording, true, EngineState::Configuring, false},
        {api::SessionStatus::Recording, true, EngineState::Stopping, false},
        {api::SessionStatus::Lobby, true, EngineState::Idle, false},
        {api::SessionStatus::Closed, true, EngineState::Idle, false},
        {api::SessionStatus::Recording, false, EngineState::Idle, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << api::printed_name(c.status) << " start=" << c.with_start
                                          << " engine=" << recorder_engine::state_name(c.engine));
        Rig rig;
        // Taken first, so that the bounds below hold however long the thread is held up.
        const auto before = std::chrono::steady_clock::now();
        // A start about 2 s ahead with a fractional part. The armed start keeps it truncated to
        // whole milliseconds, and the StartAt instant is checked on the steady clock within 100 ms
        // either side.
        const double start = epoch_ms_now() + 2000.4;
        rig.show(snapshot(c.status, c.with_start ? std::optional(start) : std::nullopt));
        rig.tick(c.engine);
        const auto commands = rig.engine_commands();
        if (!c.arms) {
            EXPECT_TRUE(commands.empty());
            EXPECT_FALSE(rig.c.armed_start.has_value());
            continue;
        }
        ASSERT_EQ(commands.size(), 1u);
        const auto* start_at = commands[0].get_if<EngineCommand::StartAt>();
        ASSERT_NE(start_at, nullptr);
        // The lower bound uses `before`, taken ahead of `start`, and the upper bound uses a time
        // taken after the tick. So the window holds even if this thread is paused between the
        // steps.
        EXPECT_GT(start_at->instant, before + 1900ms);
        EXPECT_LT(start_at->instant, std::chrono::steady_clock::now() + 2100ms);
        // ArmedStart pairs the session id with the start cast to an integer, for example now +
        // 2000.4 ms becomes its whole-millisecond part.
        EXPECT_EQ(rig.c.armed_start, (ArmedStart{"cs_1", static_cast<std::uint64_t>(start)}));
    }
}

TEST(SessionTick, ArmsOncePerStartAndAgainForANewStart) {
    const recorder_core::testing::LogLines logged;
    Rig rig;
    const double first = epoch_ms_now() + 2000;
    rig.show(snapshot(api::SessionStatus::Recording, first));
    // A busy engine is not armed, and nothing is queued for it. The idle ticks that follow arm
    // exactly once even though the snapshot was replaced in between.
    rig.tick(EngineState::Recording);  // still busy with something else
    EXPECT_EQ(rig.count_engine<EngineCommand::StartAt>(), 0u);
    rig.tick(EngineState::Idle);
    rig.show(snapshot(api::SessionStatus::Recording, first));  // refreshed: same start, new service time
    rig.tick(EngineState::Idle);
    EXPECT_EQ(rig.count_engine<EngineCommand::StartAt>(), 1u);

    // The latest arming log line must name the lumenta::session target. Its in_ms must start with
    // "19", because the clock has moved since `first` was computed 2000 ms ahead, for example
    // in_ms=1999.
    const auto lines = logged.lines();
    auto armed = std::find_if(lines.rbegin(), lines.rend(),
                              [](const auto& l) { return l.find("départ synchronisé programmé") != std::string::npos; });
    ASSERT_NE(armed, lines.rend());
    EXPECT_NE(armed->find("lumenta::session"), std::string::npos) << *armed;
    EXPECT_NE(armed->find("in_ms=19"), std::string::npos) << *armed;

    // The take runs and gets markers; then the next take of the same session arms again afresh.
    const WallClock wall = std::chrono::system_clock::now();
    rig.event(EngineEvent::RecordingStarted{"/v/1.mp4", std::chrono::steady_clock::now(), wall});
    rig.marker(wall + 10ms);
    EXPECT_EQ(rig.c.markers.size(), 1u);
    // A start already 50 ms in the past still arms, and the delay is logged as 0 rather than a
    // negative number.
    const double second = epoch_ms_now() - 50;  // already past: arming still happens, with in_ms 0
    rig.show(snapshot(api::SessionStatus::Recording, second));
    rig.tick(EngineState::Idle);
    EXPECT_EQ(rig.count_engine<EngineCommand::StartAt>(), 1u);
    EXPECT_EQ(rig.c.armed_start, (ArmedStart{"cs_1", static_cast<std::uint64_t>(second)}));
    // Arming a new start discards the previous take's markers, marker count and start time, so
    // that take's markers cannot leak into the next one.
    EXPECT_TRUE(rig.c.markers.empty());
    EXPECT_EQ(rig.c.marker_count, 0u);
    EXPECT_FALSE(rig.c.take_started_at.has_value());
    ASSERT_FALSE(logged.lines().empty());
    EXPECT_NE(logged.lines().back().find("in_ms=0"), std::string::npos);
}

TEST(SessionTick, StopsTheEngineAtTheServiceStopTimeOnce) {
    {
        Rig rig;
        const double start = epoch_ms_now() - 1000;
        rig.start_take(start);
        const auto before = std::chrono::steady_clock::now();
        rig.show(snapshot(api::SessionStatus::Stopped, start, epoch_ms_now() + 2000));
        // With the stop 2 s away and the engine recording, the tick returns the wait instead of
        // stopping. The wait must exceed 2000 ms minus the time spent since `before`, minus 1 ms
        // of slack.
        const auto wait = rig.tick(EngineState::Recording);
        const auto spent = std::chrono::steady_clock::now() - before;
        ASSERT_TRUE(wait.has_value());
        // The time to the stop, less what this thread spent meanwhile (long on a loaded machine).
        EXPECT_GT(*wait, 2000ms - spent - 1ms);
        EXPECT_LE(*wait, 2000ms);
        EXPECT_EQ(rig.count_engine<EngineCommand::Stop>(), 0u);
    }
    Rig rig;
    const double start = epoch_ms_now() - 1000;
    rig.start_take(start);
    // A stop 30 ms ahead. After sleeping 40 ms it is due: exactly one Stop is queued, the take is
    // marked closed and the tick asks for no further wake-up.
    rig.show(snapshot(api::SessionStatus::Stopped, start, epoch_ms_now() + 30));
    rig.tick(EngineState::Recording);  // not due yet, unless this thread was held up 30 ms
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(rig.tick(EngineState::Recording), std::nullopt);
    EXPECT_EQ(rig.count_engine<EngineCommand::Stop>(), 1u);
    EXPECT_TRUE(rig.c.take_closed);
    // The engine has not reported Stopping yet: the take is not stopped twice.
    rig.show(snapshot(api::SessionStatus::Stopped, start, epoch_ms_now() - 10));
    EXPECT_EQ(rig.tick(EngineState::Recording), std::nullopt);
    EXPECT_EQ(rig.count_engine<EngineCommand::Stop>(), 0u);
}

// For each of Lobby and Closed: a recording engine is stopped on the first tick, while an engine
// already stopping gets no Stop at all.
TEST(SessionTick, LobbyOrCloseDuringATakeStopsAtOnce) {
    for (const auto status : {api::SessionStatus::Lobby, api::SessionStatus::Closed}) {
        SCOPED_TRACE(api::printed_name(status));
        {
            Rig rig;
            rig.start_take(epoch_ms_now() + 500);
            rig.show(snapshot(status));
            EXPECT_EQ(rig.tick(EngineState::Recording), std::nullopt);
            EXPECT_EQ(rig.count_engine<EngineCommand::Stop>(), 1u);
        }
        // The engine is already stopping: look again in 50 ms until it is idle.
        Rig rig;
        rig.start_take(epoch_ms_now() + 500);
        rig.show(snapshot(status));
        // While the engine is stopping or configuring, the tick asks to be called again in 50 ms
        // and leaves the take open. Only an idle engine closes it.
        EXPECT_EQ(rig.tick(EngineState::Stopping), std::optional(std::chrono::steady_clock::duration(50ms)));
        EXPECT_EQ(rig.tick(EngineState::Configuring), std::optional(std::chrono::steady_clock::duration(50ms)));
        EXPECT_FALSE(rig.c.take_closed);
        EXPECT_EQ(rig.tick(EngineState::Idle), std::nullopt);
        EXPECT_TRUE(rig.c.take_closed);
        EXPECT_EQ(rig.count_engine<EngineCommand::Stop>(), 0u);
    }
}

// The stop falls due before the engine reported RecordingStarted. The idle engine may still be
// waiting for its armed start, so the tick retries every 50 ms instead of closing.
TEST(SessionTick, ADueStopWaitsForAnEngineThatHasNotStartedUntilTheLobbyCancelsTheStart) {
    Rig rig;
    const double start = epoch_ms_now() - 1000;
    rig.show(snapshot(api::SessionStatus::Recording, start));
    rig.tick(EngineState::Idle);
    rig.engine_commands();
    // Stopped after the start instant, before the engine said it started (a slow start).
    rig.show(snapshot(api::SessionStatus::Stopped, start, epoch_ms_now() - 1));
    const std::optional<std::chrono::steady_clock::duration> retry(50ms);
    EXPECT_EQ(rig.tick(EngineState::Idle), retry);
    EXPECT_EQ(rig.tick(EngineState::Idle), retry);
    EXPECT_FALSE(rig.c.take_closed);
    // Back in the lobby: the start the engine still waits for is cancelled, once.
    rig.show(snapshot(api::SessionStatus::Lobby));
    // Going back to the lobby cancels the waiting start with one Stop, closes the take and clears
    // stop_at. A further tick queues nothing.
    EXPECT_EQ(rig.tick(EngineState::Idle), std::nullopt);
    EXPECT_TRUE(rig.c.take_closed);
    EXPECT_FALSE(rig.c.stop_at.has_value());
    EXPECT_EQ(rig.count_engine<EngineCommand::Stop>(), 1u);
    EXPECT_EQ(rig.tick(EngineState::Idle), std::nullopt);
    EXPECT_TRUE(rig.engine_commands().empty());
}

// The service no longer has the take armed here, before the engine started it: the armed start is
// cancelled once (the engine reads Stop while it waits), and a start that beat the cancellation
// reports no origin.
TEST(SessionTick, AnArmedStartTheServiceNoLongerHasIsCancelled) {
    // The start is 5 s ahead, so the engine is still waiting on it when the service changes under
    // it.
    const double start = epoch_ms_now() + 5000;
    const struct {
        const char* what;
        api::CaptureSession then;
        bool arms_again;  // the service's other take is armed after the cancel
    } cases[] = {
        {"lobby", snapshot(api::SessionStatus::Lobby), false},
        {"closed", snapshot(api::SessionStatus::Closed), false},
        {"stopped before its start", snapshot(api::SessionStatus::Stopped, start, start - 3000), false},
        {"another take", snapshot(api::SessionStatus::Recording, start + 8000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.show(snapshot(api::SessionStatus::Recording, start));
        rig.tick(EngineState::Idle);
        ASSERT_EQ(rig.count_engine<EngineCommand::StartAt>(), 1u);
        rig.show(c.then);
        // Two ticks, so the table checks that the cancel Stop is queued once, not on every tick.
        rig.tick(EngineState::Idle);
        rig.tick(EngineState::Idle);
        const auto commands = rig.engine_commands();
        ASSERT_FALSE(commands.empty());
        // The Stop must be queued before any StartAt. Only the "another take" case may re-arm, and
        // only for the new start.
        EXPECT_TRUE(commands[0].is<EngineCommand::Stop>());
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const auto& e) { return e.template is<EngineCommand::Stop>(); }), 1);
        if (c.arms_again) {
            ASSERT_EQ(commands.size(), 2u);
            EXPECT_TRUE(commands[1].is<EngineCommand::StartAt>());
            EXPECT_EQ(rig.c.armed_start, (ArmedStart{"cs_1", static_cast<std::uint64_t>(start + 8000)}));
            continue;
        }
        EXPECT_EQ(commands.size(), 1u);
        EXPECT_TRUE(rig.c.take_closed);
        rig.cloud_commands();
        // A start that beat the cancellation arrives after the take was closed. It must produce no
        // Report, so the service hears no origin for it.
        rig.event(EngineEvent::RecordingStarted{"/v/late.mp4", std::chrono::steady_clock::now(),
                                                std::chrono::system_clock::now()});
        EXPECT_TRUE(rig.cloud_commands().empty());
    }
}

// A take that records while the service moved on to another one stops at once: STOP belongs to
// the take the service shows.
TEST(SessionTick, ARecordingTakeStopsWhenTheServiceRecordsAnotherTake) {
    Rig rig;
    const double start = epoch_ms_now() - 1000;
    rig.start_take(start);
    // The service now shows a start 4 s after the one being recorded. The tick stops the engine at
    // once and closes the take.
    rig.show(snapshot(api::SessionStatus::Recording, start + 4000));
    EXPECT_EQ(rig.tick(EngineState::Recording), std::nullopt);
    EXPECT_EQ(rig.count_engine<EngineCommand::Stop>(), 1u);
    EXPECT_TRUE(rig.c.take_closed);
    // Once idle, the service's take is armed.
    rig.tick(EngineState::Stopping);
    rig.tick(EngineState::Idle);
    EXPECT_EQ(rig.c.armed_start, (ArmedStart{"cs_1", static_cast<std::uint64_t>(start + 4000)}));
}

// The session ends under a take (left, closed and gone in one batch, removed): the engine still
// stops, or its armed start is cancelled; a take that already ended is left alone.
TEST(SessionTick, ATakeWhoseSessionEndsIsStopped) {
    // For each row, `stops` is how many Stop commands two ticks may queue after the session
    // disappears.
    const struct {
        const char* what;
        bool started;
        EngineState engine;
        std::size_t stops;
    } cases[] = {
        {"armed, waiting", false, EngineState::Idle, 1},
        {"recording", true, EngineState::Recording, 1},
        {"already stopping", true, EngineState::Stopping, 0},
        {"already ended", true, EngineState::Idle, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // Started rows begin 1 s ago through start_take. The armed row has a start 5 s ahead that
        // the engine is still waiting for.
        const double start = epoch_ms_now() + (c.started ? -1000 : 5000);
        if (c.started) {
            rig.start_take(start);
        } else {
            rig.show(snapshot(api::SessionStatus::Recording, start));
            rig.tick(EngineState::Idle);
            rig.engine_commands();
        }
        // A Closed snapshot immediately followed by removing the session, with no tick between
        // them, as when both arrive in one batch.
        rig.show(snapshot(api::SessionStatus::Closed, start));
        replace_session(rig.c, std::nullopt);
        // Two ticks, each returning nullopt, so a second tick cannot queue a second Stop.
        EXPECT_EQ(rig.tick(c.engine), std::nullopt);
        EXPECT_EQ(rig.tick(c.engine), std::nullopt);
        EXPECT_EQ(rig.count_engine<EngineCommand::Stop>(), c.stops);
    }
    // An engine still configuring is looked at again.
    Rig rig;
    rig.start_take(epoch_ms_now() - 1000);
    replace_session(rig.c, std::nullopt);
    // With the session gone, an engine still configuring is retried after 50 ms. When it reports
    // Recording, one Stop is queued.
    EXPECT_EQ(rig.tick(EngineState::Configuring), std::optional(std::chrono::steady_clock::duration(50ms)));
    EXPECT_EQ(rig.tick(EngineState::Recording), std::nullopt);
    EXPECT_EQ(rig.count_engine<EngineCommand::Stop>(), 1u);
}

// The own take counts as finished when no take was ever armed, or once the take is closed and the
// engine is idle. It does not count while the start is armed, or while the closed take's engine is
// still recording or stopping.
TEST(OwnTakeFinished, OnlyWhenNothingOfThisMachinesTakeRunsOrWaits) {
    Rig rig;
    EXPECT_TRUE(own_take_finished(rig.c, EngineState::Idle));  // no take ever
    const double start = epoch_ms_now() + 5000;
    rig.show(snapshot(api::SessionStatus::Recording, start));
    rig.tick(EngineState::Idle);
    EXPECT_FALSE(own_take_finished(rig.c, EngineState::Idle));  // armed
    rig.event(EngineEvent::RecordingStarted{"/v/t.mp4", std::chrono::steady_clock::now(),
                                            std::chrono::system_clock::now()});
    rig.show(snapshot(api::SessionStatus::Stopped, start, epoch_ms_now() - 1));
    rig.tick(EngineState::Recording);
    EXPECT_TRUE(rig.c.take_closed);
    EXPECT_FALSE(own_take_finished(rig.c, EngineState::Recording));
    EXPECT_FALSE(own_take_finished(rig.c, EngineState::Stopping));
    EXPECT_TRUE(own_take_finished(rig.c, EngineState::Idle));
}

// The shared rules of a take armed before a stop signal: it counts as armed until it starts, and
// once the engine records it stops at once, but only after a signal.
TEST(SignalStop, ATakeArmedBeforeTheSignalStopsOnceItRecords) {
    Rig rig;
    rig.show(snapshot(api::SessionStatus::Recording, epoch_ms_now() + 5000));
    // Before any tick nothing is armed. After the idle tick queues StartAt, start_armed is true
    // only while the engine reports Idle; Configuring yields false.
    EXPECT_FALSE(start_armed(rig.c, EngineState::Idle));
    rig.tick(EngineState::Idle);
    rig.engine_commands();
    EXPECT_TRUE(start_armed(rig.c, EngineState::Idle));
    EXPECT_FALSE(start_armed(rig.c, EngineState::Configuring));

    // Without stopped_by_signal, a recording engine is not stopped by this path.
    EXPECT_FALSE(stop_take_started_after_signal(rig.c, EngineState::Recording, rig.engine_tx)) << "no signal";
    rig.c.stopped_by_signal = true;
    // With the signal flag set and the engine idle and waiting, stop_own_take queues nothing and
    // the start remains armed.
    stop_own_take(rig.c, EngineState::Idle, rig.engine_tx);
    EXPECT_EQ(rig.count_engine<EngineCommand::Stop>(), 0u) << "the engine still waits: nothing to stop yet";
    EXPECT_TRUE(start_armed(rig.c, EngineState::Idle)) << "a stop of the take does not make it start";
    EXPECT_FALSE(stop_take_started_after_signal(rig.c, EngineState::Configuring, rig.engine_tx));
    // After the signal, the first state reporting Recording gets one Stop and a true result.
    // Configuring still returns false.
    EXPECT_TRUE(stop_take_started_after_signal(rig.c, EngineState::Recording, rig.engine_tx));
    EXPECT_EQ(rig.count_engine<EngineCommand::Stop>(), 1u);
    rig.event(EngineEvent::RecordingStarted{"/v/t.mp4", std::chrono::steady_clock::now(),
                                            std::chrono::system_clock::now()});
    // RecordingStarted consumes the armed start, so an idle engine no longer counts as armed.
    EXPECT_FALSE(start_armed(rig.c, EngineState::Idle)) << "started";
}

TEST(SessionTick, ATakeThatAlreadyEndedNeedsNoStop) {
    Rig rig;
    const double start = epoch_ms_now() - 3000;
    rig.start_take(start);
    // The stop time has passed and the engine is already idle, so the take is closed without
    // queuing a Stop.
    rig.show(snapshot(api::SessionStatus::Stopped, start, epoch_ms_now() - 5));
    EXPECT_EQ(rig.tick(EngineState::Idle), std::nullopt);
    EXPECT_TRUE(rig.c.take_closed);
    EXPECT_TRUE(rig.engine_commands().empty());
}

TEST(SessionEngineEvents, ReportTheTakesStartAndLengthAndKeepItsFile) {
    Rig rig;
    // Outside any armed start nothing is reported or kept.
    rig.show(snapshot(api::SessionStatus::Lobby));
    rig.event(EngineEvent::RecordingStarted{"/v/solo.mp4", std::chrono::steady_clock::now(),
                                            std::chrono::system_clock::now()});
    rig.event(finished("/v/solo.mp4", 3s));
    EXPECT_TRUE(rig.cloud_commands().empty());
    EXPECT_TRUE(rig.c.local_files.empty());
    EXPECT_FALSE(rig.c.take_started_at.has_value());

    // The fractional start is truncated for the local_files key, so the later lookup uses the cast
    // value.
    const double start = epoch_ms_now() + 100.9;
    rig.show(snapshot(api::SessionStatus::Recording, start));
    rig.tick(EngineState::Idle);
    const WallClock wall = std::chrono::system_clock::now();
    rig.event(EngineEvent::RecordingStarted{"/v/take.mp4", std::chrono::steady_clock::now(), wall});
    rig.event(finished("/v/take.mp4", 4s + 250ms));
    const auto commands = rig.cloud_commands();
    // Two reports in order. The first carries the wall-clock origin and no duration. The second
    // carries the same origin and the finished length, 4 s + 250 ms giving 4.25.
    ASSERT_EQ(commands.size(), 2u);
    const auto* origin = commands[0].get_if<CloudCommand::Report>();
    const auto* length = commands[1].get_if<CloudCommand::Report>();
    ASSERT_TRUE(origin != nullptr && length != nullptr);
    EXPECT_EQ(origin->origin, wall);
    EXPECT_EQ(origin->duration_seconds, std::nullopt);
    EXPECT_EQ(length->origin, wall);
    EXPECT_EQ(length->duration_seconds, std::optional(4.25));
    EXPECT_EQ(rig.c.local_files.at(static_cast<std::uint64_t>(start)), "/v/take.mp4");

    // A file that ends after the session moved on is kept, but its length is not reported.
    rig.show(snapshot(api::SessionStatus::Lobby));
    // The same session id is kept and the armed start with it. So the late file replaces the entry
    // under the same start key, but no length is reported.
    rig.event(finished("/v/late.mp4", 1s));
    EXPECT_TRUE(rig.cloud_commands().empty());
    EXPECT_EQ(rig.c.local_files.at(static_cast<std::uint64_t>(start)), "/v/late.mp4");
}

// The engine fails during the take, or before it began: the service hears what this machine has
// at once (the length encoded so far, or none), and the partial file is kept for the upload.
TEST(SessionEngineEvents, AFailedTakeReportsWhatItHasAndKeepsItsPartialFile) {
    {
        Rig rig;
        const double start = epoch_ms_now() + 50.0;
        const WallClock wall = rig.start_take(start);
        // The last progress event, 3 s encoded, is the length reported when the error ends the
        // take. The start event's path is kept as its file.
        rig.event(EngineEvent::Progress{90, 3s});
        rig.event(EngineEvent::Error{"enregistrement interrompu : No space left on device"});
        const auto commands = rig.cloud_commands();
        ASSERT_EQ(commands.size(), 1u);
        const auto* report = commands[0].get_if<CloudCommand::Report>();
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->origin, wall);
        EXPECT_EQ(report->duration_seconds, std::optional(3.0));
        EXPECT_EQ(rig.c.local_files.at(static_cast<std::uint64_t>(start)), "/v/take.mp4");
        // A later trouble of the engine is not the take's.
        rig.event(EngineEvent::Error{"capture perdue"});
        EXPECT_TRUE(rig.cloud_commands().empty());
    }
    {
        Rig rig;
        const double start = epoch_ms_now() + 50.0;
        rig.show(snapshot(api::SessionStatus::Recording, start));
        rig.tick(EngineState::Idle);
        // An error before RecordingStarted reports a length of 0 and keeps no file, since the
        // engine never named one.
        rig.event(EngineEvent::Error{"impossible de créer le fichier"});
        const auto commands = rig.cloud_commands();
        ASSERT_EQ(commands.size(), 1u);
        const auto* report = commands[0].get_if<CloudCommand::Report>();
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->duration_seconds, std::optional(0.0));
        EXPECT_TRUE(rig.c.local_files.empty());
    }
}

// Presses are in milliseconds from the take's start. A press is laid when it is at least 400 ms
// from the last laid marker: 399 is dropped and 400 kept. Presses before the start are ignored. A
// press 800 ms earlier than the last one is laid too.
TEST(PlaceMarker, LaysMarkersInATakeAtLeast400msApart) {
    const struct {
        const char* name;
        std::vector<int> presses_ms;  // from the take's start
        std::vector<int> laid_ms;
    } cases[] = {
        {"399 ms apart: one", {0, 399}, {0}},
        {"400 ms apart: two", {0, 400}, {0, 400}},
        {"before the take started", {-1}, {}},
        {"earlier than the last one passes", {900, 100}, {900, 100}},
        {"three in a row", {0, 450, 1000, 1200}, {0, 450, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const WallClock started = rig.start_take(epoch_ms_now());
        // Each laid marker is stored as an offset from the take's start and toasted with its
        // number. Its AddMarker carries the absolute wall time, started + offset.
        for (int ms : c.presses_ms) rig.marker(started + std::chrono::milliseconds(ms));
        std::vector<WallClock::duration> want;
        std::vector<std::string> toasts;
        for (int ms : c.laid_ms) {
            want.push_back(std::chrono::milliseconds(ms));
            toasts.push_back("Marqueur " + std::to_string(want.size()) + " posé");
        }
        EXPECT_EQ(rig.c.markers, want);
        EXPECT_EQ(rig.toasts.texts, toasts);
        EXPECT_EQ(rig.c.marker_count, want.size());
        const auto commands = rig.cloud_commands();
        ASSERT_EQ(commands.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(commands[i].get_if<CloudCommand::AddMarker>()->at, started + want[i]);
        }
    }
}

TEST(PlaceMarker, NoMarkerOutsideARunningTakeAndTheCountRestartsWithTheNextTake) {
    Rig rig;
    // With no take running, a press lays nothing and toasts nothing.
    rig.marker(std::chrono::system_clock::now());  // no take at all
    const double start = epoch_ms_now() - 100;
    const WallClock started = rig.start_take(start);
    rig.marker(started + 1s);
    rig.marker(started + 2s);
    // Stopped by the host: the take no longer records markers.
    rig.show(snapshot(api::SessionStatus::Stopped, start, epoch_ms_now() + 60'000));
    rig.marker(started + 3s);
    // Stopped here: closed.
    rig.show(snapshot(api::SessionStatus::Recording, start));
    rig.c.take_closed = true;
    rig.marker(started + 4s);
    EXPECT_EQ(rig.toasts.texts, (std::vector<std::string>{"Marqueur 1 posé", "Marqueur 2 posé"}));

    // A new take restarts the numbering, so its first marker is toasted as number 1.
    const WallClock next = rig.start_take(epoch_ms_now() + 10);
    rig.marker(next + 1s);
    EXPECT_EQ(rig.toasts.texts.back(), "Marqueur 1 posé");
}

TEST(SessionUploads, QueuesThePlayersOwnFileOfEachPublishedTakeOnce) {
    // The fractional part checks that the take's start and the local file key both use the
    // truncated value, here 1'700'000'000'123.
    const double start = 1'700'000'000'123.7;
    const struct {
        const char* name;
        api::Take take;
        bool with_file;
        bool queued;
    } cases[] = {
        {"published, pending, file here", published(start, "rev_1", "pov_me"), true, true},
        {"not published yet", published(start, std::nullopt, "pov_me"), true, false},
        {"no slot id", published(start, "rev_1", std::nullopt), true, false},
        {"already uploading", published(start, "rev_1", "pov_me", api::TakeUploadStatus::Uploading), true, false},
        {"no local file", published(start, "rev_1", "pov_me"), false, false},
        {"no slot of mine", published(start, "rev_1", "pov_me", api::TakeUploadStatus::Pending, false), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto s = snapshot(api::SessionStatus::Lobby);
        s.takes.push_back(c.take);
        rig.show(s);
        // Keyed like local_files elsewhere: by the start cast to whole milliseconds.
        if (c.with_file) rig.c.local_files[static_cast<std::uint64_t>(start)] = "/v/take1.mp4";
        // Two ticks, so that rows which do queue still queue only once.
        rig.tick(EngineState::Idle);
        rig.tick(EngineState::Idle);
        const auto commands = rig.cloud_commands();
        if (!c.queued) {
            EXPECT_TRUE(commands.empty());
            EXPECT_TRUE(rig.c.uploads.empty());
            continue;
        }
        ASSERT_EQ(commands.size(), 1u);
        const auto* upload = commands[0].get_if<CloudCommand::Upload>();
        ASSERT_NE(upload, nullptr);
        EXPECT_EQ(upload->job, (recorder_cloud::worker::UploadJob{"rev_1", "pov_me", "/v/take1.mp4", "ana"}));
        // The slot id is recorded as queued, and its uploads entry is nullopt, which means queued
        // but not started.
        EXPECT_TRUE(rig.c.queued_uploads.contains("pov_me"));
        EXPECT_EQ(rig.c.uploads.at("pov_me"), std::nullopt);
    }
}

TEST(SessionUploads, AFailedUploadIsNotQueuedAgainInTheSameSession) {
    Rig rig;
    const double start = 1'700'000'000'000;
    auto s = snapshot(api::SessionStatus::Lobby);
    s.takes.push_back(published(start, "rev_1", "pov_me"));
    rig.show(s);
    rig.c.local_files[static_cast<std::uint64_t>(start)] = "/v/take1.mp4";
    // A progress entry already present is kept when the upload is queued, rather than being reset
    // to nullopt.
    rig.c.uploads["pov_me"] = UploadProgress{5, 10};  // an entry already there keeps its progress
    rig.tick(EngineState::Idle);
    EXPECT_EQ(rig.cloud_commands().size(), 1u);
    EXPECT_EQ(rig.c.uploads.at("pov_me"), std::optional(UploadProgress{5, 10}));
    // The failure text names the local file left unsent, and that file is added to unsent_files.
    EXPECT_EQ(apply_cloud_event(rig.c, CloudEvent::UploadFailed{"pov_me", "upload : coupé"}),
              std::optional<std::string>("Échec de l'envoi de la vidéo : upload : coupé · non envoyé : /v/take1.mp4"));
    EXPECT_EQ(rig.c.unsent_files, std::set<std::filesystem::path>{"/v/take1.mp4"});
    // Showing the same published take again does not re-queue the failed slot, and the failure
    // count stays at 1.
    rig.show(s);
    rig.tick(EngineState::Idle);
    EXPECT_TRUE(rig.cloud_commands().empty());
    EXPECT_EQ(rig.c.failed_uploads, 1u);
}

TEST(UploadStatus, SummarisesWhatThisPlayerStillHasToSend) {
    const double start = 1'700'000'000'000;
    const auto with_take = [&](api::Take take) {
        auto s = snapshot(api::SessionStatus::Lobby);
        s.takes.push_back(std::move(take));
        return s;
    };
    // Sending sums the done and total counts over the uploads that have progress and counts them.
    // For example {1,2} and {10,100} give 11, 102 and 2. An entry still nullopt adds nothing to
    // Sending, and when it is alone the result is Preparing.
    const struct {
        const char* name;
        std::map<std::string, std::optional<UploadProgress>> uploads;
        std::optional<api::CaptureSession> session;
        bool file_here;
        bool armed_on_take;
        std::optional<UploadStatus> want;
    } cases[] = {
        {"one waiting, one sending", {{"a", std::nullopt}, {"b", UploadProgress{10, 100}}}, std::nullopt, false, false,
         UploadStatus{UploadStatus::Sending{10, 100, 1}}},
        {"two sending", {{"a", UploadProgress{1, 2}}, {"b", UploadProgress{10, 100}}}, std::nullopt, false, false,
         UploadStatus{UploadStatus::Sending{11, 102, 2}}},
        {"queued, not started", {{"a", std::nullopt}}, std::nullopt, false, false,
         UploadStatus{UploadStatus::Preparing{}}},
        {"nothing, no session", {}, std::nullopt, false, false, std::nullopt},
        {"published take with its file here", {}, with_take(published(start, "rev_1", "pov_me")), true, false,
         UploadStatus{UploadStatus::Preparing{}}},
        {"published take still being finished", {}, with_take(published(start, "rev_1", "pov_me")), false, true,
         UploadStatus{UploadStatus::Finalising{}}},
        {"slot without id still counts", {}, with_take(published(start, "rev_1", std::nullopt)), false, true,
         UploadStatus{UploadStatus::Finalising{}}},
        {"published take of another start, no file", {}, with_take(published(start, "rev_1", "pov_me")), false, false,
         std::nullopt},
        {"already uploaded", {}, with_take(published(start, "rev_1", "pov_me", api::TakeUploadStatus::Uploaded)), true,
         true, std::nullopt},
        {"not published", {}, with_take(published(start, std::nullopt, "pov_me")), true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionController controller;
        controller.uploads = c.uploads;
        controller.session = c.session;
        if (c.file_here) controller.local_files[static_cast<std::uint64_t>(start)] = "/v/take.mp4";
        // 42 is simply a start that differs from `start`, for the rows where the armed start must
        // not match the published take.
        controller.armed_start = ArmedStart{"cs_1", c.armed_on_take ? static_cast<std::uint64_t>(start) : 42u};
        EXPECT_EQ(upload_status(controller), c.want);
    }
}

TEST(ReplaceSession, AnotherSessionForgetsTheTakeButNotTheUploads) {
    Rig rig;
    const double start = epoch_ms_now() - 100;
    const WallClock started = rig.start_take(start);
    rig.marker(started + 1s);
    rig.c.local_files[7] = "/v/old.mp4";
    rig.c.queued_uploads.insert("pov_old");
    rig.c.uploads["pov_old"] = UploadProgress{1, 2};
    rig.c.failed_uploads = 3;

    // The same session refreshed: only the snapshot changes.
    auto same = snapshot(api::SessionStatus::Stopped, start, epoch_ms_now() + 1000);
    // A snapshot of the same session id only replaces the snapshot. The armed start, marker count
    // and local files survive.
    rig.show(same);
    EXPECT_EQ(rig.c.session, same);
    EXPECT_TRUE(rig.c.armed_start.has_value());
    EXPECT_EQ(rig.c.marker_count, 1u);
    EXPECT_EQ(rig.c.local_files.size(), 1u);

    // Both a different session id and no session at all must reset every piece of take state,
    // local_files and queued_uploads. They must keep the upload progress entries and the failure
    // count.
    for (auto next : {std::optional(snapshot(api::SessionStatus::Lobby, {}, {}, "cs_2")),
                      std::optional<api::CaptureSession>()}) {
        // Re-shown and re-filled on each pass, so the second pass starts from the same state as
        // the first.
        rig.show(snapshot(api::SessionStatus::Recording, start));
        rig.c.local_files[7] = "/v/old.mp4";
        rig.c.queued_uploads.insert("pov_old");
        replace_session(rig.c, next);
        EXPECT_EQ(rig.c.session, next);
        EXPECT_FALSE(rig.c.armed_start.has_value());
        EXPECT_FALSE(rig.c.take_started_at.has_value());
        EXPECT_FALSE(rig.c.stop_at.has_value());
        EXPECT_FALSE(rig.c.last_marker_at.has_value());
        EXPECT_FALSE(rig.c.take_closed);
        EXPECT_EQ(rig.c.marker_count, 0u);
        EXPECT_TRUE(rig.c.markers.empty());
        EXPECT_TRUE(rig.c.local_files.empty());
        EXPECT_TRUE(rig.c.queued_uploads.empty());
        EXPECT_EQ(rig.c.uploads.size(), 1u);
        EXPECT_EQ(rig.c.failed_uploads, 3u);
    }
}

TEST(ReplaceSession, ATakePublishedAfterLeavingIsNotUploaded) {
    Rig rig;
    const double start = epoch_ms_now() - 100;
    rig.start_take(start);
    rig.event(finished("/v/take.mp4", 2s));
    ASSERT_EQ(rig.c.local_files.size(), 1u);
    rig.cloud_commands();
    // Leaving drops the local files. The same take, published when the session returns, then has
    // no file here and nothing is queued.
    replace_session(rig.c, std::nullopt);  // left
    auto back = snapshot(api::SessionStatus::Lobby);
    back.takes.push_back(published(start, "rev_1", "pov_me"));
    rig.show(back);
    rig.tick(EngineState::Idle);
    EXPECT_TRUE(rig.cloud_commands().empty());
}

// A file recorded here for a session take is told as not sent when the session ends before its
// upload could start: at the end when it was already finished, at its finish when the session
// ended during the take. A take the host discarded, or whose upload was handed to the worker,
// is not.
TEST(UnsentFiles, ASessionEndingBeforeTheUploadLeavesTheFileNotSent) {
    const double start = epoch_ms_now() - 100;
    using Text = std::optional<std::string>;
    enum class Before { Stopped, Published, Discarded, MidTake };
    const struct {
        const char* name;
        Before before;
        Text toast_at_end;
        bool unsent;
    } cases[] = {
        {"stopped, not published", Before::Stopped, Text("Vidéo non envoyée : /v/take.mp4"), true},
        {"published, upload queued", Before::Published, Text(), false},
        {"discarded by the host", Before::Discarded, Text(), false},
        {"session ended mid-take", Before::MidTake, Text(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.start_take(start);
        if (c.before != Before::MidTake) {
            rig.event(finished("/v/take.mp4", 2s));
            // The take stops 2 s after its start. The Published row adds this player's published
            // take, and the Discarded row replaces the snapshot with a lobby that lists no take.
            auto after = snapshot(api::SessionStatus::Stopped, start, start + 2000);
            if (c.before == Before::Published) after.takes.push_back(published(start, "rev_1", "pov_me"));
            if (c.before == Before::Discarded) after = snapshot(api::SessionStatus::Lobby);
            rig.show(after);
            rig.tick(EngineState::Idle);
        }
        // The session's end returns a toast only when a finished file was neither queued for
        // upload nor discarded. A take still running at the end gives no toast yet.
        EXPECT_EQ(apply_cloud_event(rig.c, CloudEvent::Session{std::nullopt}), c.toast_at_end);
        if (c.before == Before::MidTake) {
            EXPECT_TRUE(rig.c.unsent_files.empty());
            // The mid-take file becomes unsent only when its finish arrives after the session
            // ended.
            rig.event(finished("/v/take.mp4", 2s));
        }
        EXPECT_EQ(rig.c.unsent_files.contains("/v/take.mp4"), c.unsent);
    }
}

TEST(ApplyCloudEvent, UpdatesTheControllerAndGivesTheToastText) {
    SessionController c;
    using Text = std::optional<std::string>;
    // Each event updates its field and returns the toast text, or nothing for the events that are
    // silent.
    EXPECT_EQ(apply_cloud_event(c, CloudEvent::LoginStarted{}), Text());
    EXPECT_TRUE(c.login_pending);
    EXPECT_EQ(apply_cloud_event(c, CloudEvent::SignedIn{{"usr_1", "ana"}}), Text("Connecté à Korvala : ana"));
    EXPECT_FALSE(c.login_pending);
    EXPECT_EQ(c.user, (api::UserInfo{"usr_1", "ana"}));
    EXPECT_EQ(apply_cloud_event(c, CloudEvent::ClockSynced{{1234.5}}), Text());
    EXPECT_EQ(c.clock.offset_ms, 1234.5);

    EXPECT_EQ(apply_cloud_event(c, CloudEvent::UploadStarted{"pov_a"}), Text());
    // UploadStarted records progress 0 of 0. Progress events replace it, and UploadDone removes
    // the entry and returns the sent text.
    EXPECT_EQ(c.uploads.at("pov_a"), std::optional(UploadProgress{0, 0}));
    EXPECT_EQ(apply_cloud_event(c, CloudEvent::UploadProgress{"pov_a", 10, 40}), Text());
    EXPECT_EQ(c.uploads.at("pov_a"), std::optional(UploadProgress{10, 40}));
    EXPECT_EQ(apply_cloud_event(c, CloudEvent::UploadDone{"pov_a", "http://web/reviews/rev"}),
              Text("Vidéo envoyée sur Korvala"));
    EXPECT_TRUE(c.uploads.empty());
    // A failure of an upload that was never listed still counts.
    EXPECT_EQ(apply_cloud_event(c, CloudEvent::UploadFailed{"pov_x", "upload : refusé"}),
              Text("Échec de l'envoi de la vidéo : upload : refusé"));
    EXPECT_EQ(c.failed_uploads, 1u);
    EXPECT_EQ(apply_cloud_event(c, CloudEvent::Error{"l'hôte a fermé la session"}),
              Text("l'hôte a fermé la session"));

    // Game results belong to the window's publish form: nothing here, no text.
    EXPECT_EQ(apply_cloud_event(c, CloudEvent::GameResults{"cou", {}}), Text());

    EXPECT_EQ(apply_cloud_event(c, CloudEvent::Session{snapshot(api::SessionStatus::Lobby)}), Text());
    EXPECT_TRUE(c.session.has_value());
    EXPECT_EQ(apply_cloud_event(c, CloudEvent::BugReportSent{7}), Text());
    EXPECT_EQ(apply_cloud_event(c, CloudEvent::SignedOut{}), Text());
    EXPECT_FALSE(c.user.has_value());
    EXPECT_EQ(apply_cloud_event(c, CloudEvent::Session{std::nullopt}), Text());
    EXPECT_FALSE(c.session.has_value());
}

// stop_sending follows StopSending events. It survives a refreshed snapshot of the same session,
// and removing the session clears it.
TEST(ApplyCloudEvent, StopOnItsWayLastsUntilTheWorkerSaysOrTheSessionChanges) {
    SessionController c;
    apply_cloud_event(c, CloudEvent::Session{snapshot(api::SessionStatus::Recording)});
    EXPECT_EQ(apply_cloud_event(c, CloudEvent::StopSending{true}), std::nullopt);
    EXPECT_TRUE(c.stop_sending);
    apply_cloud_event(c, CloudEvent::Session{snapshot(api::SessionStatus::Recording)});
    EXPECT_TRUE(c.stop_sending);
    apply_cloud_event(c, CloudEvent::StopSending{false});
    EXPECT_FALSE(c.stop_sending);
    apply_cloud_event(c, CloudEvent::StopSending{true});
    apply_cloud_event(c, CloudEvent::Session{std::nullopt});
    EXPECT_FALSE(c.stop_sending);
}

// Fractions are dropped, so 0.999 gives 0. Negative values and NaN both give 0.
TEST(WholeMs, TruncatesTowardZeroAndClampsNegativesToZero) {
    EXPECT_EQ(whole_ms(1'700'000'000'123.9), 1'700'000'000'123u);
    EXPECT_EQ(whole_ms(-5.5), 0u);
    EXPECT_EQ(whole_ms(std::nan("")), 0u);
    EXPECT_EQ(whole_ms(0.999), 0u);
}

}  // namespace
