#pragma once
// Physical keys to X key codes. A shortcut names a key by its position (KeyQ is the key in the
// Q position whatever the layout), so it is grabbed by key code, never by the symbol the current
// layout puts on it: on an AZERTY layout ctrl+KeyQ is the key that types "a".

#include <cstdint>
#include <optional>
#include <string_view>

#include "lumenta/hotkey/key_code.hpp"
#include "lumenta/hotkey/x11_key_names.h"

namespace lumenta::hotkey::x11 {

// The kernel's input event code of the key; nothing for keys without one or beyond what an X
// key code can carry (X key codes are evdev codes + 8, at most 255).
std::optional<std::uint16_t> evdev_code_for(KeyCode key);

// XKB's name of the key's position ("AD01" for KeyQ, "FK08" for F8); nothing for keys XKB
// names only by their code.
std::optional<std::string_view> xkb_key_name_for(KeyCode key);

// The key code of `key` on a server: through XKB's key names (aliases included) when the server
// gives them and names the key, else evdev + 8, as every server on evdev or libinput numbers them.
std::optional<std::uint8_t> keycode_for(KeyCode key, const lumenta_xkb_key_names* names);

}  // namespace lumenta::hotkey::x11
