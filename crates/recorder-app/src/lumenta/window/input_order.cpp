/*
 * Decides, input by input, whether each one reaches ImGui in the frame being gathered or waits.
 * admit records what that frame already holds, and next_frame clears the record and hands back the
 * waiting inputs, in order, to be admitted again.
 */
#include "lumenta/window/input_order.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <utility>

namespace lumenta::window {

namespace {
constexpr int SHORTCUT_MODS = GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER;
}

bool InputOrder::admit(const WindowInput& input) {
    using Kind = WindowInput::Kind;
    // Once one input waits, every later one waits too, so the order is kept.
    bool wait = !waiting_.empty();
    const bool key_acted = key_pressed_ || !repeated_.empty();
    if (input.kind == Kind::Key) {
        // A release or repeat of any key waits if a press or repeat has already acted in this
        // frame.
        wait = wait || ((input.key.action == GLFW_RELEASE || input.key.action == GLFW_REPEAT) && key_acted);
        // ImGui reads one state per key per frame: a second change of the same key (a press after
        // its release) would be lost.
        wait = wait || std::find(changed_.begin(), changed_.end(), input.key.key) != changed_.end();
    }
    // Characters typed after a shortcut wait, so the text lands after the shortcut has acted.
    if (input.kind == Kind::Char) wait = wait || shortcut_;
    if (wait) {
        waiting_.push_back(input);
        return false;
    }
    // Repeats do not change a key's state, so they never hold back a later press or release of
    // that key.
    if (input.kind == Kind::Key && input.key.action != GLFW_REPEAT) changed_.push_back(input.key.key);
    if (input.kind == Kind::Key && input.key.action == GLFW_PRESS) {
        key_pressed_ = true;
        if ((input.key.mods & SHORTCUT_MODS) != 0) shortcut_ = true;
    }
    if (input.kind == Kind::Key && input.key.action == GLFW_REPEAT) {
        repeated_.push_back(input.key.key);
        if ((input.key.mods & SHORTCUT_MODS) != 0) shortcut_ = true;
    }
    return true;
}

bool InputOrder::repeated(int key) const {
    return std::find(repeated_.begin(), repeated_.end(), key) != repeated_.end();
}

std::vector<WindowInput> InputOrder::next_frame() {
    key_pressed_ = false;
    shortcut_ = false;
    repeated_.clear();
    changed_.clear();
    // Returns the waiting inputs and empties the queue; admitting them again may queue some once
    // more.
    return std::exchange(waiting_, {});
}

}  // namespace lumenta::window
