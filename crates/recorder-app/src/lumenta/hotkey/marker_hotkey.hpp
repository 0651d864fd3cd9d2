#pragma once
// The global marker shortcut: which combination is chosen at start-up, its registration with
// the system's hotkey service, and the channel that carries its presses to the window.
//
// Main thread only, except the hotkey callback, which runs on the service's delivery thread and
// only queues presses and asks for a repaint.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumenta/hotkey/hot_key.hpp"
#include "lumenta/hotkey/hotkey_service.hpp"
#include "lumenta/hotkey/key_code.hpp"
#include "lumenta/settings/settings_file.hpp"
#include "recorder_core/channel.hpp"
#include "recorder_core/result.hpp"

namespace lumenta::hotkey {

inline constexpr const char* MARKER_KEY_VARIABLE = "KR_MARKER_KEY";
inline constexpr const char* SHORTCUT_SETTING = "marker_shortcut";
inline constexpr const char* SHORTCUT_LABEL_SETTING = "marker_shortcut_label";
inline constexpr const char* NO_SERVICE_ERROR = "raccourcis globaux indisponibles";

// One press of a registered combination with the wall-clock time it was seen.
struct MarkerPress {
    std::uint32_t id = 0;
    std::chrono::system_clock::time_point time;
};

// The shortcut chosen at start-up: KR_MARKER_KEY, else the settings, else F8.
struct ShortcutChoice {
    std::string label;
    HotKey hotkey;
    bool forced = false;  // came from KR_MARKER_KEY
};

// A rejected KR_MARKER_KEY or settings value is passed over without a message.
ShortcutChoice choose_shortcut(const settings::Settings& settings);

// The service's event handler: releases do nothing; a press is queued with the current time
// (a closed channel is ignored) and the window is asked to repaint.
HotkeyHandler hotkey_callback(recorder_core::channel::Sender<MarkerPress> presses,
                              std::function<void()> request_repaint);

using HotkeyServiceFactory =
    std::function<recorder_core::Result<std::unique_ptr<HotkeyService>, HotkeyError>(HotkeyHandler handler)>;

// The system's service: X11 key grabs on DISPLAY.
HotkeyServiceFactory system_hotkey_service();

struct MarkerHotkey {
    recorder_core::channel::Receiver<MarkerPress> events;
    std::string label;                           // label of the configured shortcut
    HotKey shortcut;                             // the configured shortcut, saved and edited
    std::optional<std::string> manager_error;    // last error of the hotkey service
    std::unique_ptr<HotkeyService> manager;      // absent when the service could not be created
    std::optional<HotKey> current;               // registered with the system right now

    struct Started;

    // Chooses the shortcut, creates the press channel and the service, and registers the
    // shortcut; problems end up in `manager_error`, never as a failure.
    static Started start(const settings::Settings& settings, std::function<void()> request_repaint,
                         const HotkeyServiceFactory& create_service = system_hotkey_service());

    // Unregisters `current`, if any, ignoring errors.
    void unregister_current();

    // Replaces the registered combination with `hotkey`. The error text is the caller's to keep.
    recorder_core::Result<void, HotkeyError> register_hotkey(const HotKey& hotkey);

    // The next queued press of the registered combination; presses of any other (stale)
    // combination, or while nothing is registered, are taken off the channel and dropped.
    std::optional<MarkerPress> next_press();
};

struct MarkerHotkey::Started {
    MarkerHotkey hotkey;
    bool shortcut_forced = false;
};

}  // namespace lumenta::hotkey
