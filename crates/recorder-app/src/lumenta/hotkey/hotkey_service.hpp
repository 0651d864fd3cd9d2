#pragma once
// The system's global hotkey service as the marker shortcut sees it: register and unregister a
// combination, and one handler that receives its presses and releases.

#include <cstdint>
#include <functional>
#include <string>

#include "lumenta/hotkey/hot_key.hpp"
#include "recorder_core/result.hpp"

namespace lumenta::hotkey {

// A failure of the hotkey service; its text is shown to the user inside the program's own
// messages ("F8 est déjà pris ou refusé par le système ({})").
struct HotkeyError {
    std::string text;
    const std::string& display() const { return text; }
};

struct HotkeyEvent {
    enum class State { Pressed, Released };
    std::uint32_t id = 0;  // HotKey::id of the combination
    State state = State::Pressed;
};

// Called on the service's own delivery thread; must not block.
using HotkeyHandler = std::function<void(const HotkeyEvent&)>;

// Thread-safety: register/unregister are called from one thread (the window's); the handler
// runs on the service's thread.
class HotkeyService {
public:
    virtual ~HotkeyService() = default;

    virtual recorder_core::Result<void, HotkeyError> register_hotkey(const HotKey& hotkey) = 0;
    virtual recorder_core::Result<void, HotkeyError> unregister_hotkey(const HotKey& hotkey) = 0;
};

}  // namespace lumenta::hotkey
