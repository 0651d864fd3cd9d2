#pragma once
// Global hotkeys on X11: each combination is a passive key grab on the root window, taken once
// for every Num Lock / Caps Lock state so that the locks do not hide it. Presses and releases
// (never auto-repeats) reach the handler from a thread of the service's own.
//
// Alt and Super are found at whatever modifier bit the server's modifier mapping puts them.
//
// Thread-safety: register/unregister and destruction from one thread; the handler runs on the
// "hotkey-x11" thread, which the destructor joins.

#include <memory>
#include <string>

#include "lumenta/hotkey/hotkey_service.hpp"

namespace lumenta::hotkey::x11 {

inline constexpr const char* TAKEN_ERROR = "combinaison déjà réservée par une autre application";

class X11HotkeyService final : public HotkeyService {
public:
    // Connects to `display` (DISPLAY when empty) and starts the delivery thread.
    static recorder_core::Result<std::unique_ptr<X11HotkeyService>, HotkeyError> connect(
        HotkeyHandler handler, const std::string& display = {});

    ~X11HotkeyService() override;
    X11HotkeyService(const X11HotkeyService&) = delete;
    X11HotkeyService& operator=(const X11HotkeyService&) = delete;

    // Fails with TAKEN_ERROR when another client holds any lock variant of the combination; the
    // variants already taken are released again.
    recorder_core::Result<void, HotkeyError> register_hotkey(const HotKey& hotkey) override;
    recorder_core::Result<void, HotkeyError> unregister_hotkey(const HotKey& hotkey) override;

    struct State;

private:
    explicit X11HotkeyService(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace lumenta::hotkey::x11
