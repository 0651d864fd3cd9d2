// The X11 hotkey service and the marker shortcut on a real X server: presses from another
// client through XTEST, grabs held by another client, lock keys and auto-repeat.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "hotkey_x11_support.hpp"
#include "lumenta/hotkey/marker_hotkey.hpp"
#include "lumenta/hotkey/x11_hotkey_service.hpp"
#include "lumenta/hotkey/x11_keycode.hpp"
#include "recorder_core/channel.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/testing/scoped_env.hpp"
#include "recorder_core/thread_name.hpp"

namespace {

using namespace lumenta::hotkey;
using namespace std::chrono_literals;
using hotkey_test::OtherClient;
using hotkey_test::PrivateDisplay;
using lumenta::hotkey::x11::X11HotkeyService;
using recorder_core::testing::ScopedEnv;
namespace channel = recorder_core::channel;

// Long enough for a loaded machine; only reached when something is wrong.
constexpr auto ARRIVAL = 5s;

const HotKey F8{0, KeyCode::F8};
const HotKey F9{0, KeyCode::F9};
const HotKey CONTROL_ALT_M{Modifiers::CONTROL | Modifiers::ALT, KeyCode::KeyM};
const HotKey SUPER_SHIFT_K{Modifiers::SUPER | Modifiers::SHIFT, KeyCode::KeyK};

constexpr std::uint16_t X_CONTROL_ALT = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
constexpr std::uint16_t X_NUM_LOCK = XCB_MOD_MASK_2;
constexpr std::uint16_t X_CAPS_LOCK = XCB_MOD_MASK_LOCK;

struct Delivered {
    HotkeyEvent event;
    std::string thread;
};

// A private display, a client that types on it, and the service under test.
struct Session {
    PrivateDisplay display;
    OtherClient other;
    channel::Receiver<Delivered> delivered;
    std::unique_ptr<X11HotkeyService> service;

    explicit Session(std::vector<std::string> server_args = {})
        : display(std::move(server_args)), other(display.name()) {
        auto [tx, rx] = channel::unbounded<Delivered>();
        delivered = std::move(rx);
        auto connected = X11HotkeyService::connect(
            [tx = tx](const HotkeyEvent& event) mutable { tx.send({event, recorder_core::current_thread_name()}); },
            display.name());
        if (!connected.ok()) throw std::runtime_error(connected.error().display());
        service = std::move(connected).value();
    }

    // The next press the service delivered (releases skipped).
    std::optional<Delivered> next_press() {
        for (;;) {
            auto r = delivered.recv_timeout(ARRIVAL);
            if (!r.ok()) return std::nullopt;
            if (r->event.state == HotkeyEvent::State::Pressed) return std::move(*r.value);
        }
    }

    // The ids of every press delivered up to and including the next press of F9, which the
    // test has registered and tapped last: events arrive in order, so nothing else can follow.
    std::vector<std::uint32_t> presses_until_f9() {
        std::vector<std::uint32_t> ids;
        while (auto press = next_press()) {
            ids.push_back(press->event.id);
            if (press->event.id == F9.id()) break;
        }
        return ids;
    }
};

void expect_ok(const recorder_core::Result<void, HotkeyError>& r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
}

// Key names lead where the server gives them (servers not numbering keys as evdev does); the
// evdev code + 8 is the rule otherwise.
TEST(HotkeyX11Keycodes, ByXkbNameElseByEvdevCode) {
    auto names = std::make_unique<lumenta_xkb_key_names>();
    std::memcpy(names->key[38], "AD01", 4);  // Q named at another key code than evdev's 24
    std::memcpy(names->key[51], "BKSL", 4);
    std::memcpy(names->alias[0], "FK08", 4);  // F8 known only through an alias
    std::memcpy(names->real[0], "I200", 4);
    std::memcpy(names->key[200], "I200", 4);
    names->alias_count = 1;
    const struct {
        KeyCode key;
        const lumenta_xkb_key_names* names;
        std::optional<std::uint8_t> expected;
    } cases[] = {
        {KeyCode::KeyQ, nullptr, 24},
        {KeyCode::KeyA, nullptr, 38},
        {KeyCode::F8, nullptr, 74},
        {KeyCode::Numpad7, nullptr, 79},
        {KeyCode::MediaPlayPause, nullptr, 172},
        {KeyCode::KeyQ, names.get(), 38},
        {KeyCode::Backslash, names.get(), 51},
        {KeyCode::F8, names.get(), 200},
        {KeyCode::KeyW, names.get(), 25},  // not named by this server: evdev
        {KeyCode::Fn, nullptr, std::nullopt},
        {KeyCode::F35, names.get(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(x11::keycode_for(c.key, c.names), c.expected)
            << key_code_name(c.key) << (c.names ? " with names" : "");
    }
}

TEST(HotkeyX11, PressesFromAnotherClientArriveWithTheirIdOnTheServiceThread) {
    Session s;
    expect_ok(s.service->register_hotkey(F8));
    expect_ok(s.service->register_hotkey(CONTROL_ALT_M));
    expect_ok(s.service->register_hotkey(SUPER_SHIFT_K));

    s.other.tap({}, XK_F8);
    auto press = s.delivered.recv_timeout(ARRIVAL);
    ASSERT_TRUE(press.ok());
    EXPECT_EQ(press->event.id, F8.id());
    EXPECT_EQ(press->event.state, HotkeyEvent::State::Pressed);
    EXPECT_EQ(press->thread, "hotkey-x11");
    auto release = s.delivered.recv_timeout(ARRIVAL);
    ASSERT_TRUE(release.ok());
    EXPECT_EQ(release->event.id, F8.id());
    EXPECT_EQ(release->event.state, HotkeyEvent::State::Released);

    s.other.tap({XK_Control_L, XK_Alt_L}, XK_m);
    auto control_alt_m = s.next_press();
    ASSERT_TRUE(control_alt_m);
    EXPECT_EQ(control_alt_m->event.id, CONTROL_ALT_M.id());

    // Command is the Super key.
    s.other.tap({XK_Super_L, XK_Shift_L}, XK_k);
    auto super_shift_k = s.next_press();
    ASSERT_TRUE(super_shift_k);
    EXPECT_EQ(super_shift_k->event.id, SUPER_SHIFT_K.id());

    // The same keys with other modifiers are not the combination.
    expect_ok(s.service->register_hotkey(F9));
    s.other.tap({}, XK_m);
    s.other.tap({XK_Control_L}, XK_m);
    s.other.tap({XK_Shift_L}, XK_F8);
    s.other.tap({}, XK_F9);
    EXPECT_EQ(s.presses_until_f9(), std::vector<std::uint32_t>{F9.id()});
}

// A shortcut names a physical key: KeyQ is the key in the Q position, which types "a" on an
// AZERTY layout, and the key that types "q" there is not the shortcut.
TEST(HotkeyX11, KeysAreGrabbedByPositionWhateverTheLayout) {
    Session s;
    expect_ok(s.service->register_hotkey(F9));
    const HotKey control_q{Modifiers::CONTROL, KeyCode::KeyQ};
    const HotKey control_z{Modifiers::CONTROL, KeyCode::KeyZ};
    const struct {
        const char* layout;
        bool switch_after_registering;
        HotKey hotkey;
        xcb_keysym_t typed_by_the_key;  // what the current layout types on that key
        xcb_keysym_t us_symbol;         // what the US layout types on it, found elsewhere here
    } cases[] = {
        {"us", false, control_q, XK_q, XK_q},
        {"fr", false, control_q, XK_a, XK_q},
        {"fr", true, control_q, XK_a, XK_q},
        {"de", false, control_z, XK_y, XK_z},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + display_hotkey(c.hotkey) +
                     (c.switch_after_registering ? ", layout switched after registering" : ""));
        s.other.set_layout("us");
        if (!c.switch_after_registering) s.other.set_layout(c.layout);
        expect_ok(s.service->register_hotkey(c.hotkey));
        if (c.switch_after_registering) s.other.set_layout(c.layout);

        s.other.tap({XK_Control_L}, c.typed_by_the_key);
        if (c.us_symbol != c.typed_by_the_key) s.other.tap({XK_Control_L}, c.us_symbol);
        s.other.tap({}, XK_F9);
        EXPECT_EQ(s.presses_until_f9(), (std::vector<std::uint32_t>{c.hotkey.id(), F9.id()}));
        expect_ok(s.service->unregister_hotkey(c.hotkey));
    }
}

TEST(HotkeyX11, NumLockAndCapsLockDoNotHideTheCombination) {
    Session s;
    expect_ok(s.service->register_hotkey(F8));
    expect_ok(s.service->register_hotkey(CONTROL_ALT_M));

    s.other.tap({}, XK_Num_Lock);
    s.other.tap({}, XK_F8);
    s.other.tap({}, XK_Caps_Lock);
    s.other.tap({XK_Control_L, XK_Alt_L}, XK_m);
    s.other.tap({}, XK_Num_Lock);
    s.other.tap({}, XK_F8);

    std::vector<std::uint32_t> ids;
    while (ids.size() < 3) {
        auto press = s.next_press();
        ASSERT_TRUE(press) << "after " << ids.size() << " presses";
        ids.push_back(press->event.id);
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{F8.id(), CONTROL_ALT_M.id(), F8.id()}));
}

TEST(HotkeyX11, AHeldKeyIsOnePressNotItsAutoRepeats) {
    Session s({"-ardelay", "30", "-arinterval", "10"});
    expect_ok(s.service->register_hotkey(F8));
    expect_ok(s.service->register_hotkey(F9));

    // The other client sees the server repeat a held key, so the service is shown repeats.
    ASSERT_EQ(s.other.grab(XK_F7, 0), 0);
    s.other.press(XK_F7);
    s.other.sync();
    std::this_thread::sleep_for(300ms);
    s.other.release(XK_F7);
    s.other.sync();
    int f7_presses = 0;
    while (s.other.next_key_press(200ms)) ++f7_presses;
    ASSERT_GT(f7_presses, 1);

    s.other.press(XK_F8);
    s.other.sync();
    std::this_thread::sleep_for(300ms);
    s.other.release(XK_F8);
    s.other.tap({}, XK_F8);
    s.other.tap({}, XK_F9);
    EXPECT_EQ(s.presses_until_f9(), (std::vector<std::uint32_t>{F8.id(), F8.id(), F9.id()}));
}

TEST(HotkeyX11, ACombinationAnotherClientHoldsIsRefusedWithAReadableText) {
    Session s;
    ASSERT_EQ(s.other.grab(XK_m, X_CONTROL_ALT), 0);

    auto refused = s.service->register_hotkey(CONTROL_ALT_M);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "combinaison déjà réservée par une autre application");

    // The other client keeps its grab, and the service still works.
    s.other.tap({XK_Control_L, XK_Alt_L}, XK_m);
    EXPECT_EQ(s.other.next_key_press(ARRIVAL), s.other.keycode(XK_m));
    expect_ok(s.service->register_hotkey(F9));
    s.other.tap({}, XK_F9);
    EXPECT_EQ(s.presses_until_f9(), std::vector<std::uint32_t>{F9.id()});
}

TEST(HotkeyX11, ARefusalOfOneLockVariantReleasesTheVariantsAlreadyTaken) {
    Session s;
    ASSERT_EQ(s.other.grab(XK_F8, X_NUM_LOCK | X_CAPS_LOCK), 0);

    auto refused = s.service->register_hotkey(F8);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), x11::TAKEN_ERROR);
    for (std::uint16_t variant : {std::uint16_t{0}, X_CAPS_LOCK, X_NUM_LOCK}) {
        EXPECT_EQ(s.other.grab(XK_F8, variant), 0) << variant;
    }
}

TEST(HotkeyX11, UnregisteringAndClosingReleaseEveryGrab) {
    Session s;
    expect_ok(s.service->register_hotkey(F8));
    expect_ok(s.service->register_hotkey(F9));
    expect_ok(s.service->unregister_hotkey(F8));

    auto again = s.service->unregister_hotkey(F8);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), "raccourci non enregistré");

    s.other.tap({}, XK_F8);
    s.other.tap({}, XK_F9);
    EXPECT_EQ(s.presses_until_f9(), std::vector<std::uint32_t>{F9.id()});
    for (std::uint16_t variant :
         {std::uint16_t{0}, X_CAPS_LOCK, X_NUM_LOCK, static_cast<std::uint16_t>(X_NUM_LOCK | X_CAPS_LOCK)}) {
        EXPECT_EQ(s.other.grab(XK_F8, variant), 0) << variant;
    }

    s.service.reset();
    EXPECT_EQ(s.other.grab(XK_F9, 0), 0);
}

TEST(HotkeyX11, KeysItCannotGrabAreRefusedWithTheirName) {
    Session s;
    struct Case {
        HotKey hotkey;
        const char* text;
    };
    expect_ok(s.service->register_hotkey(F8));
    const Case cases[] = {
        {{Modifiers::CONTROL, KeyCode::Fn}, "la touche Fn n'existe pas sous X11"},  // beyond X's 255 key codes
        {{0, KeyCode::F35}, "la touche F35 n'existe pas sous X11"},
        {F8, "raccourci déjà enregistré"},
    };
    for (const auto& c : cases) {
        auto r = s.service->register_hotkey(c.hotkey);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().display(), c.text);
    }
}

TEST(HotkeyX11, ConnectingWithoutADisplaySaysWhy) {
    auto ignore = [](const HotkeyEvent&) {};
    {
        ScopedEnv env;
        env.unset("DISPLAY");
        auto r = X11HotkeyService::connect(ignore);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), "aucun affichage X11 (DISPLAY absent)");
    }
    auto r = X11HotkeyService::connect(ignore, ":4093");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "affichage X11 :4093 injoignable");
}

// The whole road: start-up on DISPLAY, a press from another client, the reader's filter.
TEST(HotkeyX11, MarkerShortcutPressArrivesAsOneMarkerPress) {
    PrivateDisplay display;
    OtherClient other(display.name());
    ScopedEnv env;
    env.set("DISPLAY", display.name()).set("KR_MARKER_KEY", "ctrl+alt+KeyM");
    auto [repaint_tx, repaints] = channel::unbounded<int>();

    auto started = MarkerHotkey::start(lumenta::settings::Settings{}, [tx = repaint_tx]() mutable { tx.send(1); });
    MarkerHotkey& marker = started.hotkey;
    EXPECT_TRUE(started.shortcut_forced);
    ASSERT_EQ(marker.manager_error, std::nullopt);
    ASSERT_EQ(marker.current, CONTROL_ALT_M);

    const auto before = std::chrono::system_clock::now();
    other.tap({XK_Control_L, XK_Alt_L}, XK_m);
    ASSERT_TRUE(repaints.recv_timeout(ARRIVAL).ok());
    auto press = marker.next_press();
    ASSERT_TRUE(press);
    EXPECT_EQ(press->id, CONTROL_ALT_M.id());
    EXPECT_GE(press->time, before);
    EXPECT_LE(press->time, std::chrono::system_clock::now());
    EXPECT_FALSE(marker.next_press()) << "one tap, one marker";

    // A press queued for the combination that was replaced before the reader got to it is stale.
    other.tap({XK_Control_L, XK_Alt_L}, XK_m);
    ASSERT_TRUE(repaints.recv_timeout(ARRIVAL).ok());
    expect_ok(marker.register_hotkey(F8));
    EXPECT_FALSE(marker.next_press());
    EXPECT_EQ(marker.events.size(), 0u);

    other.tap({}, XK_F8);
    ASSERT_TRUE(repaints.recv_timeout(ARRIVAL).ok());
    press = marker.next_press();
    ASSERT_TRUE(press);
    EXPECT_EQ(press->id, F8.id());
}

TEST(HotkeyX11, MarkerShortcutTakenByAnotherClientAtStartUpKeepsTheServiceText) {
    PrivateDisplay display;
    OtherClient other(display.name());
    ASSERT_EQ(other.grab(XK_F8, 0), 0);
    ScopedEnv env;
    env.set("DISPLAY", display.name()).unset("KR_MARKER_KEY");

    auto started = MarkerHotkey::start(lumenta::settings::Settings{}, [] {});
    EXPECT_EQ(started.hotkey.shortcut, F8);
    EXPECT_EQ(started.hotkey.label, "F8");
    EXPECT_EQ(started.hotkey.current, std::nullopt);
    EXPECT_EQ(started.hotkey.manager_error, x11::TAKEN_ERROR);
    ASSERT_NE(started.hotkey.manager, nullptr);
    // Another combination can still be taken.
    expect_ok(started.hotkey.register_hotkey(CONTROL_ALT_M));
}

}  // namespace
