#pragma once
// When the window's input reaches ImGui 1.86, which reads keys as up/down states once per frame,
// after the frame's typed characters. A key pressed and released between two frames (a quick tap
// on a loaded machine, ctrl+a typed by a script) would never be seen down; Ctrl let go in the same
// frame as the A it held would turn ctrl+a into a plain A; text typed right after a shortcut would
// land before it (ctrl+a then a new name: the text inserted at the cursor, then all of it
// selected). So a release that follows a press of the same frame, and every key or character after
// a shortcut, waits for the next frame, with whatever input follows it, in the order it came.
//
// A key held acts again only when the X server repeats it (GLFW_REPEAT): each repeat is one
// action in a frame of its own, and a release after it waits for the next frame, so that none is
// merged with another. A key changes state at most once a frame: its press after its release in
// the same frame (presses faster than frames) waits for the next one.
#include <vector>

#include "lumenta/window/shell.hpp"

namespace lumenta::window {

struct WindowInput {
    enum class Kind { Key, Char, MouseButton, CursorPos, Scroll };
    Kind kind = Kind::Key;
    KeyEvent key{};  // for a mouse button: button, action and mods
    unsigned int character = 0;
    double x = 0;
    double y = 0;
};

class InputOrder {
public:
    // True: the input goes to ImGui now. False: it waits for the next frame.
    bool admit(const WindowInput& input);
    // After a frame: what waited, in the order it came, to be admitted again for the next one.
    std::vector<WindowInput> next_frame();
    bool holding() const { return !waiting_.empty(); }
    // A key went down for the frame being gathered.
    bool key_pressed() const { return key_pressed_; }
    // The server repeated the key for the frame being gathered: it acts once more in it.
    bool repeated(int key) const;

private:
    bool key_pressed_ = false;  // in the frame being gathered
    bool shortcut_ = false;
    std::vector<int> repeated_;  // keys repeated in the frame being gathered
    std::vector<int> changed_;   // keys pressed or released in the frame being gathered
    std::vector<WindowInput> waiting_;
};

}  // namespace lumenta::window
