#include "lumenta/window/input_order.hpp"

#include <GLFW/glfw3.h>

#include <utility>

namespace lumenta::window {

namespace {
constexpr int SHORTCUT_MODS = GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER;
}

bool InputOrder::admit(const WindowInput& input) {
    using Kind = WindowInput::Kind;
    bool wait = !waiting_.empty();
    if (input.kind == Kind::Key) wait = wait || (input.key.action == GLFW_RELEASE && key_pressed_);
    if (input.kind == Kind::Char) wait = wait || shortcut_;
    if (wait) {
        waiting_.push_back(input);
        return false;
    }
    if (input.kind == Kind::Key && input.key.action == GLFW_PRESS) {
        key_pressed_ = true;
        if ((input.key.mods & SHORTCUT_MODS) != 0) shortcut_ = true;
    }
    return true;
}

bool InputOrder::release_waiting(int key) const {
    for (const auto& input : waiting_) {
        if (input.kind == WindowInput::Kind::Key && input.key.key == key && input.key.action == GLFW_RELEASE) return true;
    }
    return false;
}

std::vector<WindowInput> InputOrder::next_frame() {
    key_pressed_ = false;
    shortcut_ = false;
    return std::exchange(waiting_, {});
}

}  // namespace lumenta::window
