#pragma once
// The marker shortcut's capture mode: while the editor waits for a key, the window's key presses
// become the new global shortcut. Keys come from GLFW's key callback ahead of ImGui, so that no
// other part of the window sees them.

#include <optional>
#include <string>
#include <vector>

#include "lumenta/hotkey/key_code.hpp"
#include "lumenta/window/shell.hpp"

namespace lumenta::app {

class RecorderApp;

// One key press as GLFW reports it, with the current layout's name for it (glfwGetKeyName), if
// the key types a character.
struct CapturedKey {
    int glfw_key = 0;  // GLFW_KEY_*: the physical key position, named after the US layout
    int mods = 0;      // GLFW_MOD_* bits
    std::optional<std::string> layout_name;
};

// The physical key a GLFW key token stands for, when a global shortcut may use it.
std::optional<hotkey::KeyCode> key_code_from_glfw(int glfw_key);

// True for Shift, Control, Alt, Super, Caps Lock and Num Lock on their own.
bool is_modifier_key(int glfw_key);

// The name the user reads for the key: the layout's character upper-cased, else the key's own name.
std::string key_label(const CapturedKey& key);

// The shell's key listener: while the editor waits, presses (noted for the next frame) and
// repeats are taken from the widgets; releases always go on, so that a key held when capture
// started comes up in ImGui too. True when the key was taken.
bool take_capture_key(RecorderApp& app, const window::KeyEvent& key);

// Runs the presses of one frame in order (frame step 1): Escape without modifiers cancels, a
// refused key sets the editor's error and capture goes on, an accepted one is registered, saved
// and toasted.
void run_shortcut_capture(RecorderApp& app, const std::vector<CapturedKey>& presses);

}  // namespace lumenta::app
