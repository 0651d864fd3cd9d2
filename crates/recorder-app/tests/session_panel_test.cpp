// The session panel and the takes card in a headless ImGui context over a RecorderApp whose
// cloud worker is a test channel: what each click and key sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <utility>
#include <vector>

#include "app_test_support.hpp"
#include "imgui_test_support.hpp"
#include "lumenta/session/layout.hpp"
#include "lumenta/session/session_panel.hpp"

namespace {

using namespace lumenta::app::testing;
using lumenta::testing::ImGuiHarness;
namespace session = lumenta::session;
namespace layout = lumenta::session::layout;
namespace api = recorder_cloud::api;

constexpr float PANEL_WIDTH = 1000;
// Header row 8 + 20 + 8, then its separator; the body's top margin.
constexpr float HEADER = 37;
constexpr float BODY_TOP = 10;

api::Participant player(std::string name, bool host, bool me, bool ready = false) {
    api::Participant p;
    p.id = "p-" + name;
    p.username = std::move(name);
    p.is_host = host;
    p.is_me = me;
    p.is_ready = ready;
    return p;
}

class SessionPanelTest : public ::testing::Test {
protected:
    // One frame with the panel in a child region at a known place, without padding.
    void frame() {
        ui.frame([&] { draw(); });
    }
    void draw() {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::SetCursorScreenPos(ImVec2(20, 30));
        ImGui::BeginChild("##panel", ImVec2(PANEL_WIDTH, 500), false);
        origin = ImGui::GetCursorScreenPos();
        list = ImGui::GetWindowDrawList();
        session::draw_session_panel(h.app->cloud, h.app->model,
                                    [this](const std::string& address) { opened.push_back(address); });
        height = session::remembered_panel_height(h.app->model.controller);
        ImGui::EndChild();
        ImGui::PopStyleVar();
    }
    void click(ImVec2 at) { ui.click(at, [&] { draw(); }); }
    void press(ImGuiKey key) { ui.press_key(key, [&] { draw(); }); }
    // Half a second of frames.
    void idle() {
        for (int i = 0; i < 30; ++i) frame();
    }
    void type(const char* text) {
        ui.io().AddInputCharactersUTF8(text);
        frame();
    }

    // The centre of the n-th button from the right end of the first body row, the buttons' labels
    // given from the right; gaps of 8 between them.
    ImVec2 button_centre(const std::vector<std::string>& labels_from_right, float body_top) const {
        float right = origin.x + PANEL_WIDTH - 12;
        for (std::size_t i = 0; i + 1 < labels_from_right.size(); ++i) right -= layout::button_width(labels_from_right[i]) + 8;
        return ImVec2(right - layout::button_width(labels_from_right.back()) / 2, origin.y + body_top + 17);
    }

    void sign_in() { h.app->model.controller.user = api::UserInfo{"u1", "ana"}; }

    std::vector<CloudCommand> sent() { return h.take_cloud_commands(); }

    AppHarness h;
    ImGuiHarness ui{ImVec2(1200, 760)};
    ImVec2 origin;
    ImDrawList* list = nullptr;
    float height = 0;
    std::vector<std::string> opened;
};

TEST_F(SessionPanelTest, SignedOutTheSignInButtonSendsLoginAndReopensWhilePending) {
    frame();
    frame();
    // Header, separator, then a body of at least 34 between its margins.
    EXPECT_GE(height, HEADER + BODY_TOP + 34 + 10);
    click(button_centre({"Se connecter à Korvala"}, HEADER + BODY_TOP));
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].is<CloudCommand::Login>());

    h.app->model.controller.login_pending = true;
    frame();
    click(button_centre({"Rouvrir la page de connexion"}, HEADER + BODY_TOP));
    commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].is<CloudCommand::Login>());
}

TEST_F(SessionPanelTest, LobbyCreatesAndJoinsWithTheTrimmedUpperCasedCode) {
    sign_in();
    frame();
    frame();
    const std::vector<std::string> row{"Créer une session", "Rejoindre"};
    click(button_centre({row[0]}, HEADER + BODY_TOP));
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].is<CloudCommand::CreateSession>());

    // Three letters once trimmed: "Rejoindre" stays disabled.
    h.app->model.join_code = "  abc ";
    click(button_centre(row, HEADER + BODY_TOP));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(h.app->model.join_code, "  abc ");

    h.app->model.join_code = " abcd ";
    click(button_centre(row, HEADER + BODY_TOP));
    commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_TRUE(commands[0].is<CloudCommand::JoinSession>());
    EXPECT_EQ(commands[0].get_if<CloudCommand::JoinSession>()->invite_code, "ABCD");
    EXPECT_EQ(h.app->model.join_code, "");
}

TEST_F(SessionPanelTest, EnterInTheCodeFieldJoinsOnlyWithALongEnoughCode) {
    sign_in();
    frame();
    frame();
    const ImVec2 join = button_centre({"Créer une session", "Rejoindre"}, HEADER + BODY_TOP);
    const ImVec2 field(join.x - layout::button_width("Rejoindre") / 2 - 8 - 60, join.y);

    click(field);
    type("x7");
    EXPECT_EQ(h.app->model.join_code, "x7");
    press(ImGuiKey_Enter);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(h.app->model.join_code, "x7");

    idle();  // not a double click, which would select the word
    click(field);
    EXPECT_EQ(h.app->model.join_code, "x7");
    type("k2q9 ");
    EXPECT_EQ(h.app->model.join_code, "x7k2q9 ");
    press(ImGuiKey_Enter);
    const auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_TRUE(commands[0].is<CloudCommand::JoinSession>());
    EXPECT_EQ(commands[0].get_if<CloudCommand::JoinSession>()->invite_code, "X7K2Q9");
    EXPECT_EQ(h.app->model.join_code, "");

    // At most 12 characters, pasted or typed.
    idle();
    click(field);
    type("ÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉ");
    EXPECT_EQ(h.app->model.join_code, "ÉÉÉÉÉÉÉÉÉÉÉÉ");
}

TEST_F(SessionPanelTest, GuestTogglesReadinessAndLeaves) {
    sign_in();
    api::CaptureSession s;
    s.id = "s1";
    s.participants = {player("ana", true, false), player("bo", false, true)};
    h.app->model.controller.session = s;
    frame();
    frame();
    // Header, one grid row of 56, a separator, then the controls' body.
    const float controls_top = HEADER + 56 + 1 + BODY_TOP;
    click(button_centre({"Quitter la session", "Je suis prêt"}, controls_top));
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_TRUE(commands[0].is<CloudCommand::SetReady>());
    EXPECT_TRUE(commands[0].get_if<CloudCommand::SetReady>()->ready);

    h.app->model.controller.session->participants[1].is_ready = true;
    frame();
    click(button_centre({"Quitter la session", "Je ne suis plus prêt"}, controls_top));
    commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_TRUE(commands[0].is<CloudCommand::SetReady>());
    EXPECT_FALSE(commands[0].get_if<CloudCommand::SetReady>()->ready);

    click(button_centre({"Quitter la session"}, controls_top));
    commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].is<CloudCommand::LeaveSession>());

    // A stopped take: no readiness toggle; leaving waits for the guest's own take to end, not for
    // the host to publish.
    h.app->model.controller.session->status = api::SessionStatus::Stopped;
    h.app->model.controller.armed_start = session::ArmedStart{"s1", 1000};
    frame();
    click(button_centre({"Quitter la session"}, controls_top));
    EXPECT_TRUE(sent().empty());
    h.app->model.controller.take_closed = true;
    frame();
    click(button_centre({"Quitter la session"}, controls_top));
    commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].is<CloudCommand::LeaveSession>());
}

TEST_F(SessionPanelTest, HostClosesFromTheLobbyBelowTheDetectedGame) {
    sign_in();
    api::CaptureSession s;
    s.id = "s1";
    s.participants = {player("ana", true, true), player("bo", false, false, true)};
    s.detected_game = api::DetectedGame{"game-xonotic", "Xonotic", std::nullopt, 2, 2, 2, 1.0};
    h.app->model.controller.session = s;
    frame();
    frame();
    // The detected game's line sits between the grid and the controls.
    const float controls_top = HEADER + 56 + 1 + BODY_TOP + 34 + 10 + 1 + BODY_TOP;
    click(button_centre({"Fermer la session"}, controls_top));
    const auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].is<CloudCommand::LeaveSession>());
}

TEST_F(SessionPanelTest, WhileOwnVideosAreSentOnlyTheTakesCardShowsAndItsLinkOpensTheReview) {
    sign_in();
    api::CaptureSession s;
    s.id = "s1";
    s.participants = {player("ana", true, true)};
    api::Take take;
    take.id = "t1";
    take.review_id = "rev-9";
    take.title = "Scrim #1";
    take.start_at_ms = 1000;
    take.uploads = {api::TakeUpload{"u1", "ana", true, "pov-1", api::TakeUploadStatus::Uploaded}};
    s.takes = {take};
    h.app->model.controller.session = s;
    h.app->model.controller.uploads["pov-other"] = std::nullopt;  // some own video still queued
    frame();
    frame();
    // One card: its header, then one row of 9 + 20 + 9.
    EXPECT_EQ(height, HEADER + 38);

    // The link is the rightmost item of the row: "Ouvrir la review ›" at size 12.
    const float link_width = layout::text_width(lumenta::theme::FontName::Saira400, 12, "Ouvrir la review ›");
    click(ImVec2(origin.x + PANEL_WIDTH - 12 - link_width / 2, origin.y + HEADER + 9 + 10));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "http://127.0.0.1:9/reviews/rev-9");
    EXPECT_TRUE(sent().empty());

    // Nothing at all without a take.
    h.app->model.controller.session->takes.clear();
    frame();
    EXPECT_EQ(height, 0);
}

// The horizontal extent of the glyphs drawn in `colour` between x0 and the right, rows y0…y1.
std::pair<float, float> glyphs_x(const ImDrawList& dl, lumenta::theme::Rgba colour, float x0, float y0, float y1) {
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    float lo = FLT_MAX;
    float hi = -FLT_MAX;
    for (const ImDrawVert& v : dl.VtxBuffer) {
        if (v.col != colour.packed() || (v.uv.x == white.x && v.uv.y == white.y)) continue;
        if (v.pos.x < x0 || v.pos.y < y0 || v.pos.y > y1) continue;
        lo = std::min(lo, v.pos.x);
        hi = std::max(hi, v.pos.x);
    }
    return {lo, hi};
}

TEST_F(SessionPanelTest, TakeRowReadsReceivedThenOutcomeThenTheReviewLinkAtTheRightEnd) {
    namespace theme = lumenta::theme;
    struct Case {
        api::TakeUploadStatus own;
        bool local_file;
        theme::Rgba outcome;
    };
    const Case cases[] = {
        {api::TakeUploadStatus::Failed, true, theme::Rgba::opaque(255, 143, 162)},  // "échec de l'envoi"
        {api::TakeUploadStatus::Pending, false, theme::AMBER},                      // "aucun fichier local"
    };
    for (const auto& c : cases) {
        sign_in();
        api::CaptureSession s;
        s.id = "s1";
        s.participants = {player("ana", true, true), player("bo", false, false)};
        api::Take take;
        take.id = "t1";
        take.review_id = "rev-9";
        take.title = "Scrim";
        take.start_at_ms = 1000;
        take.uploads = {api::TakeUpload{"u1", "ana", true, "pov-1", c.own},
                        api::TakeUpload{"u2", "bo", false, "pov-2", api::TakeUploadStatus::Uploaded}};
        s.takes = {take};
        h.app->model.controller.session = s;
        h.app->model.controller.local_files.clear();
        if (c.local_file) h.app->model.controller.local_files[1000] = "/tmp/prise.mp4";
        frame();
        frame();
        ASSERT_NE(list, nullptr);
        // The takes card's only row (9 + 20 + 9) ends the panel.
        const float x0 = origin.x + 12 + 64;
        const float y1 = origin.y + height;
        const float y0 = y1 - 38;
        const auto outcome = glyphs_x(*list, c.outcome, x0, y0, y1);
        ASSERT_LT(outcome.first, outcome.second) << "outcome not drawn";
        const auto link = glyphs_x(*list, theme::TEXT, x0, y0, y1);
        const auto received = glyphs_x(*list, theme::TEXT_DIM, x0, y0, y1);
        ASSERT_LT(link.first, link.second);
        ASSERT_LT(received.first, received.second);
        EXPECT_LT(received.second, outcome.first) << "\"1/2 vidéos reçues\" left of the outcome";
        EXPECT_LT(outcome.second, link.first) << "the outcome left of the review link";
        EXPECT_NEAR(link.second, origin.x + PANEL_WIDTH - 12, 2) << "the link at the right end";
    }
}

}  // namespace
