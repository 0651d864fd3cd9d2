#pragma once
// The X keysym a physical key produces on a US layout, the first step from a code name to the
// key code that XGrabKey takes.

#include <cstdint>
#include <optional>

#include "lumenta/hotkey/key_code.hpp"

namespace lumenta::hotkey::x11 {

// Nothing for keys X has no keysym for (Fn, FnLock, Unidentified, most browser extras).
std::optional<std::uint32_t> keysym_for(KeyCode key);

}  // namespace lumenta::hotkey::x11
