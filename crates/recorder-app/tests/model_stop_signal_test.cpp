// A stop signal in the window, frame by frame, on the bare window model: this machine's take
// stops as STOP stops it, and the close is asked for once the engine is idle again.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "model_test_rig.hpp"

namespace {

using namespace lumenta::model;
using namespace lumenta::model::testing;
using namespace std::chrono_literals;
using recorder_engine::EngineState;
using Clock = std::chrono::steady_clock;

TEST(StopSignal, ARecordingStopsOnceAndTheCloseWaitsForTheFinalisedFile) {
    Rig h;
    h.model->apply_engine_event(EngineEvent::StateChanged{EngineState::Recording});
    h.take_engine_commands();

    EXPECT_FALSE(h.model->on_stop_signal(SIGINT));
    auto sent = h.take_engine_commands();
    EXPECT_EQ(h.count_engine<EngineCommand::Stop>(sent), 1u);
    EXPECT_EQ(sent.size(), 1u);
    // Frames go on while the engine still records, then finalises: no second stop, no close.
    EXPECT_FALSE(h.model->on_stop_signal(SIGINT));
    h.model->apply_engine_event(EngineEvent::StateChanged{EngineState::Stopping});
    EXPECT_FALSE(h.model->on_stop_signal(SIGINT));
    EXPECT_TRUE(h.take_engine_commands().empty());

    h.model->apply_engine_event(EngineEvent::RecordingFinished{"/tmp/a.mp4", "libx264", 2s, 60, 1000, 1920, 1080, {}});
    h.model->apply_engine_event(EngineEvent::StateChanged{EngineState::Idle});
    EXPECT_TRUE(h.model->on_stop_signal(SIGINT)) << "the window asks to close once idle";
    EXPECT_FALSE(h.model->on_stop_signal(SIGINT)) << "and only once";
    EXPECT_EQ(h.model->exit_status(), 130);
}

TEST(StopSignal, AnIdleWindowClosesAtOnceWithTheSignalsStatus) {
    struct Case {
        int signal;
        int status;
    };
    for (const auto c : {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
        Rig h;
        EXPECT_EQ(h.model->exit_status(), 0);
        EXPECT_FALSE(h.model->on_stop_signal(0)) << "no signal, nothing";
        EXPECT_TRUE(h.model->on_stop_signal(c.signal));
        EXPECT_EQ(h.count_engine<EngineCommand::Stop>(h.take_engine_commands()), 0u);
        EXPECT_EQ(h.model->exit_status(), c.status);
    }
}

// In a session the take armed before the signal has not started yet: the controller is told the
// take is closed (it sends no stop of its own), the engine is stopped as soon as it records, and
// the close waits for that, but not forever when the start fails silently.
TEST(StopSignal, AnArmedTakeIsStoppedOnceItRecordsAndTheWaitIsBounded) {
    const auto start_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() + 1000);
    for (const bool starts : {true, false}) {
        Rig h;
        h.model->controller.armed_start = lumenta::session::ArmedStart{"s1", start_ms};
        h.model->controller.stop_at = Clock::now() + 5s;

        EXPECT_FALSE(h.model->on_stop_signal(SIGTERM));
        EXPECT_TRUE(h.take_engine_commands().empty()) << "nothing records yet";
        EXPECT_TRUE(h.model->controller.take_closed);
        EXPECT_FALSE(h.model->controller.stop_at);
        EXPECT_FALSE(h.model->on_stop_signal(SIGTERM)) << "the armed take is awaited";

        if (starts) {
            h.model->apply_engine_event(EngineEvent::StateChanged{EngineState::Recording});
            EXPECT_EQ(h.count_engine<EngineCommand::Stop>(h.take_engine_commands()), 1u);
            EXPECT_FALSE(h.model->on_stop_signal(SIGTERM));
            h.model->apply_engine_event(EngineEvent::StateChanged{EngineState::Stopping});
            h.model->apply_engine_event(EngineEvent::StateChanged{EngineState::Idle});
            EXPECT_TRUE(h.model->on_stop_signal(SIGTERM));
        } else {
            EXPECT_TRUE(h.model->on_stop_signal(SIGTERM, Clock::now() + 30s)) << "a start that never came";
        }
        EXPECT_EQ(h.model->exit_status(), 143);
    }
}

// The close meets an upload of the player's own video: the quit dialog holds it. Staying there
// means the run no longer ends by the signal, and the player may record again.
TEST(StopSignal, StayingInTheQuitDialogTakesTheWindowBack) {
    Rig h;
    EXPECT_TRUE(h.model->on_stop_signal(SIGINT));
    h.model->quit_mode = QuitMode::Confirming;  // what the quit flow does with an upload pending
    EXPECT_FALSE(h.model->on_stop_signal(SIGINT));
    EXPECT_EQ(h.model->exit_status(), 130) << "still closing at the end of the uploads";

    h.model->quit_mode = QuitMode::Normal;  // "Rester"
    EXPECT_FALSE(h.model->on_stop_signal(SIGINT));
    EXPECT_EQ(h.model->exit_status(), 0);
    h.take_engine_commands();
    h.model->apply_engine_event(EngineEvent::StateChanged{EngineState::Recording});
    EXPECT_TRUE(h.take_engine_commands().empty()) << "a new take is the player's own";
}

}  // namespace
