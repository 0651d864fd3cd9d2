// The publish, bug-report and quit dialogs: their decisions as tables, and the dialogs driven with
// the mouse and keys in a headless ImGui context over a RecorderApp on test channels.
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "imgui_test_support.hpp"
#include "lumenta/app/bug_report_dialog.hpp"
#include "lumenta/app/dialog_card.hpp"
#include "lumenta/app/publish_dialog.hpp"
#include "lumenta/app/quit_dialog.hpp"
#include "recorder_core/text.hpp"

namespace {

using namespace lumenta::app;
using namespace lumenta::app::testing;
using namespace std::chrono_literals;
namespace api = recorder_cloud::api;
namespace theme = lumenta::theme;
using lumenta::model::GameSearch;
using lumenta::session::Instant;
using lumenta::session::UploadStatus;
using lumenta::testing::ImGuiHarness;

// ------------------------------------------------------------------ decisions

TEST(QuitDialogText, PercentageAndItsRounding) {
    struct Case {
        UploadStatus status;
        const char* text;
    };
    // Each expected text follows from sent over total, rounded: 7/9 is 77.8 % and shows 78; 12/9
    // would be 133 % and is held at 100; 1/200 is exactly 0.5 % and shows 1; 1/3 is 33.3 % and
    // shows 33. A zero total shows no figure at all, so there is no division by zero. The third
    // number never changes the text in these cases.
    const Case cases[] = {
        {{UploadStatus::Sending{7, 9, 1}}, "Envoi en cours · 78 %"},
        {{UploadStatus::Sending{12, 9, 1}}, "Envoi en cours · 100 %"},  // sent above total
        {{UploadStatus::Sending{0, 0, 1}}, "Envoi en cours"},           // no total yet
        {{UploadStatus::Sending{1, 200, 1}}, "Envoi en cours · 1 %"},    // 0.5 rounds away from zero
        {{UploadStatus::Sending{1, 3, 2}}, "Envoi en cours · 33 %"},
        {{UploadStatus::Finalising{}}, "Envoi en cours"},
        {{UploadStatus::Preparing{}}, "Envoi en cours"},
    };
    // Each status goes through quit_progress_text and must match exactly, including the " · "
    // separator and the space before the percent sign.
    for (const auto& c : cases) EXPECT_EQ(quit_progress_text(c.status), c.text);
}

TEST(BugReportCheck, TooShortTextsAreRefusedByCharactersNotBytes) {
    // An empty error means the form must be accepted.
    struct Case {
        const char* title;
        const char* description;
        std::optional<std::string> error;
    };
    // This description is long enough, so in the title cases only the title can decide.
    const std::string long_enough = "Le son coupe au bout de deux minutes";
    const std::string title_error = "Le titre doit faire au moins 5 caractères.";
    const std::string description_error = "Décrivez le problème en au moins 10 caractères.";
    // The limits are 5 characters for the title and 10 for the description, counted after
    // trimming. "   Plant   " trims to 5 characters and passes. "   court   " trims to 5, which is
    // fewer than 10, and is refused. "éàüç" is 4 characters in 8 bytes, so a count in bytes would
    // wrongly let it through.
    const Case cases[] = {
        {"Plan", long_enough.c_str(), title_error},
        {"éàüç", long_enough.c_str(), title_error},  // 4 characters, 8 bytes
        {"   Plant   ", long_enough.c_str(), std::nullopt},
        {"éàüçô", long_enough.c_str(), std::nullopt},
        {"Plantage", "   court   ", description_error},
        {"Plantage", "ééééééééé", description_error},  // 9 characters, 18 bytes
        {"Plan", "court", title_error},                 // the title is checked first
    };
    for (const auto& c : cases) {
        BugReportForm form;
        form.title = c.title;
        form.description = c.description;
        // The environment has no context and no logs, so only the two texts can make the check
        // fail.
        auto report = build_bug_report(form, ReportEnvironment{"linux x86_64", {}, {}});
        // A refusal carries the exact sentence shown to the user. The title is streamed so that a
        // failing case can be found.
        if (c.error) {
            ASSERT_FALSE(report) << c.title;
            EXPECT_EQ(report.error(), *c.error) << c.title;
        } else {
            EXPECT_TRUE(report) << c.title;
        }
    }
}

TEST(BugReportCheck, TheReportCarriesTrimmedTextsAndTheTechnicalContextOnlyWhenTicked) {
    // Two context entries and two log lines, so the test can see whether they are carried over or
    // dropped.
    const ReportEnvironment env{"linux x86_64", {{"Engine", "Idle"}, {"Profile", "Balanced"}}, {"ligne 1", "ligne 2"}};
    BugReportForm form;
    form.title = "  Le son coupe  ";
    form.description = "\tAprès deux minutes, plus de son.\n";

    // omit_technical starts false, so this first report carries the technical context.
    auto ticked = build_bug_report(form, env);
    ASSERT_TRUE(ticked);
    // Spaces, the leading tab and the trailing newline are all trimmed.
    EXPECT_EQ(ticked.value().title, "Le son coupe");
    EXPECT_EQ(ticked.value().description, "Après deux minutes, plus de son.");
    // The version comes from build_bug_report itself; neither the form nor the environment
    // supplies it.
    EXPECT_EQ(ticked.value().app_version, "0.4.1");
    // The environment's entries are merged with the system string under "OS". A std::map keeps its
    // keys sorted, so the order in which they are listed here does not matter.
    EXPECT_EQ(ticked.value().context,
              (std::map<std::string, std::string>{{"Engine", "Idle"}, {"OS", "linux x86_64"}, {"Profile", "Balanced"}}));
    EXPECT_EQ(ticked.value().logs, env.logs);

    // Ticking the option keeps only "OS" and drops the logs.
    form.omit_technical = true;
    auto unticked = build_bug_report(form, env);
    ASSERT_TRUE(unticked);
    EXPECT_EQ(unticked.value().context, (std::map<std::string, std::string>{{"OS", "linux x86_64"}}));
    EXPECT_TRUE(unticked.value().logs.empty());
}

// operating_system must read "linux " followed by uname's machine field, so this check only holds
// on a Linux machine.
TEST(BugReportCheck, TheSystemIsThisMachines) {
    struct utsname names {};
    // uname returns 0 on success; nothing after this line is meaningful without it.
    ASSERT_EQ(::uname(&names), 0);
    const std::string os = operating_system();
    EXPECT_EQ(os.substr(0, 6), "linux ");
    EXPECT_EQ(os.substr(6), names.machine);
}

TEST(BugReportCheck, TechnicalContextFromTheWindowsState) {
    AppHarness h;
    auto& app = *h.app;
    app.model.engine_state = recorder_engine::EngineState::Recording;
    app.model.quality = QualityPreset::Quality;
    // The listed source has the same id as the chosen one, window(7). That match is what yields
    // the "Fenêtre · Jeu · 800×600" entry.
    app.model.sources.video.push_back(
        recorder_core::VideoSourceInfo{"Jeu", std::nullopt, recorder_core::VideoSource::window(7), 800, 600});
    app.model.config.video_source = recorder_core::VideoSource::window(7);
    app.model.config.codec = recorder_core::VideoCodec::H264;
    app.model.config.preset = recorder_core::EncoderPreset::Fast;
    app.model.config.video_bitrate_kbps = 7000;
    app.model.encoder_line = "libx264 · 800×600 · 30 FPS";
    // Three default participants are enough to give "3 players"; only the count is read.
    api::CaptureSession s;
    s.id = "s-1";
    s.status = api::SessionStatus::Stopped;
    s.participants.resize(3);
    app.model.controller.session = s;

    // The "max 1920×1080 @ 30 FPS" part is not set here, so it comes from the config as AppHarness
    // leaves it. The codec, preset and bitrate come from the lines above.
    EXPECT_EQ(technical_context(app), (std::map<std::string, std::string>{
                                          {"Capture session", "s-1 (Stopped, 3 players)"},
                                          {"Encoder", "libx264 · 800×600 · 30 FPS"},
                                          {"Engine", "Recording"},
                                          {"Profile", "Quality"},
                                          {"Video", "max 1920×1080 @ 30 FPS · H264 Fast · 7000 kbit/s"},
                                          {"Video source", "Fenêtre · Jeu · 800×600"},
                                      }));

    // A chosen source that is no longer listed, no encoder, no session.
    app.model.config.video_source = recorder_core::VideoSource::monitor(1);
    // monitor(1) appears in no source list, so its entry cannot be resolved. Each missing piece
    // removes its key entirely rather than leaving an empty value.
    app.model.encoder_line.reset();
    app.model.controller.session.reset();
    const auto context = technical_context(app);
    EXPECT_FALSE(context.contains("Video source"));
    EXPECT_FALSE(context.contains("Encoder"));
    EXPECT_FALSE(context.contains("Capture session"));
}

TEST(PublishDecisions, TitleRuleAndGameLine) {
    // Empty and whitespace-only titles are refused; whitespace around real text is allowed.
    EXPECT_FALSE(publish_title_acceptable(""));
    EXPECT_FALSE(publish_title_acceptable("  \t "));
    EXPECT_TRUE(publish_title_acceptable("  Scrim "));

    // The expected colours: mint for a detected game, dim when there is no game, and plain text
    // for a game the user chose.
    const theme::Rgba mint = theme::Rgba::opaque(127, 230, 204);
    const theme::Rgba dim = theme::Rgba::opaque(143, 122, 128);
    const theme::Rgba text = theme::Rgba::opaque(243, 233, 234);
    const api::DetectedGame one{"game-xonotic", "Xonotic", std::nullopt, 1, 1, 1, 1.0};
    // Only the counts differ from one, and they turn "1/1 joueur" into the plural "1/2 joueurs".
    const api::DetectedGame two{"game-xonotic", "Xonotic", std::nullopt, 1, 2, 2, 0.5};
    struct Case {
        std::optional<GameChoice> choice;
        std::optional<api::DetectedGame> detected;
        GameLine line;
    };
    // An explicit choice wins over detection: NoGame shows "Aucun jeu" even when a game was
    // detected. With no choice the line falls back to the detected game, and with neither it shows
    // the hint.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {"Aucun jeu détecté (le jeu de l'équipe s'il y en a un)", dim}},
        {std::nullopt, one, {"Xonotic · détecté chez 1/1 joueur", mint}},
        {std::nullopt, two, {"Xonotic · détecté chez 1/2 joueurs", mint}},
        {GameChoice{GameChoice::NoGame{}}, two, {"Aucun jeu", dim}},
        {GameChoice{GameChoice::Known{{"game-0ad", "0 A.D."}}}, two, {"0 A.D.", text}},
        {GameChoice{GameChoice::Free{"Mon jeu"}}, std::nullopt, {"Mon jeu (nom libre)", text}},
    };
    for (const auto& c : cases) EXPECT_EQ(game_line(c.choice, c.detected), c.line) << c.line.text;
}

// The year is added in parentheses only when the summary has one.
TEST(PublishDecisions, SuggestionAndFreeNameTexts) {
    EXPECT_EQ(suggestion_text(api::GameSummary{"game-0ad", "0 A.D.", std::nullopt, 2018}), "0 A.D. (2018)");
    EXPECT_EQ(suggestion_text(api::GameSummary{"game-xonotic", "Xonotic", std::nullopt, std::nullopt}), "Xonotic");
    EXPECT_EQ(free_name_text("Mon jeu"), "Utiliser « Mon jeu » comme nom de jeu");
    std::string long_name;
    // 130 characters alternating 'a' (1 byte) and 'é' (2 bytes), 195 bytes in all.
    for (int i = 0; i < 130; ++i) long_name += (i % 2 ? "é" : "a");
    const auto choice = free_name_choice(long_name);
    const auto* free = std::get_if<GameChoice::Free>(&choice.value);
    ASSERT_NE(free, nullptr);
    // The cut is made at 120 characters, not bytes: 60 'a' and 60 'é', which is 180 bytes, with no
    // 'é' split in half.
    EXPECT_EQ(recorder_core::text::count_chars(free->name), 120u);
    EXPECT_EQ(free->name, recorder_core::text::first_chars(long_name, 120));
}

// The id and user_id are derived from the name, so players with the same name share them.
api::Participant player(std::string name, bool host, bool me) {
    api::Participant p;
    p.id = "p-" + name;
    p.user_id = "u-" + name;
    p.username = std::move(name);
    p.is_host = host;
    p.is_me = me;
    return p;
}

// The status defaults to Stopped; the id and invite code are fixed.
api::CaptureSession stopped_session(std::vector<api::Participant> players,
                                    api::SessionStatus status = api::SessionStatus::Stopped) {
    api::CaptureSession s;
    s.id = "s-1";
    s.invite_code = "ABCDEF";
    s.status = status;
    s.participants = std::move(players);
    return s;
}

TEST(PublishDecisions, ShownToTheHostOfAStoppedSessionOnly) {
    struct Case {
        const char* name;
        std::optional<api::CaptureSession> session;
        bool shown;
    };
    // The dialog needs a session that is Stopped and whose first participant marked is_me is the
    // host. In the duplicate case the first "me" is not the host, so the later host entry does not
    // count.
    const Case cases[] = {
        {"no session", std::nullopt, false},
        {"host, stopped", stopped_session({player("ana", true, true), player("bo", false, false)}), true},
        {"guest, stopped", stopped_session({player("ana", true, false), player("bo", false, true)}), false},
        {"host, lobby", stopped_session({player("ana", true, true)}, api::SessionStatus::Lobby), false},
        {"host, recording", stopped_session({player("ana", true, true)}, api::SessionStatus::Recording), false},
        {"the first entry marked as me decides",
         stopped_session({player("ana", false, true), player("ana", true, true)}), false},
        {"nobody marked as me", stopped_session({player("ana", true, false)}), false},
    };
    for (const auto& c : cases) {
        // A fresh controller for each case, so no session carries over from the one before.
        lumenta::session::SessionController controller;
        controller.session = c.session;
        EXPECT_EQ(publish_dialog_shown(controller), c.shown) << c.name;
    }
}

// ------------------------------------------------------------------ dialogs in a headless context

class Dialogs : public ::testing::Test {
protected:
    // h owns the RecorderApp and its test channels; ui is the headless ImGui context the dialogs
    // are drawn in.
    AppHarness h;
    ImGuiHarness ui;
    RecorderApp& app() { return *h.app; }

    // ana is both the host and the local user, which is what publish_dialog_shown requires.
    void host_stopped() {
        app().model.controller.session = stopped_session({player("ana", true, true), player("bo", false, false)});
    }

    // Runs one ImGui frame and returns the widget rectangles that draw_publish_dialog reported.
    PublishDialogView publish_frame() {
        PublishDialogView view;
        ui.frame([&] { view = draw_publish_dialog(app(), now); });
        return view;
    }
    // The closure writes into view by reference, so view must outlive every frame that click or
    // press_key runs with it.
    std::function<void()> publish_body(PublishDialogView& view) {
        return [this, &view] { view = draw_publish_dialog(app(), now); };
    }
    // A dialog appears sized on its second frame; these settle it.
    PublishDialogView settled_publish() {
        // The third view is the one returned, so clicks aim at where the settled card is actually
        // drawn.
        publish_frame();
        publish_frame();
        return publish_frame();
    }

    // The characters are queued in ImGui's input and only reach the focused field on the next
    // frame, which is why a frame follows each call.
    void type(const char* text) { ui.io().AddInputCharactersUTF8(text); }

    template <class C>
    std::vector<C> cloud_commands_of() {
        std::vector<C> out;
        for (auto& c : h.take_cloud_commands()) {
            if (const auto* x = c.get_if<C>()) out.push_back(*x);
        }
        return out;
    }

    // A fixed instant handed to each frame. Tests move it forward by hand to get past the search
    // delay.
    Instant now = std::chrono::steady_clock::now();
};

TEST_F(Dialogs, PublishIsForTheHostOnly) {
    app().model.controller.session = stopped_session({player("ana", true, false), player("bo", false, true)});
    EXPECT_FALSE(publish_frame().shown);
    // The card's window exists only once the dialog has been drawn as shown.
    EXPECT_EQ(ImGui::FindWindowByName("##dialog_card_publish"), nullptr);
    host_stopped();
    EXPECT_TRUE(publish_frame().shown);
    EXPECT_NE(ImGui::FindWindowByName("##dialog_card_publish"), nullptr);
}

TEST_F(Dialogs, PublishWithATypedTitleAndNoGameChoice) {
    host_stopped();
    auto view = settled_publish();
    PublishDialogView seen;
    // The click focuses the title field so that the typed text lands there.
    ui.click(ImGuiHarness::centre(view.title_field), publish_body(seen));
    type("  Scrim du jeudi  ");
    publish_frame();
    // The form keeps the raw text; trimming happens only when publishing.
    EXPECT_EQ(app().model.publish_form.title, "  Scrim du jeudi  ");
    view = publish_frame();
    ui.click(ImGuiHarness::centre(view.buttons.publish), publish_body(seen));

    const auto published = cloud_commands_of<recorder_cloud::worker::CloudCommand::Publish>();
    ASSERT_EQ(published.size(), 1u);
    // The published title is trimmed, and the form's title is cleared once it is sent.
    EXPECT_EQ(published[0].title, "Scrim du jeudi");
    EXPECT_FALSE(published[0].game) << "following the detected game sends no choice";
    EXPECT_EQ(app().model.publish_form.title, "");
}

TEST_F(Dialogs, ATitleInAnyScriptWithEmojiIsSentByteForByte) {
    host_stopped();
    auto view = settled_publish();
    PublishDialogView seen;
    ui.click(ImGuiHarness::centre(view.title_field), publish_body(seen));
    // As GLFW gives typed characters (code points, emoji past U+FFFF) and as a paste gives UTF-8.
    const std::string title = "Scrim 日本語 🎮 Ωμέγα Привет 𠮷";
    // Each is a single code point; U+1F3AE lies past U+FFFF, outside the 16-bit range.
    for (char32_t c : {U'S', U'c', U'r', U'i', U'm', U' ', U'日', U'本', U'語', U' ', U'🎮'}) {
        ui.io().AddInputCharacter(static_cast<unsigned int>(c));
    }
    type(" Ωμέγα Привет 𠮷");
    publish_frame();
    // The code points and the UTF-8 string must join into exactly the same bytes as the literal
    // above.
    EXPECT_EQ(app().model.publish_form.title, title);
    view = publish_frame();
    ui.click(ImGuiHarness::centre(view.buttons.publish), publish_body(seen));
    const auto published = cloud_commands_of<recorder_cloud::worker::CloudCommand::Publish>();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].title, title);
}

TEST_F(Dialogs, EnterPublishesOnlyAnAcceptableTitle) {
    host_stopped();
    auto view = settled_publish();
    PublishDialogView seen;
    ui.click(ImGuiHarness::centre(view.title_field), publish_body(seen));
    // Three spaces trim to nothing, so neither Enter nor the publish button may send.
    type("   ");
    publish_frame();
    ui.press_key(ImGuiKey_Enter, publish_body(seen));
    view = publish_frame();
    ui.click(ImGuiHarness::centre(view.buttons.publish), publish_body(seen));  // disabled
    EXPECT_TRUE(cloud_commands_of<recorder_cloud::worker::CloudCommand::Publish>().empty());

    // The field still holds the three spaces, so the text becomes "   Finale", which trims to
    // "Finale".
    ui.click(ImGuiHarness::centre(view.title_field), publish_body(seen));
    type("Finale");
    publish_frame();
    ui.press_key(ImGuiKey_Enter, publish_body(seen));
    const auto published = cloud_commands_of<recorder_cloud::worker::CloudCommand::Publish>();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].title, "Finale");
}

TEST_F(Dialogs, DiscardKeepsTheTitleAndNoGameIsSentAsNoGame) {
    host_stopped();
    auto& c = app().model.publish_form;
    c.title = "Scrim";
    auto view = settled_publish();
    PublishDialogView seen;
    ui.click(ImGuiHarness::centre(view.toggle), publish_body(seen));  // "Changer"
    // The toggle opens the game search.
    ASSERT_TRUE(c.search);
    view = publish_frame();
    ASSERT_TRUE(view.shortcuts);
    EXPECT_FALSE(view.shortcuts->detected) << "nothing chosen yet";
    ui.click(ImGuiHarness::centre(view.shortcuts->no_game), publish_body(seen));
    ASSERT_TRUE(c.game);
    EXPECT_TRUE(std::holds_alternative<GameChoice::NoGame>(c.game->value));
    EXPECT_TRUE(c.search) << "\"Aucun jeu\" leaves the search open";
    view = publish_frame();
    EXPECT_TRUE(view.shortcuts->detected);

    // Discard sends one Discard command. It keeps the title but resets the game choice and closes
    // the search.
    ui.click(ImGuiHarness::centre(view.buttons.discard), publish_body(seen));
    EXPECT_EQ(cloud_commands_of<recorder_cloud::worker::CloudCommand::Discard>().size(), 1u);
    EXPECT_EQ(c.title, "Scrim");
    EXPECT_FALSE(c.game);
    EXPECT_FALSE(c.search);

    // An explicit NoGame must arrive as a choice in the command, unlike an empty game, which means
    // following the detection.
    c.game = GameChoice{GameChoice::NoGame{}};
    view = settled_publish();  // the card shrank with the search: centred again
    ui.click(ImGuiHarness::centre(view.buttons.publish), publish_body(seen));
    const auto published = cloud_commands_of<recorder_cloud::worker::CloudCommand::Publish>();
    ASSERT_EQ(published.size(), 1u);
    ASSERT_TRUE(published[0].game);
    EXPECT_TRUE(std::holds_alternative<GameChoice::NoGame>(published[0].game->value));
}

TEST_F(Dialogs, TypedSearchIsSentOnceSettledAndStaleResultsAreNotListed) {
    host_stopped();
    auto& c = app().model.publish_form;
    c.search = GameSearch{};
    auto view = settled_publish();
    PublishDialogView seen;
    ASSERT_TRUE(view.search_field);
    ui.click(ImGuiHarness::centre(*view.search_field), publish_body(seen));
    type("xo");
    publish_frame();
    // Typing stamps the edit time, and nothing is sent straight away.
    EXPECT_TRUE(c.search_edited_at);
    EXPECT_TRUE(cloud_commands_of<recorder_cloud::worker::CloudCommand::SearchGames>().empty());
    // 300 ms after the edit, the next frame sends the query.
    now += 300ms;
    publish_frame();
    const auto searched = cloud_commands_of<recorder_cloud::worker::CloudCommand::SearchGames>();
    ASSERT_EQ(searched.size(), 1u);
    EXPECT_EQ(searched[0].query, "xo");

    // Results of "xo" while "xon" is typed: only the free name is offered.
    c.search->results = {api::GameSummary{"game-xonotic", "Xonotic", std::nullopt, 2008}};
    // The new letter restarts the delay, and the search now reads "xon".
    type("n");
    view = publish_frame();
    ASSERT_TRUE(view.suggestions);
    // The results belong to another query and are hidden; only the free-name entry remains.
    EXPECT_TRUE(view.suggestions->games.empty());
    ASSERT_TRUE(view.suggestions->free_name);

    now += 300ms;
    publish_frame();
    // query_sent records the query that was sent, and results are checked against it.
    EXPECT_EQ(c.search->query_sent, "xon");
    view = publish_frame();
    EXPECT_TRUE(view.suggestions->games.empty()) << "the old results belong to \"xo\"";
    // These results match the sent query. Two frames pass so the list is laid out before the
    // click.
    c.search->results = {api::GameSummary{"game-xonotic", "Xonotic", std::nullopt, 2008}};
    view = publish_frame();
    view = publish_frame();
    ASSERT_EQ(view.suggestions->games.size(), 1u);
    ui.click(ImGuiHarness::centre(view.suggestions->games[0]), publish_body(seen));
    ASSERT_TRUE(c.game);
    // A picked suggestion becomes a Known choice carrying the game's id and name.
    EXPECT_EQ(*c.game, (GameChoice{GameChoice::Known{{"game-xonotic", "Xonotic"}}}));
    EXPECT_FALSE(c.search) << "a picked suggestion closes the search";
}

TEST_F(Dialogs, EscapeWhileAReportIsSendingLeavesTheDialogOpen) {
    auto& form = app().model.bug_report;
    form.open = true;
    form.title = "Le son coupe";
    auto body = [&] { draw_bug_report_dialog(app()); };
    // A first frame draws the dialog before any key reaches it.
    ui.frame(body);
    form.sending = true;
    // While a report is on its way, Escape is ignored.
    ui.press_key(ImGuiKey_Escape, body);
    EXPECT_TRUE(form.open);
    form.sending = false;
    ui.press_key(ImGuiKey_Escape, body);
    EXPECT_FALSE(form.open);
    EXPECT_EQ(form.title, "Le son coupe") << "the texts stay for the next opening";
}

TEST_F(Dialogs, SendChecksTheTextsThenSendsTheReport) {
    auto& form = app().model.bug_report;
    form.open = true;
    BugReportDialogView view;
    auto body = [&] { view = draw_bug_report_dialog(app()); };
    // Three frames settle the card so that the button rectangle is final.
    for (int i = 0; i < 3; ++i) ui.frame(body);

    // Nobody signed in: the button does nothing.
    form.title = "Le son coupe";
    form.description = "Après deux minutes de jeu, plus aucun son.";
    ui.click(ImGuiHarness::centre(view.buttons.send), body);
    // With no user signed in, the click starts nothing.
    EXPECT_FALSE(form.sending);

    app().model.controller.user = api::UserInfo{"u-ana", "ana"};
    // 4 characters: the title check refuses it before any command is sent.
    form.title = "éàüç";
    ui.frame(body);
    ui.click(ImGuiHarness::centre(view.buttons.send), body);
    EXPECT_EQ(form.error, std::optional<std::string>("Le titre doit faire au moins 5 caractères."));
    EXPECT_TRUE(h.take_cloud_commands().empty());

    form.title = "Le son coupe";
    // With the option ticked, the report holds only "OS" and no logs.
    form.omit_technical = true;
    ui.click(ImGuiHarness::centre(view.buttons.send), body);
    // A send sets sending and clears the earlier error.
    EXPECT_TRUE(form.sending);
    EXPECT_FALSE(form.error);
    const auto sent = cloud_commands_of<recorder_cloud::worker::CloudCommand::SendBugReport>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].report.context.size(), 1u);
    EXPECT_EQ(sent[0].report.context.at("OS"), operating_system());
    EXPECT_TRUE(sent[0].report.logs.empty());
    ui.frame(body);
    // sending is still set, so a second click queues nothing.
    ui.click(ImGuiHarness::centre(view.buttons.send), body);
    EXPECT_TRUE(h.take_cloud_commands().empty()) << "no second report while one is on its way";
}

// closes counts calls to the close callback handed to draw_quit_dialog.
class QuitDialog : public Dialogs {
protected:
    void sending() {
        // One pending upload at 7 of 9 in Confirming mode: together these make the dialog show.
        app().model.controller.uploads["pov-1"] = lumenta::session::UploadProgress{7, 9};
        app().model.quit_mode = QuitMode::Confirming;
    }
    QuitDialogView frame() {
        QuitDialogView view;
        ui.frame([&] { view = draw_quit_dialog(app(), [this] { ++closes; }); });
        return view;
    }
    std::function<void()> body(QuitDialogView& view) {
        return [this, &view] { view = draw_quit_dialog(app(), [this] { ++closes; }); };
    }
    QuitDialogView settled() {
        frame();
        frame();
        return frame();
    }
    int closes = 0;
};

TEST_F(QuitDialog, ShownOnlyWhileConfirmingWithSomethingPending) {
    app().model.quit_mode = QuitMode::Confirming;
    // Confirming alone, with nothing pending, does not show the dialog.
    EXPECT_FALSE(frame().shown);
    sending();
    EXPECT_TRUE(frame().shown);
    // AfterUploads hides the dialog even though an upload is pending.
    app().model.quit_mode = QuitMode::AfterUploads;
    EXPECT_FALSE(frame().shown);
}

TEST_F(QuitDialog, TheThreeButtons) {
    sending();
    app().model.controller.failed_uploads = 2;
    QuitDialogView seen;
    auto view = settled();
    // "Quit after" switches the mode, records the current failure count (2) so that later failures
    // can be told apart, and does not close the window.
    ui.click(ImGuiHarness::centre(view.quit_after), body(seen));
    EXPECT_EQ(app().model.quit_mode, QuitMode::AfterUploads);
    EXPECT_EQ(app().model.quit_failures_seen, 2u);
    EXPECT_EQ(closes, 0);

    app().model.quit_mode = QuitMode::Confirming;
    view = frame();
    // "Stay" returns to Normal.
    ui.click(ImGuiHarness::centre(view.stay), body(seen));
    EXPECT_EQ(app().model.quit_mode, QuitMode::Normal);

    app().model.quit_mode = QuitMode::Confirming;
    view = settled();
    // "Quit now" moves to Closing and calls the close callback once.
    ui.click(ImGuiHarness::centre(view.quit_now), body(seen));
    EXPECT_EQ(app().model.quit_mode, QuitMode::Closing);
    EXPECT_EQ(closes, 1);
}

TEST_F(QuitDialog, BackdropAndEscapeStayButNotWhileAPopupIsOpen) {
    sending();
    QuitDialogView seen;
    settled();
    // (5, 5) lies outside the centred card, on the backdrop, and counts as staying.
    ui.click(ImVec2(5, 5), body(seen));
    EXPECT_EQ(app().model.quit_mode, QuitMode::Normal) << "a click on the backdrop";

    app().model.quit_mode = QuitMode::Confirming;
    settled();
    bool open_popup = true;
    bool close_popup = false;
    // The popup is opened only on the first run and is drawn before the quit dialog. It closes
    // once close_popup is set.
    auto with_popup = [&] {
        if (open_popup) ImGui::OpenPopup("##probe");
        open_popup = false;
        if (ImGui::BeginPopup("##probe")) {
            ImGui::TextUnformatted("liste");
            if (close_popup) ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
        seen = draw_quit_dialog(app(), [this] { ++closes; });
    };
    // Two frames so that the popup is open when Escape arrives.
    ui.frame(with_popup);
    ui.frame(with_popup);
    ui.press_key(ImGuiKey_Escape, with_popup);
    EXPECT_EQ(app().model.quit_mode, QuitMode::Confirming) << "that Escape belongs to the popup";

    close_popup = true;
    // Three frames let the popup close before Escape is tried again.
    for (int i = 0; i < 3; ++i) ui.frame(with_popup);
    ui.press_key(ImGuiKey_Escape, with_popup);
    EXPECT_EQ(app().model.quit_mode, QuitMode::Normal);
}

TEST_F(QuitDialog, EscapeGoesToTheTopmostDialogOnly) {
    auto& form = app().model.bug_report;
    form.open = true;
    sending();
    QuitDialogView seen;
    // The quit dialog is drawn last, so it lies on top of the bug report.
    auto both = [&] {
        draw_bug_report_dialog(app());
        seen = draw_quit_dialog(app(), [this] { ++closes; });
    };
    for (int i = 0; i < 3; ++i) ui.frame(both);
    // The first Escape goes to the quit dialog only.
    ui.press_key(ImGuiKey_Escape, both);
    EXPECT_EQ(app().model.quit_mode, QuitMode::Normal);
    EXPECT_TRUE(form.open) << "the bug report lay under the quit dialog";
    // With the quit dialog gone, the next Escape closes the bug report.
    ui.press_key(ImGuiKey_Escape, both);
    EXPECT_FALSE(form.open);
}

}  // namespace
