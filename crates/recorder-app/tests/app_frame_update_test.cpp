// The frame's state changes against a RecorderApp whose engine and worker are test channels.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include "app_test_support.hpp"
#include "lumenta/app/frame_update.hpp"
#include "lumenta/app/shortcut_capture.hpp"
#include "lumenta/app/toast_layer.hpp"
#include "lumenta/app/window_layout.hpp"

namespace {

using namespace lumenta::app;
using namespace lumenta::app::testing;
using namespace std::chrono_literals;
namespace api = recorder_cloud::api;
using recorder_engine::EngineState;

// The toast texts, oldest first.
std::vector<std::string> toast_texts(const RecorderApp& app) {
    std::vector<std::string> out;
    for (const auto& t : app.model.toasts) out.push_back(t.text);
    return out;
}

TEST(FrameCloudEvents, ToastsComeAfterTheWholeBatchInArrivalOrder) {
    AppHarness h;
    // All five events are handled in one call. Only SignedIn and Error produce toasts, and in that
    // order; LoginStarted, UploadStarted and UploadProgress add none.
    h.cloud_events.send(CloudEvent::LoginStarted{});
    h.cloud_events.send(CloudEvent::SignedIn{api::UserInfo{"u1", "ana"}});
    h.cloud_events.send(CloudEvent::UploadStarted{"pov-1"});
    h.cloud_events.send(CloudEvent::Error{"service injoignable"});
    h.cloud_events.send(CloudEvent::UploadProgress{"pov-1", 5, 10});
    handle_cloud_events(*h.app);
    EXPECT_EQ(toast_texts(*h.app), (std::vector<std::string>{"Connecté à Korvala : ana", "service injoignable"}));
    // SignedIn ends the pending login and stores the user.
    EXPECT_FALSE(h.app->model.controller.login_pending);
    ASSERT_TRUE(h.app->model.controller.user);
    EXPECT_EQ(h.app->model.controller.user->username, "ana");
    // The later progress event overwrites the upload's entry with sent 5 of total 10.
    EXPECT_EQ(h.app->model.controller.uploads.at("pov-1"), (lumenta::session::UploadProgress{5, 10}));
}

TEST(FrameCloudEvents, UploadsGameResultsAndBugReports) {
    AppHarness h;
    auto& c = h.app->model.controller;
    // A failure without an entry still counts: the quit flow watches the count.
    h.cloud_events.send(CloudEvent::UploadFailed{"unknown", "coupé"});
    // Results for an older query are dropped.
    auto& search = h.app->model.publish_form.search;
    search = lumenta::model::GameSearch{"zel", "zel", {api::GameSummary{"g1", "Zelda", std::nullopt, std::nullopt}}};
    // The search stands at "zel", so results for "ze" are dropped and Zelda stays listed.
    h.cloud_events.send(CloudEvent::GameResults{"ze", {api::GameSummary{"g2", "Zeus", std::nullopt, std::nullopt}}});
    h.app->model.bug_report = BugReportForm{"titre", "description", std::nullopt, true, false, true};
    // A failed report clears sending, keeps the dialog open and stores the message as the form
    // error, with no toast.
    h.cloud_events.send(CloudEvent::BugReportFailed{"réseau"});
    handle_cloud_events(*h.app);
    EXPECT_EQ(c.failed_uploads, 1u);
    ASSERT_EQ(search->results.size(), 1u);
    EXPECT_EQ(search->results[0].name, "Zelda");
    EXPECT_FALSE(h.app->model.bug_report.sending);
    EXPECT_TRUE(h.app->model.bug_report.open);
    EXPECT_EQ(h.app->model.bug_report.error, std::optional<std::string>("réseau"));
    // The upload failure is the only toast here; the report failure shows inside the dialog
    // instead.
    EXPECT_EQ(toast_texts(*h.app), (std::vector<std::string>{"Échec de l'envoi de la vidéo : coupé"}));

    // A sent report closes the dialog, clears its texts and error, and toasts the number the
    // service returned.
    h.cloud_events.send(CloudEvent::BugReportSent{17});
    handle_cloud_events(*h.app);
    EXPECT_FALSE(h.app->model.bug_report.open);
    EXPECT_TRUE(h.app->model.bug_report.title.empty());
    EXPECT_FALSE(h.app->model.bug_report.error);
    EXPECT_EQ(h.app->model.toasts.back().text, "Merci ! Votre signalement n° 17 est bien arrivé.");
}

TEST(FrameToasts, ARepeatedTextRefreshesOneToastInsteadOfStacking) {
    AppHarness h;
    // Each round handles one Error with the same text, and the text is never duplicated in the
    // list.
    for (int i = 0; i < 5; ++i) {
        h.cloud_events.send(CloudEvent::Error{"Korvala injoignable"});
        handle_cloud_events(*h.app);
    }
    // A different text adds a second toast after the first.
    h.app->model.push_toast("autre");
    EXPECT_EQ(toast_texts(*h.app), (std::vector<std::string>{"Korvala injoignable", "autre"}));
}

TEST(FrameToasts, AnchorRisesAboveTheQuitBanner) {
    // For 1200×760 the anchor sits 16 px from the right (1184) and 92 px from the bottom (668).
    // The banner lifts it 64 px, which is the banner height in the layout test.
    const ImVec2 display(1200, 760);
    EXPECT_EQ(toast_anchor(display, false).x, 1184);
    EXPECT_EQ(toast_anchor(display, false).y, 668);
    EXPECT_EQ(toast_anchor(display, false).y - toast_anchor(display, true).y, 64);
}

TEST(FrameEngineEvents, RecordingTimerAndEncoderLine) {
    AppHarness h;
    const auto started = std::chrono::steady_clock::now();
    h.engine_events.send(EngineEvent::StateChanged{EngineState::Recording});
    h.engine_events.send(EngineEvent::RecordingStarted{"/tmp/a.mp4", started, std::chrono::system_clock::now()});
    h.engine_events.send(EngineEvent::EncoderStarted{"libx264", 1920, 1080});
    // An error while still recording keeps the timer.
    h.engine_events.send(EngineEvent::Error{"capture : perdue"});
    handle_engine_events(*h.app);
    EXPECT_EQ(h.app->model.engine_state, EngineState::Recording);
    EXPECT_EQ(h.app->model.recording_started_at, started);
    // The " · 30 FPS" part is not in the event; the line adds it to the encoder name and size.
    EXPECT_EQ(h.app->model.encoder_line, std::optional<std::string>("libx264 · 1920×1080 · 30 FPS"));
    EXPECT_EQ(toast_texts(*h.app), (std::vector<std::string>{"capture : perdue"}));

    h.engine_events.send(EngineEvent::StateChanged{EngineState::Idle});
    // Idle followed by the finished take clears the timer and stores the last recording.
    h.engine_events.send(EngineEvent::RecordingFinished{"/tmp/a.mp4", "libx264", 2s, 60, 1000, 1920, 1080, {}});
    handle_engine_events(*h.app);
    EXPECT_FALSE(h.app->model.recording_started_at);
    ASSERT_TRUE(h.app->model.last_recording);
    EXPECT_EQ(h.app->model.toasts.back().text, "Enregistré : /tmp/a.mp4");
}

// The end-of-take toast says what the file lacks and whether it will reach the service.
TEST(FrameEngineEvents, TheRecordedToastNamesLostSourcesAndAnUnsentFile) {
    using recorder_capture::SourceLoss;
    // Each loss is shown with one decimal and a comma: 5 s gives "5,0 s" and 9 940 ms gives "9,9
    // s". Several losses are joined by ", ", and " · non envoyé" is added when the path is in
    // unsent_files.
    const struct {
        std::vector<SourceLoss> lost;
        bool unsent;
        const char* toast;
    } cases[] = {
        {{}, false, "Enregistré : /tmp/a.mp4"},
        {{{SourceLoss::Source::SystemSound, 5s, "Connection terminated"}}, false,
         "Enregistré : /tmp/a.mp4 · son du jeu perdu à 5,0 s"},
        {{{SourceLoss::Source::Video, 9'940ms, "x"}, {SourceLoss::Source::Microphone, 12s, "y"}}, true,
         "Enregistré : /tmp/a.mp4 · image perdue à 9,9 s, micro perdu à 12,0 s · non envoyé"},
    };
    for (const auto& c : cases) {
        // A fresh harness per case, so the back of the toast list is this case's toast.
        AppHarness h;
        if (c.unsent) h.app->model.controller.unsent_files.insert("/tmp/a.mp4");
        h.engine_events.send(EngineEvent::RecordingFinished{"/tmp/a.mp4", "libx264", 2s, 60, 1000, 1920, 1080, c.lost});
        handle_engine_events(*h.app);
        EXPECT_EQ(h.app->model.toasts.back().text, c.toast);
    }
}

TEST(FrameEngineEvents, AnErrorWhileIdleStopsTheTimer) {
    AppHarness h;
    h.app->model.recording_started_at = std::chrono::steady_clock::now();
    // With no state change to Recording, the error stops the timer.
    h.engine_events.send(EngineEvent::Error{"encodeur : échec"});
    handle_engine_events(*h.app);
    EXPECT_FALSE(h.app->model.recording_started_at);
}

TEST(WindowLayout, PanelsTakeTheirPlaces) {
    struct Case {
        bool recording, session, banner;
        SidePanel side;
        CentralBottom bottom;
    };
    // Idle gets the settings column and the session panel. Recording alone gets no side panel and
    // the audio panel. Recording in a session gets the session list.
    for (const auto& c : {Case{false, false, false, SidePanel::SettingsColumn, CentralBottom::SessionPanel},
                          Case{false, true, true, SidePanel::SettingsColumn, CentralBottom::SessionPanel},
                          Case{true, false, false, SidePanel::None, CentralBottom::AudioPanel},
                          Case{true, true, false, SidePanel::SessionList, CentralBottom::AudioPanel}}) {
        // The last field is the central bottom panel's height, 100.
        const auto l = layout_panels(LayoutInput{1200, 760, c.recording, c.session, c.banner, 100});
        EXPECT_EQ(l.side, c.side);
        EXPECT_EQ(l.central_bottom, c.bottom);
        EXPECT_EQ(l.top_bar, (PanelRect{0, 0, 1200, 56}));
        // The record panel takes the bottom 76 px (760 − 76 = 684), and the top bar the first 56.
        EXPECT_EQ(l.record_panel, (PanelRect{0, 684, 1200, 76}));
        // A shown banner takes 64 px above the record panel, so the content ends at 620 instead of
        // 684.
        const float bottom = c.banner ? 620 : 684;
        if (c.banner) {
            EXPECT_EQ(*l.quit_banner, (PanelRect{0, 620, 1200, 64}));
        }
        // Idle case: the settings column is 320 wide, so the centre starts at 320 and spans 880.
        // The preview is 684 − 100 − 56 = 528 high.
        const float left = c.side == SidePanel::SettingsColumn ? 320 : 0;
        const float width = 1200 - (c.side == SidePanel::None ? 0 : (c.side == SidePanel::SessionList ? 340 : 320));
        if (c.side == SidePanel::SessionList) {
            EXPECT_EQ(*l.side_rect, (PanelRect{860, 56, 340, bottom - 56})) << "the session list is on the right";
        }
        EXPECT_EQ(l.central_bottom_rect, (PanelRect{left, bottom - 100, width, 100}));
        // The preview fills the space between the top bar and the central bottom panel.
        EXPECT_EQ(l.preview, (PanelRect{left, 56, width, bottom - 100 - 56}));
    }
}

// Capture mode: key presses of one frame to outcomes.
TEST(ShortcutCapture, PressesToOutcomes) {
    struct Case {
        const char* name;
        std::vector<CapturedKey> presses;
        std::optional<std::string> refusal;
        bool still_capturing;
        std::optional<std::string> error;
        std::optional<std::string> saved;  // marker_shortcut in the settings file
        std::optional<std::string> toast;
    };
    const std::string needs = "Ajoute Ctrl, Alt ou Super à cette touche (seule, elle gênerait la saisie en jeu).";
    // Shift alone is only a modifier: capture goes on with no error. A letter needs Ctrl, Alt or
    // Super; Shift with F5 is enough. Escape alone cancels, but with a modifier it is refused. The
    // keypad is refused. A system refusal keeps capture open and quotes its reason.
    const std::vector<Case> cases{
        {"shift alone", {{GLFW_KEY_LEFT_SHIFT, GLFW_MOD_SHIFT, std::nullopt}}, {}, true, {}, {}, {}},
        {"plain letter", {{GLFW_KEY_A, 0, "a"}}, {}, true, needs, {}, {}},
        {"escape cancels", {{GLFW_KEY_A, 0, "a"}, {GLFW_KEY_ESCAPE, 0, std::nullopt}}, {}, false, {}, {}, {}},
        {"escape with a modifier", {{GLFW_KEY_ESCAPE, GLFW_MOD_SUPER, std::nullopt}}, {}, true,
         "La touche Échap ne peut pas servir de raccourci global.", {}, {}},
        {"numeric pad", {{GLFW_KEY_KP_5, GLFW_MOD_CONTROL, "5"}}, {}, true,
         "La touche 5 ne peut pas servir de raccourci global.", {}, {}},
        {"shift F5", {{GLFW_KEY_F5, GLFW_MOD_SHIFT, std::nullopt}}, {}, false, {}, "shift+F5", "Raccourci du marqueur : Maj+F5"},
        {"ctrl alt M", {{GLFW_KEY_M, GLFW_MOD_CONTROL | GLFW_MOD_ALT, "m"}}, {}, false, {}, "control+alt+KeyM",
         "Raccourci du marqueur : Ctrl+Alt+M"},
        // AZERTY: the Q position types "a": the code follows the position, the label the layout.
        {"azerty", {{GLFW_KEY_Q, GLFW_MOD_CONTROL, "a"}}, {}, false, {}, "control+KeyQ", "Raccourci du marqueur : Ctrl+A"},
        // The keys the label table names read the same captured as read from the settings.
        {"ctrl minus", {{GLFW_KEY_MINUS, GLFW_MOD_CONTROL, "-"}}, {}, false, {}, "control+Minus",
         "Raccourci du marqueur : Ctrl+\u2212"},
        {"ctrl quote", {{GLFW_KEY_APOSTROPHE, GLFW_MOD_CONTROL, "'"}}, {}, false, {}, "control+Quote",
         "Raccourci du marqueur : Ctrl+Quote"},
        {"refused by the system", {{GLFW_KEY_F9, 0, std::nullopt}}, "BadAccess", true,
         "F9 est déjà pris ou refusé par le système (BadAccess). Essaie une autre combinaison.", {}, {}},
    };
    for (const auto& c : cases) {
        AppHarness h;
        // A set refusal makes registering the shortcut fail with that text, which the error
        // message quotes.
        h.hotkey_calls->refusal = c.refusal;
        h.app->model.capturing_shortcut = true;
        run_shortcut_capture(*h.app, c.presses);
        EXPECT_EQ(h.app->model.capturing_shortcut, c.still_capturing) << c.name;
        EXPECT_EQ(h.app->model.shortcut_error, c.error) << c.name;
        // The settings file is read back from disk, so "saved" means actually written.
        const auto saved = lumenta::settings::Settings::load_from(h.folder() / "settings.txt");
        EXPECT_EQ(saved.get("marker_shortcut"), c.saved) << c.name;
        if (c.toast) {
            ASSERT_FALSE(h.app->model.toasts.empty()) << c.name;
            EXPECT_EQ(h.app->model.toasts.back().text, *c.toast) << c.name;
        } else {
            // Only an accepted shortcut produces a toast.
            EXPECT_TRUE(h.app->model.toasts.empty()) << c.name;
        }
    }
}

TEST(ShortcutCapture, OnlyPressesAndRepeatsAreTakenFromTheWidgetsWhileCapturing) {
    AppHarness h;
    using lumenta::window::KeyEvent;
    const KeyEvent press{GLFW_KEY_SPACE, 65, GLFW_PRESS, 0};
    const KeyEvent repeat{GLFW_KEY_SPACE, 65, GLFW_REPEAT, 0};
    const KeyEvent release{GLFW_KEY_SPACE, 65, GLFW_RELEASE, 0};
    // The return value tells whether capture took the key away from ImGui.
    EXPECT_FALSE(take_capture_key(*h.app, press)) << "not capturing: every key goes to ImGui";
    h.app->model.capturing_shortcut = true;
    EXPECT_TRUE(take_capture_key(*h.app, press));
    EXPECT_TRUE(take_capture_key(*h.app, repeat));
    // Space held when "Modifier" was pressed: its release must reach ImGui, or it stays down there.
    EXPECT_FALSE(take_capture_key(*h.app, release));
    // The press is recorded and the repeat adds no entry.
    ASSERT_EQ(h.app->captured_keys.size(), 1u) << "a repeat is no new press";
    EXPECT_EQ(h.app->captured_keys[0].glfw_key, GLFW_KEY_SPACE);
}

TEST(ShortcutCapture, AFailedSaveStillActivatesTheShortcut) {
    AppHarness h;
    // The settings path runs through "deeper", which is about to be created as a plain file.
    h.app->settings.path = h.folder() / "missing" / "deeper" / "settings.txt";
    std::filesystem::create_directories(h.folder() / "missing");
    // A file where the folder should be: the save cannot create it.
    { std::ofstream(h.folder() / "missing" / "deeper") << "x"; }
    h.app->model.capturing_shortcut = true;
    run_shortcut_capture(*h.app, {{GLFW_KEY_F7, 0, std::nullopt}});
    EXPECT_FALSE(h.app->model.capturing_shortcut);
    // F7 with no modifier is active even though the save failed.
    EXPECT_EQ(h.app->hotkey.shortcut, (lumenta::hotkey::HotKey{0, lumenta::hotkey::KeyCode::F7}));
    ASSERT_FALSE(h.app->model.toasts.empty());
    // rfind at position 0 checks that the toast starts with this text; the failure reason that
    // follows varies.
    EXPECT_EQ(h.app->model.toasts.back().text.rfind("Raccourci F7 actif, mais pas sauvegardé (", 0), 0u) << h.app->model.toasts.back().text;
}

TEST(ShortcutCapture, EveryGlfwKeyWithACodeMapsToADistinctKey) {
    std::set<lumenta::hotkey::KeyCode> seen;
    int mapped = 0;
    // Keys that have no code are skipped; every code that is returned must be new.
    for (int key = GLFW_KEY_SPACE; key <= GLFW_KEY_LAST; ++key) {
        if (auto code = key_code_from_glfw(key)) {
            EXPECT_TRUE(seen.insert(*code).second) << key;
            ++mapped;
        }
    }
    // 26 + 10 + 24 + 13 + 13 + 3 = 89 mapped keys.
    EXPECT_EQ(mapped, 26 + 10 + 24 + 13 + 13 + 3) << "letters, digits, F1–F24, Space and punctuation, editing and arrows, system keys";
}

}  // namespace
