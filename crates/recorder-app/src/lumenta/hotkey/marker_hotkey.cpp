/*
 * Chooses the marker shortcut at start-up, registers it through a hotkey service built by a
 * factory, and turns the service's presses into MarkerPress values on a channel that the window
 * drains. start creates the channel first, hands its sender to the handler given to the factory,
 * then registers the chosen combination. register_hotkey keeps `current` as the only combination
 * the system holds for this object. next_press discards queued presses whose id differs from
 * `current`, so presses of a replaced shortcut never surface.
 */
#include "lumenta/hotkey/marker_hotkey.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "lumenta/hotkey/x11_hotkey_service.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/text.hpp"

namespace lumenta::hotkey {
namespace channel = recorder_core::channel;
namespace log = recorder_core::log;
using recorder_core::Err;
using recorder_core::Result;

namespace {
constexpr const char* TARGET = "lumenta::hotkey";
}  // namespace

// Order of precedence: KR_MARKER_KEY, then the saved setting, then F8. A value that is not valid
// UTF-8 or does not parse falls through to the next source.
ShortcutChoice choose_shortcut(const settings::Settings& settings) {
    if (const char* forced = std::getenv(MARKER_KEY_VARIABLE);
        forced != nullptr && recorder_core::text::is_valid_utf8(forced)) {
        if (auto parsed = parse_shortcut(forced)) return {std::move(parsed->label), parsed->hotkey, true};
    }
    // Read from the map itself: this library sits below the one that loads and saves the file.
    if (auto saved = settings.values.find(SHORTCUT_SETTING); saved != settings.values.end()) {
        if (auto parsed = parse_shortcut(saved->second)) {
            const auto label = settings.values.find(SHORTCUT_LABEL_SETTING);
            if (label != settings.values.end() && !label->second.empty()) {
                // A non-empty saved label takes the place of the one parse_shortcut built. An
                // empty saved label leaves the parsed one.
                parsed->label = label_from_settings(label->second);
            }
            return {std::move(parsed->label), parsed->hotkey, false};
        }
    }
    // The fallback is F8 with no modifier bits.
    const HotKey f8{0, KeyCode::F8};
    return {shortcut_label(f8), f8, false};
}

HotkeyHandler hotkey_callback(channel::Sender<MarkerPress> presses, std::function<void()> request_repaint) {
    // The lambda owns both captures, so it stays valid after start returns. It is mutable so that
    // the captured sender can be used to send.
    return [presses = std::move(presses), request_repaint = std::move(request_repaint)](const HotkeyEvent& event) mutable {
        if (event.state != HotkeyEvent::State::Pressed) return;
        (void)presses.send(MarkerPress{event.id, std::chrono::system_clock::now()});
        if (request_repaint) request_repaint();
    };
}

HotkeyServiceFactory system_hotkey_service() {
    return [](HotkeyHandler handler) -> Result<std::unique_ptr<HotkeyService>, HotkeyError> {
        auto service = x11::X11HotkeyService::connect(std::move(handler));
        if (!service.ok()) return Err(std::move(service).error());
        return std::unique_ptr<HotkeyService>(std::move(service).value());
    };
}

MarkerHotkey::Started MarkerHotkey::start(const settings::Settings& settings, std::function<void()> request_repaint,
                                          const HotkeyServiceFactory& create_service) {
    ShortcutChoice choice = choose_shortcut(settings);
    auto [tx, rx] = channel::unbounded<MarkerPress>();

    Started started;
    MarkerHotkey& hotkey = started.hotkey;
    started.shortcut_forced = choice.forced;
    hotkey.events = std::move(rx);
    hotkey.label = std::move(choice.label);
    hotkey.shortcut = choice.hotkey;

    // The channel exists before the service, so the handler has somewhere to queue presses from
    // the moment the service can call it.
    auto service = create_service(hotkey_callback(std::move(tx), std::move(request_repaint)));
    if (service.ok()) {
        hotkey.manager = std::move(service).value();
    } else {
        const std::string text = service.error().display();
        log::warn(TARGET, fmt::format("raccourci global indisponible : {}", text));
        hotkey.manager_error = text;
    }
    // This also runs when no service exists. register_hotkey then fails with manager_error, so the
    // stored text stays the same. If a service exists and refuses the combination, its refusal
    // replaces manager_error.
    if (auto registered = hotkey.register_hotkey(hotkey.shortcut); !registered.ok()) {
        hotkey.manager_error = registered.error().display();
    }
    return started;
}

void MarkerHotkey::unregister_current() {
    if (!manager || !current) return;
    // `current` is cleared before the call, so the combination counts as released even if the
    // service reports an error.
    const HotKey registered = *current;
    current.reset();
    (void)manager->unregister_hotkey(registered);
}

Result<void, HotkeyError> MarkerHotkey::register_hotkey(const HotKey& hotkey) {
    // The old combination is released before the new one is tried. A refusal therefore leaves
    // nothing registered and `current` empty.
    unregister_current();
    if (!manager) return Err(HotkeyError{manager_error.value_or(NO_SERVICE_ERROR)});
    auto registered = manager->register_hotkey(hotkey);
    if (!registered.ok()) {
        log::warn(TARGET, fmt::format("raccourci marqueur refusé : {}", registered.error().display()),
                  {{"shortcut", display_hotkey(hotkey)}});
        return registered;
    }
    current = hotkey;
    return {};
}

std::optional<MarkerPress> MarkerHotkey::next_press() {
    // Drains until a matching press or an empty channel. With current id 7 and queued ids 3, 3, 7,
    // both 3s are discarded and the 7 is returned.
    for (;;) {
        auto received = events.try_recv();
        if (!received.ok()) return std::nullopt;
        if (current && current->id() == received->id) return std::move(*received.value);
    }
}

}  // namespace lumenta::hotkey
