// The marker shortcut's start-up choice, registration and press reading, with a fake hotkey
// service in place of the system's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumenta/hotkey/marker_hotkey.hpp"
#include "lumenta/hotkey/quit_menu_item.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/testing/log_lines.hpp"
#include "recorder_core/testing/scoped_env.hpp"

namespace {

using namespace lumenta::hotkey;
using lumenta::settings::Settings;
using recorder_core::Err;
using recorder_core::Result;
using recorder_core::testing::ScopedEnv;
namespace log = recorder_core::log;

// Shortcuts used by the tests, where 0 means no modifier.
const HotKey F8{0, KeyCode::F8};
const HotKey F9{0, KeyCode::F9};
const HotKey CONTROL_ALT_M{Modifiers::CONTROL | Modifiers::ALT, KeyCode::KeyM};

// What the fake service was asked, shared with the test after the service moved into the record.
struct Calls {
    // One line per service call, such as "register control+alt+KeyM".
    std::vector<std::string> log;
    std::optional<std::string> refusal;  // every registration fails with this text when set
    // The press handler given to the factory, kept so the test can deliver events itself.
    HotkeyHandler handler;
};

// Logs each call into the shared Calls. Registration fails with the refusal text when one is set,
// and unregistering always succeeds.
class FakeService final : public HotkeyService {
public:
    explicit FakeService(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

    Result<void, HotkeyError> register_hotkey(const HotKey& hotkey) override {
        calls_->log.push_back("register " + display_hotkey(hotkey));
        if (calls_->refusal) return Err(HotkeyError{*calls_->refusal});
        return {};
    }
    Result<void, HotkeyError> unregister_hotkey(const HotKey& hotkey) override {
        calls_->log.push_back("unregister " + display_hotkey(hotkey));
        return {};
    }

private:
    std::shared_ptr<Calls> calls_;
};

// Stores the handler that MarkerHotkey::start passes in, then returns a service that shares the
// same Calls.
HotkeyServiceFactory fake_factory(std::shared_ptr<Calls> calls) {
    return [calls](HotkeyHandler handler) -> Result<std::unique_ptr<HotkeyService>, HotkeyError> {
        calls->handler = std::move(handler);
        return std::unique_ptr<HotkeyService>(std::make_unique<FakeService>(calls));
    };
}

// Stands for a system where no hotkey service can be made; the text becomes the error.
HotkeyServiceFactory failing_factory(std::string text) {
    return [text](HotkeyHandler) -> Result<std::unique_ptr<HotkeyService>, HotkeyError> {
        return Err(HotkeyError{text});
    };
}

Settings settings_with(std::map<std::string, std::string> values) {
    Settings s;
    s.values = std::move(values);
    return s;
}

TEST(HotkeyStartUpChoice, EnvironmentThenSettingsThenF8) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::map<std::string, std::string> settings;
        std::string label;
        HotKey hotkey;
        bool forced;
    };
    const std::map<std::string, std::string> saved{{"marker_shortcut", "shift+control+KeyM"},
                                                   {"marker_shortcut_label", "Mon signet"}};
    const Case cases[] = {
        {"nothing", std::nullopt, {}, "F8", F8, false},
        {"environment", "ctrl+alt+KeyM", saved, "Ctrl+Alt+M", CONTROL_ALT_M, true},
        {"plain letter in environment", "KeyM", saved, "Mon signet",
         {Modifiers::SHIFT | Modifiers::CONTROL, KeyCode::KeyM}, false},
        {"malformed environment, no settings", "ctrl+", {}, "F8", F8, false},
        {"invalid UTF-8 in environment", "ctrl+alt+KeyM\xFF", {}, "F8", F8, false},
        {"settings without label", std::nullopt, {{"marker_shortcut", "alt+F9"}}, "Alt+F9",
         {Modifiers::ALT, KeyCode::F9}, false},
        {"settings with empty label", std::nullopt, {{"marker_shortcut", "F9"}, {"marker_shortcut_label", ""}}, "F9",
         F9, false},
        {"label not matching the combination", std::nullopt,
         {{"marker_shortcut", "F9"}, {"marker_shortcut_label", "n'importe quoi"}}, "n'importe quoi", F9, false},
        {"rejected settings value", std::nullopt, {{"marker_shortcut", "KeyA"}, {"marker_shortcut_label", "A"}}, "F8",
         F8, false},
        {"label alone", std::nullopt, {{"marker_shortcut_label", "⌃M"}}, "F8", F8, false},
        {"label written with the old glyphs", std::nullopt,
         {{"marker_shortcut", "control+Minus"}, {"marker_shortcut_label", "⌃-"}}, "Ctrl+\u2212",
         {Modifiers::CONTROL, KeyCode::Minus}, false},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        // Each case sets or removes KR_MARKER_KEY itself, so the test's own environment cannot
        // decide a case.
        if (c.env) {
            env.set("KR_MARKER_KEY", *c.env);
        } else {
            env.unset("KR_MARKER_KEY");
        }
        const ShortcutChoice choice = choose_shortcut(settings_with(c.settings));
        EXPECT_EQ(choice.label, c.label) << c.name;
        EXPECT_EQ(choice.hotkey, c.hotkey) << c.name;
        EXPECT_EQ(choice.forced, c.forced) << c.name;
    }
}

TEST(HotkeyStartUp, RegistersTheChosenShortcut) {
    ScopedEnv env;
    env.set("KR_MARKER_KEY", "control+alt+KeyM");
    auto calls = std::make_shared<Calls>();
    // start chooses the shortcut, builds the service through the factory and registers the choice
    // once.
    auto started = MarkerHotkey::start(Settings{}, [] {}, fake_factory(calls));
    const MarkerHotkey& marker = started.hotkey;
    EXPECT_TRUE(started.shortcut_forced);
    EXPECT_EQ(marker.shortcut, CONTROL_ALT_M);
    EXPECT_EQ(marker.label, "Ctrl+Alt+M");
    EXPECT_EQ(marker.current, CONTROL_ALT_M);
    EXPECT_EQ(marker.manager_error, std::nullopt);
    EXPECT_EQ(calls->log, std::vector<std::string>{"register control+alt+KeyM"});
}

// When the factory fails, start still returns a hotkey with no manager and the default F8, keeps
// the service's text and logs a warning.
TEST(HotkeyStartUp, WithoutAServiceEveryRegistrationFailsWithItsText) {
    const recorder_core::testing::LogLines logged;
    ScopedEnv env;
    env.unset("KR_MARKER_KEY");
    auto started = MarkerHotkey::start(Settings{}, [] {}, failing_factory("aucun affichage X11 (DISPLAY absent)"));
    MarkerHotkey& marker = started.hotkey;
    EXPECT_EQ(marker.manager, nullptr);
    EXPECT_EQ(marker.current, std::nullopt);
    EXPECT_EQ(marker.shortcut, F8);
    EXPECT_EQ(marker.manager_error, "aucun affichage X11 (DISPLAY absent)");
    EXPECT_TRUE(logged.has("WARN lumenta::hotkey: raccourci global indisponible : aucun affichage X11 (DISPLAY absent)"));

    // Without a manager, registering returns the stored error text; once that is cleared, it
    // returns a fixed generic text.
    auto again = marker.register_hotkey(F9);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), "aucun affichage X11 (DISPLAY absent)");
    marker.manager_error.reset();
    auto bare = marker.register_hotkey(F9);
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(bare.error().display(), "raccourcis globaux indisponibles");
}

TEST(HotkeyStartUp, ARefusedShortcutLeavesTheServiceTextAndAWarning) {
    const recorder_core::testing::LogLines logged;
    ScopedEnv env;
    env.unset("KR_MARKER_KEY");
    auto calls = std::make_shared<Calls>();
    calls->refusal = "combinaison déjà réservée par une autre application";
    auto started =
        MarkerHotkey::start(settings_with({{"marker_shortcut", "control+alt+KeyM"}}), [] {}, fake_factory(calls));
    const MarkerHotkey& marker = started.hotkey;
    // The service exists but refused, so nothing is current, while the configured shortcut and the
    // refusal text are kept and the warning names the shortcut.
    EXPECT_NE(marker.manager, nullptr);
    EXPECT_EQ(marker.current, std::nullopt);
    EXPECT_EQ(marker.shortcut, CONTROL_ALT_M);
    EXPECT_EQ(marker.manager_error, "combinaison déjà réservée par une autre application");
    EXPECT_TRUE(logged.has("WARN lumenta::hotkey: raccourci marqueur refusé : combinaison déjà réservée par une autre "
                         "application shortcut=\"control+alt+KeyM\""));
}

TEST(HotkeyRegistration, ReplacesTheRegisteredCombinationAndForgetsItOnFailure) {
    ScopedEnv env;
    env.unset("KR_MARKER_KEY");
    auto calls = std::make_shared<Calls>();
    auto started = MarkerHotkey::start(Settings{}, [] {}, fake_factory(calls));
    MarkerHotkey& marker = started.hotkey;

    // register_hotkey first unregisters the current combination, as the call log below shows.
    ASSERT_TRUE(marker.register_hotkey(CONTROL_ALT_M).ok());
    EXPECT_EQ(marker.current, CONTROL_ALT_M);
    // Registration never touches the configured shortcut or the stored error: the caller does.
    EXPECT_EQ(marker.shortcut, F8);

    calls->refusal = "refusé";
    auto refused = marker.register_hotkey(F9);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "refusé");
    // A refusal leaves nothing registered, because the old combination was already unregistered
    // before the attempt.
    EXPECT_EQ(marker.current, std::nullopt);
    EXPECT_EQ(marker.manager_error, std::nullopt);

    marker.unregister_current();  // nothing registered: no call
    // F8 comes from start, and each later registration is preceded by an unregister of the
    // combination then current.
    EXPECT_EQ(calls->log, (std::vector<std::string>{"register F8", "unregister F8", "register control+alt+KeyM",
                                                    "unregister control+alt+KeyM", "register F9"}));
}

TEST(HotkeyPresses, OnlyPressesOfTheRegisteredCombinationComeThrough) {
    ScopedEnv env;
    env.unset("KR_MARKER_KEY");
    auto calls = std::make_shared<Calls>();
    int repaints = 0;
    auto started = MarkerHotkey::start(Settings{}, [&] { ++repaints; }, fake_factory(calls));
    MarkerHotkey& marker = started.hotkey;
    // The handler that start gave to the factory; calling it stands in for the system reporting a
    // key.
    const HotkeyHandler& deliver = calls->handler;
    using State = HotkeyEvent::State;

    const auto before = std::chrono::system_clock::now();
    deliver({F8.id(), State::Pressed});
    deliver({F8.id(), State::Released});
    deliver({CONTROL_ALT_M.id(), State::Pressed});  // a stale combination
    deliver({F8.id(), State::Pressed});
    // Every press asks for a repaint, the stale one included; the single release does not.
    EXPECT_EQ(repaints, 3) << "a release asks for nothing";

    // Of the three presses, only the two for F8, the registered combination, come out. They come
    // in order, with times between the first delivery and the read.
    auto first = marker.next_press();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, F8.id());
    EXPECT_GE(first->time, before);
    EXPECT_LE(first->time, std::chrono::system_clock::now());
    auto second = marker.next_press();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, F8.id());
    EXPECT_GE(second->time, first->time);
    EXPECT_FALSE(marker.next_press());

    // While nothing is registered (capture mode), presses are dropped, not kept for later.
    marker.unregister_current();
    deliver({F8.id(), State::Pressed});
    EXPECT_FALSE(marker.next_press());
    ASSERT_TRUE(marker.register_hotkey(F8).ok());
    EXPECT_FALSE(marker.next_press());
    // A press delivered while nothing was registered is not returned, even after F8 is registered
    // again, and nothing is left in events.
    EXPECT_EQ(marker.events.size(), 0u);
}

TEST(HotkeyPresses, ACallbackOutlivingTheChannelIgnoresPresses) {
    // Builds the callback directly on a channel, to test it on its own.
    auto [tx, rx] = recorder_core::channel::unbounded<MarkerPress>();
    int repaints = 0;
    HotkeyHandler callback = hotkey_callback(tx, [&] { ++repaints; });
    // With the receiving end closed, the press cannot be queued.
    rx.close();
    callback({F8.id(), HotkeyEvent::State::Pressed});
    // The repaint is still requested, and the call returns without failing.
    EXPECT_EQ(repaints, 1);
}

TEST(HotkeyQuitItem, SaysOnceThatThereIsNoMenuToRewire) {
    log::PipelineOptions options;
    // The debug level lets the debug line from rewire_quit_menu_item through.
    options.filter = *log::Filter::parse("debug");
    options.color = false;
    const log::ScopedPipeline pipeline(std::move(options));

    const recorder_core::testing::LogLines logged;
    bool patched = false;
    rewire_quit_menu_item(patched);
    // The second call finds patched already set and logs nothing more.
    rewire_quit_menu_item(patched);
    EXPECT_TRUE(patched);
    const auto lines = logged.lines();
    // Counts the captured lines that end in the given text, ignoring whatever comes before it.
    const auto said = [&](std::string_view text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(text); });
    };
    // The desktop's close comes as a close request, which the quit flow answers: nothing quits
    // without confirmation, and the line says so.
    EXPECT_EQ(said("DEBUG lumenta::quit: pas de menu d'application : la fermeture du bureau passe par la demande de fermeture"), 1);
    // No line may say that the desktop shortcut closes without confirmation.
    EXPECT_EQ(said("Super+Q ferme sans confirmation"), 0);
}

}  // namespace
