// The top bar: the chip's row choice, the account and session pieces, the code box, and the
// clicks that open the bug report, sign in and copy the invitation code.
#define IMGUI_DEFINE_MATH_OPERATORS
#include <gtest/gtest.h>

#include <chrono>

#include "app_test_support.hpp"
#include "imgui_test_support.hpp"
#include "lumenta/app/frame_update.hpp"
#include "lumenta/app/panels.hpp"
#include "lumenta/app/top_bar.hpp"
#include "lumenta/app/top_bar_view.hpp"

namespace {

using namespace lumenta::app;
using namespace std::chrono_literals;
namespace api = recorder_cloud::api;
using lumenta::session::UploadStatus;
using recorder_engine::EngineState;

// An upload in its Sending state from bytes sent and total; the third field is 1 in every case.
UploadStatus sending(std::uint64_t sent, std::uint64_t total) { return {UploadStatus::Sending{sent, total, 1}}; }

// The cases pin the precedence: a local recording beats an upload, upload state beats Configuring,
// and Configuring beats a stopped take and the false source flag. Percentages round to nearest and
// clamp: 999/1000 → 100, 1/200 = 0.5 → 1, 3000/1000 → 100. A zero total shows no number.
TEST(TopBarChip, FirstMatchingRowWins) {
    struct Case {
        const char* name;
        ChipInput in;
        ChipRow expected;
    };
    const auto calm = ChipColours::Calm;
    const auto warn = ChipColours::Warning;
    const auto rec = ChipColours::Rec;
    const std::vector<Case> cases = {
        {"recording with its time", {EngineState::Recording, std::nullopt, 309s, std::nullopt, true}, {"REC", "05:09", rec}},
        {"session take before the local start",
         {EngineState::Idle, api::SessionStatus::Recording, std::nullopt, std::nullopt, true}, {"REC", std::nullopt, rec}},
        {"recording wins over an upload",
         {EngineState::Recording, std::nullopt, 0s, sending(1, 2), true}, {"REC", "00:00", rec}},
        {"engine stopping", {EngineState::Stopping, std::nullopt, 10s, sending(1, 2), true}, {"Finalisation", std::nullopt, calm}},
        {"upload finalising", {EngineState::Idle, std::nullopt, std::nullopt, UploadStatus{UploadStatus::Finalising{}}, true},
         {"Finalisation", std::nullopt, calm}},
        {"upload state wins over configuring",
         {EngineState::Configuring, std::nullopt, std::nullopt, UploadStatus{UploadStatus::Finalising{}}, true},
         {"Finalisation", std::nullopt, calm}},
        {"upload preparing", {EngineState::Idle, std::nullopt, std::nullopt, UploadStatus{UploadStatus::Preparing{}}, false},
         {"Préparation", std::nullopt, calm}},
        {"999 of 1000 bytes", {EngineState::Idle, std::nullopt, std::nullopt, sending(999, 1000), true},
         {"Envoi 100 %", std::nullopt, calm}},
        {"one third", {EngineState::Idle, std::nullopt, std::nullopt, sending(1, 3), true}, {"Envoi 33 %", std::nullopt, calm}},
        {"half a percent rounds up", {EngineState::Idle, std::nullopt, std::nullopt, sending(1, 200), true},
         {"Envoi 1 %", std::nullopt, calm}},
        {"more sent than the total", {EngineState::Idle, std::nullopt, std::nullopt, sending(3000, 1000), true},
         {"Envoi 100 %", std::nullopt, calm}},
        {"0 of 0 bytes", {EngineState::Idle, std::nullopt, std::nullopt, sending(0, 0), true}, {"Envoi", std::nullopt, calm}},
        {"configuring", {EngineState::Configuring, api::SessionStatus::Stopped, std::nullopt, std::nullopt, false},
         {"Configuration", std::nullopt, warn}},
        {"take stopped", {EngineState::Idle, api::SessionStatus::Stopped, std::nullopt, std::nullopt, false},
         {"Prise arrêtée", std::nullopt, warn}},
        {"no source", {EngineState::Idle, api::SessionStatus::Lobby, std::nullopt, std::nullopt, false},
         {"Aucune source", std::nullopt, warn}},
        {"ready", {EngineState::Idle, api::SessionStatus::Lobby, std::nullopt, std::nullopt, true}, {"Prêt", std::nullopt, calm}},
    };
    for (const auto& c : cases) {
        const ChipRow row = chip_row(c.in);
        EXPECT_EQ(row.caption, c.expected.caption) << c.name;
        EXPECT_EQ(row.detail, c.expected.detail) << c.name;
        EXPECT_EQ(row.colours, c.expected.colours) << c.name;
    }
}

// Minutes and seconds below an hour, then unpadded hours: 36,061 s = 10 h 1 min 1 s. Negative
// durations show 00:00.
TEST(TopBarChip, ElapsedTimeSwitchesToHoursAtOneHour) {
    const std::vector<std::pair<std::chrono::seconds, std::string>> cases = {
        {0s, "00:00"}, {-5s, "00:00"}, {309s, "05:09"}, {3599s, "59:59"}, {3600s, "1:00:00"}, {36'061s, "10:01:01"},
    };
    for (const auto& [elapsed, text] : cases) EXPECT_EQ(format_elapsed(elapsed), text) << elapsed.count();
}

TEST(TopBarCodeBox, SegmentsAreRoundedUpWithTheirPadding) {
    // Each segment rounds up after its padding, so fractional text widths like 40.2 and 30.5 never
    // clip. The box adds 2 to the three segments' sum.
    const auto s = code_box_segments(40.2f, 80.0f, 30.5f);
    EXPECT_EQ(s.caption, 61);
    EXPECT_EQ(s.code, 104);
    EXPECT_EQ(s.copy, 51);
    EXPECT_EQ(s.box_width, 61 + 104 + 51 + 2);
}

// A session with a fixed id and invite code in the requested status, for the view tests.
api::CaptureSession session_in(api::SessionStatus status) {
    api::CaptureSession s;
    s.id = "s1";
    s.invite_code = "K7PQ2M";
    s.status = status;
    return s;
}

// Signed in with a session in Lobby, the bar shows the bug button, sign-out with the name, and the
// code box. Once the session records, the bug button and sign-out go away and the session part
// becomes a locked label.
TEST(TopBarView, SessionTakeWhileTheEngineWaitsLocksTheBar) {
    lumenta::app::testing::AppHarness h;
    auto& app = *h.app;
    app.model.controller.user = api::UserInfo{"u1", "ana"};
    app.model.controller.session = session_in(api::SessionStatus::Lobby);
    auto view = top_bar_view(app, std::chrono::steady_clock::now());
    EXPECT_TRUE(view.bug_button);
    EXPECT_EQ(view.account, AccountView::SignOutAndName);
    EXPECT_EQ(view.session, SessionView::CodeBox);
    EXPECT_EQ(view.invite_code, "K7PQ2M");

    // The host starts the take; the local engine is still idle, waiting for the instant.
    app.model.controller.session->status = api::SessionStatus::Recording;
    view = top_bar_view(app, std::chrono::steady_clock::now());
    EXPECT_EQ(view.chip.caption, "REC");
    EXPECT_EQ(view.chip.detail, std::nullopt);
    EXPECT_FALSE(view.bug_button);
    EXPECT_EQ(view.account, AccountView::NameOnly);
    EXPECT_EQ(view.username, "ana");
    EXPECT_EQ(view.session, SessionView::Label);
    EXPECT_TRUE(view.locked);

    // The take is over: the label stays, without the lock note.
    app.model.controller.session->status = api::SessionStatus::Stopped;
    view = top_bar_view(app, std::chrono::steady_clock::now());
    EXPECT_EQ(view.session, SessionView::Label);
    EXPECT_FALSE(view.locked);
}

// The REC chip's time counts from the take that runs: what the engine said of earlier takes,
// failed or not, never shows in it. Each case plays the engine's events, then the session's take
// begins (the engine idle, waiting for its instant) or a take of its own runs.
TEST(TopBarView, RecTimerCountsFromTheRunningTakeOnly) {
    using recorder_engine::EngineEvent;
    const auto now = std::chrono::steady_clock::now();
    const auto wall = std::chrono::system_clock::now();
    const EngineEvent recording = EngineEvent::StateChanged{EngineState::Recording};
    const EngineEvent idle = EngineEvent::StateChanged{EngineState::Idle};
    // Claims a start 555 s back. If it leaked into the chip, the detail would read 09:15.
    const EngineEvent earlier_start = EngineEvent::RecordingStarted{"/tmp/a.mp4", now - 555s, wall};
    const EngineEvent broke = EngineEvent::Error{"enregistrement interrompu : FFmpeg : Operation not permitted"};
    const EngineEvent refused = EngineEvent::Error{"encodeur : échec"};
    const EngineEvent finished = EngineEvent::RecordingFinished{"/tmp/a.mp4", "libx264", 2s, 60, 1, 8, 8, {}};
    // The running take began 3 s ago, so once handled the chip reads 00:03.
    const EngineEvent this_start = EngineEvent::RecordingStarted{"/tmp/b.mp4", now - 3s, wall};
    struct Case {
        const char* name;
        std::vector<EngineEvent> events;
        ChipRow chip;
    };
    const std::vector<Case> cases = {
        {"a take that broke while recording", {recording, earlier_start, broke, idle}, {"REC", std::nullopt, ChipColours::Rec}},
        {"a start that failed", {refused}, {"REC", std::nullopt, ChipColours::Rec}},
        {"a take that ended well", {recording, earlier_start, finished, idle}, {"REC", std::nullopt, ChipColours::Rec}},
        {"a broken take, then this one", {recording, earlier_start, broke, idle, recording, this_start},
         {"REC", "00:03", ChipColours::Rec}},
    };
    // A fresh harness per case keeps events from one case out of the next. Events are queued,
    // handle_engine_events drains them, and then the session switches to Recording.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lumenta::app::testing::AppHarness h;
        for (const auto& e : c.events) h.engine_events.send(e);
        handle_engine_events(*h.app);
        h.app->model.controller.session = session_in(api::SessionStatus::Recording);
        EXPECT_EQ(top_bar_view(*h.app, now).chip, c.chip);
    }
}

TEST(TopBarView, AccountControlsFollowTheSignInState) {
    lumenta::app::testing::AppHarness h;
    auto& app = *h.app;
    const auto now = std::chrono::steady_clock::now();
    // With no user and login_pending false, SignIn is offered. Setting login_pending switches the
    // account part to LoginPending.
    EXPECT_EQ(top_bar_view(app, now).account, AccountView::SignIn);
    app.model.controller.login_pending = true;
    EXPECT_EQ(top_bar_view(app, now).account, AccountView::LoginPending);

    // Signed out while recording: signing in is still offered.
    app.model.controller.login_pending = false;
    app.model.engine_state = EngineState::Recording;
    // One hour back gives the hour form 1:00:00. With no session, the session part is None.
    app.model.recording_started_at = now - 3600s;
    auto view = top_bar_view(app, now);
    EXPECT_EQ(view.account, AccountView::SignIn);
    EXPECT_EQ(view.chip.detail, "1:00:00");
    EXPECT_EQ(view.session, SessionView::None);
}

// Draws the bar in a region like the frame's and finds an item by moving the pointer over it.
class TopBarUi {
public:
    explicit TopBarUi(RecorderApp& app) : app_(app) {}

    // Draws top_bar in a 1200 × 56 child at the origin with no window padding. It records the
    // child's ID-stack top so find can hash labels into the IDs the bar's items get.
    void frame() {
        ui.frame([&] {
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::SetCursorPos(ImVec2(0, 0));
            if (ImGui::BeginChild("##top_bar", ImVec2(1200, 56), false, ImGuiWindowFlags_NoScrollbar)) {
                seed_ = ImGui::GetCurrentWindow()->IDStack.back();
                top_bar(app_);
            }
            ImGui::EndChild();
            ImGui::PopStyleVar();
        });
    }

    // The centre of the item with this ImGui label, found along the bar's middle row.
    std::optional<ImVec2> find(const char* label) {
        frame();
        // Hashes the label with the child's seed, as ImGui builds an item ID. It then sweeps the
        // pointer along y = 28 in 3 px steps, drawing a frame at each, until that ID is hovered.
        // If the sweep ends without a match, it gives nullopt.
        const ImGuiID id = ImHashStr(label, 0, seed_);
        for (float x = 2; x < 1200; x += 3) {
            ui.move_mouse(ImVec2(x, 28));
            frame();
            if (GImGui->HoveredId == id) return ImVec2(x, 28);
        }
        return std::nullopt;
    }

    // Clicks draw through draw_in_child, the same layout as frame(), so the item is where find saw
    // it.
    void click(ImVec2 at) { ui.click(at, [&] { draw_in_child(); }); }

    lumenta::testing::ImGuiHarness ui;

private:
    // Same drawing as frame()'s body but leaves seed_ as it is.
    void draw_in_child() {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::SetCursorPos(ImVec2(0, 0));
        if (ImGui::BeginChild("##top_bar", ImVec2(1200, 56), false, ImGuiWindowFlags_NoScrollbar)) top_bar(app_);
        ImGui::EndChild();
        ImGui::PopStyleVar();
    }

    RecorderApp& app_;
    // Zero until the first frame() records the child's ID seed.
    ImGuiID seed_ = 0;
};

// The bug button opens the report and clears its earlier error. Sign-in queues exactly one Login.
// Once signed in with a session, copying puts the invite code on ImGui's clipboard and sign-out
// queues one Logout. The engine queue stays empty throughout.
TEST(TopBarPanel, ButtonsOpenTheBugReportSignInAndCopyTheCode) {
    lumenta::app::testing::AppHarness h;
    auto& app = *h.app;
    app.model.bug_report.error = "échec précédent";
    TopBarUi bar(app);

    auto bug = bar.find("Signaler un bug");
    ASSERT_TRUE(bug);
    bar.click(*bug);
    EXPECT_TRUE(app.model.bug_report.open);
    EXPECT_EQ(app.model.bug_report.error, std::nullopt);

    auto sign_in = bar.find("Se connecter à Korvala");
    ASSERT_TRUE(sign_in);
    bar.click(*sign_in);
    auto commands = h.take_cloud_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].is<recorder_cloud::worker::CloudCommand::Login>());

    // Each find redraws the bar, so setting the user and session here changes which controls it
    // can reach.
    app.model.controller.user = api::UserInfo{"u1", "ana"};
    app.model.controller.session = session_in(api::SessionStatus::Lobby);
    auto copy = bar.find("copy_invite_code");
    ASSERT_TRUE(copy);
    bar.click(*copy);
    EXPECT_STREQ(ImGui::GetClipboardText(), "K7PQ2M");

    auto sign_out = bar.find("Déconnexion");
    ASSERT_TRUE(sign_out);
    EXPECT_LT(sign_out->x, bug->x) << "right to left: chip, bug report, account";
    bar.click(*sign_out);
    commands = h.take_cloud_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].is<recorder_cloud::worker::CloudCommand::Logout>());
    EXPECT_TRUE(h.take_engine_commands().empty()) << "the bar sends nothing to the engine";
}

}  // namespace
