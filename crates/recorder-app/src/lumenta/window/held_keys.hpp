#pragma once
// ImGui 1.86 counts a key as held for the time between the frames that see it down, and repeats
// it past KeyRepeatDelay. On a loaded machine a frame or two (a paste that waits for the
// clipboard, glyphs baked for new text) can take longer than that delay while the key's release
// is on its way or waits for the next frame: the frames' time would count as holding the key,
// and one press would act twice or more. Holding is the X server's to tell: it repeats a key
// really held (GLFW_REPEAT), at the desktop's own delay and rate. So ImGui's own repeat never
// fires here, and each of the server's repeats is one more press in the frame it reaches.
#include <imgui.h>

#include "lumenta/window/input_order.hpp"

namespace lumenta::window {

// Before ImGui::NewFrame, which moves the keyboard focus: an arrow the server repeated moves it
// once more, as a fresh press does. Returns whether a move left over from the last frame (a wrap
// around a list) comes in this one; give it to `act_on_server_repeats`.
bool repeat_navigation(ImGuiIO& io, const InputOrder& order);

// After ImGui::NewFrame: a key seen down since an earlier frame stays under the repeat delay, but
// for one frame just past it when the server repeated it, so that IsKeyPressed(key, true) and
// GetKeyPressedAmount see one press, and IsKeyPressed(key, false) none. A focus move ImGui made of
// its own from a held arrow is taken back.
void act_on_server_repeats(ImGuiIO& io, const InputOrder& order, bool move_forwarded);

}  // namespace lumenta::window
