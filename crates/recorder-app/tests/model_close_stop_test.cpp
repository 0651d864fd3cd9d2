// Closing the window while this machine takes part in a session take, frame by frame, on the bare
// window model: the close is held until the take has stopped (the host's for everyone) and its
// file is finalised, then asked again.
#include <gtest/gtest.h>

#include <chrono>

#include "model_test_rig.hpp"

namespace {

using namespace lumenta::model;
using namespace lumenta::model::testing;
using namespace std::chrono_literals;
namespace api = recorder_cloud::api;
using recorder_engine::EngineState;
using Clock = std::chrono::steady_clock;

// Wall-clock milliseconds since the epoch, the scale of the session's start_at_ms and of
// ArmedStart's start; steady_clock is kept for the close requests' own instants.
double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Always two participants in Recording status: p0 "ana" is this machine, and the host is p0 when
// me_host, else p1, so me_host=false makes this machine a guest of "bo".
api::CaptureSession session_take(bool me_host, double start_ms) {
    api::CaptureSession s;
    s.id = "s1";
    s.status = api::SessionStatus::Recording;
    s.start_at_ms = start_ms;
    for (int i = 0; i < 2; ++i) {
        api::Participant p;
        p.id = "p" + std::to_string(i);
        p.username = i == 0 ? "ana" : "bo";
        p.is_me = i == 0;
        p.is_host = me_host ? i == 0 : i == 1;
        s.participants.push_back(p);
    }
    return s;
}

// Counts the StopRecording commands, the stop for everyone sent to the service; a held close
// should send exactly one.
std::size_t stops_for_all(const std::vector<CloudCommand>& commands) {
    std::size_t n = 0;
    for (const auto& c : commands) n += c.is<CloudCommand::StopRecording>() ? 1 : 0;
    return n;
}

// The take runs on this machine: the controller saw it start.
void take_running(Rig& h, bool me_host) {
    // A start 3 s in the past, so the take's start instant has already come when the close
    // arrives.
    const double start = now_ms() - 3000;
    h.model->controller.session = session_take(me_host, start);
    h.model->controller.armed_start = lumenta::session::ArmedStart{"s1", static_cast<std::uint64_t>(start)};
    h.model->apply_engine_event(EngineEvent::StateChanged{EngineState::Recording});
    h.model->apply_engine_event(EngineEvent::RecordingStarted{"/tmp/t.mp4", Clock::now() - 3s, std::chrono::system_clock::now()});
    // Drained so that later checks see only what the close itself sends.
    h.take_cloud_commands();
    h.take_engine_commands();
}

// The engine's path from recording back to idle with a finalised file; only after Idle do the
// tests expect request_close.
void take_finishes(Rig& h) {
    h.model->apply_engine_event(EngineEvent::StateChanged{EngineState::Stopping});
    h.model->apply_engine_event(EngineEvent::RecordingFinished{"/tmp/t.mp4", "libx264", 3s, 90, 1000, 1920, 1080, {}});
    h.model->apply_engine_event(EngineEvent::StateChanged{EngineState::Idle});
}

TEST(CloseStop, TheHostsCloseStopsTheTakeForEveryoneAndClosesOnceTheFileIsFinalised) {
    Rig h;
    take_running(h, true);
    const auto t0 = Clock::now();
    // The first argument says a close was asked in this frame; the later calls pass false and only
    // poll whether the held close may now go on.
    auto step = h.model->on_close_request(true, t0);
    EXPECT_TRUE(step.cancel_close);
    EXPECT_FALSE(step.request_close);
    EXPECT_EQ(stops_for_all(h.take_cloud_commands()), 1u);
    // The host's close sends no engine stop of its own; the stop comes through the service's
    // answer.
    EXPECT_TRUE(h.take_engine_commands().empty()) << "the service's stop instant stops the engine";

    // The service answers: the take is stopped; the controller's stop comes, the file is finalised.
    EXPECT_FALSE(h.model->on_close_request(false, t0 + 100ms).request_close);
    // The service's answer is played by writing the controller's state directly: session stopped
    // and take closed.
    h.model->controller.session->status = api::SessionStatus::Stopped;
    h.model->controller.take_closed = true;
    EXPECT_FALSE(h.model->on_close_request(false, t0 + 200ms).request_close) << "still recording";
    take_finishes(h);
    step = h.model->on_close_request(false, t0 + 300ms);
    EXPECT_TRUE(step.request_close);
    // The polls between the first close and the finalised file must not resend the stop.
    EXPECT_EQ(stops_for_all(h.take_cloud_commands()), 0u) << "one stop only";
    // The close it asked for goes on to the quit flow.
    EXPECT_FALSE(h.model->on_close_request(true, t0 + 400ms).cancel_close);
}

// Traced at the boundary: at t0 + CLOSE_STOP_ANSWER_WAIT - 1ms no engine stop is sent, at exactly
// t0 + CLOSE_STOP_ANSWER_WAIT one is, so the wait is counted from the first close request.
TEST(CloseStop, WithoutTheServicesAnswerTheHostStopsItsOwnTakeAfterTheWait) {
    Rig h;
    take_running(h, true);
    const auto t0 = Clock::now();
    h.model->on_close_request(true, t0);
    EXPECT_EQ(stops_for_all(h.take_cloud_commands()), 1u);
    EXPECT_FALSE(h.model->on_close_request(false, t0 + lumenta::model::CLOSE_STOP_ANSWER_WAIT - 1ms).request_close);
    EXPECT_TRUE(h.take_engine_commands().empty());
    EXPECT_FALSE(h.model->on_close_request(false, t0 + lumenta::model::CLOSE_STOP_ANSWER_WAIT).request_close);
    EXPECT_EQ(h.count_engine<EngineCommand::Stop>(h.take_engine_commands()), 1u);
    take_finishes(h);
    EXPECT_TRUE(h.model->on_close_request(false, t0 + lumenta::model::CLOSE_STOP_ANSWER_WAIT + 1s).request_close);
}

// A take armed to start 5 s from now: the close is held, and the stop for everyone is sent only on
// the poll at 6 s, after the start instant, not on the one at 2 s.
TEST(CloseStop, BeforeTheTakesStartInstantTheHostsStopWaitsForIt) {
    Rig h;
    const double start = now_ms() + 5000;
    h.model->controller.session = session_take(true, start);
    h.model->controller.armed_start = lumenta::session::ArmedStart{"s1", static_cast<std::uint64_t>(start)};
    const auto t0 = Clock::now();
    EXPECT_TRUE(h.model->on_close_request(true, t0).cancel_close);
    EXPECT_EQ(stops_for_all(h.take_cloud_commands()), 0u);
    h.model->on_close_request(false, t0 + 2s);
    EXPECT_EQ(stops_for_all(h.take_cloud_commands()), 0u);
    h.model->on_close_request(false, t0 + 6s);
    EXPECT_EQ(stops_for_all(h.take_cloud_commands()), 1u);
}

// A guest sends no stop for everyone; a running take gets one engine Stop and the close waits for
// its file, while a take not yet started is cancelled with a Stop and the close goes through at
// once.
TEST(CloseStop, AGuestsCloseStopsItsOwnTakeOrCancelsItsArmedStart) {
    {
        Rig h;
        take_running(h, false);
        const auto t0 = Clock::now();
        EXPECT_TRUE(h.model->on_close_request(true, t0).cancel_close);
        EXPECT_EQ(h.count_engine<EngineCommand::Stop>(h.take_engine_commands()), 1u);
        EXPECT_EQ(stops_for_all(h.take_cloud_commands()), 0u) << "the host stops the session's take";
        EXPECT_FALSE(h.model->on_close_request(false, t0 + 100ms).request_close);
        take_finishes(h);
        EXPECT_TRUE(h.model->on_close_request(false, t0 + 200ms).request_close);
    }
    {
        Rig h;
        const double start = now_ms() + 5000;
        h.model->controller.session = session_take(false, start);
        h.model->controller.armed_start = lumenta::session::ArmedStart{"s1", static_cast<std::uint64_t>(start)};
        const auto t0 = Clock::now();
        EXPECT_TRUE(h.model->on_close_request(true, t0).request_close) << "no file to wait for: it closes";
        EXPECT_EQ(h.count_engine<EngineCommand::Stop>(h.take_engine_commands()), 1u) << "the armed start is cancelled";
    }
}

// Without a running or armed session take the close is never cancelled: no session, a local
// recording the engine finalises at exit, or a session still in Lobby.
TEST(CloseStop, OutsideASessionTakeTheCloseGoesOnAsBefore) {
    Rig h;
    EXPECT_FALSE(h.model->on_close_request(true).cancel_close) << "idle, no session";
    h.model->apply_engine_event(EngineEvent::StateChanged{EngineState::Recording});
    EXPECT_FALSE(h.model->on_close_request(true).cancel_close) << "a local take: the engine finalises it at exit";
    Rig lobby;
    lobby.model->controller.session = session_take(true, now_ms());
    lobby.model->controller.session->status = api::SessionStatus::Lobby;
    EXPECT_FALSE(lobby.model->on_close_request(true).cancel_close);
}

}  // namespace
