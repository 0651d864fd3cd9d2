// What each frame of ImGui 1.86 is given, for input that arrives between frames.
#include "lumenta/window/input_order.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using lumenta::window::InputOrder;
using lumenta::window::KeyEvent;
using lumenta::window::WindowInput;

// Input in short words: "C+" / "C-" Ctrl pressed / released, "a+" / "^a+" the A key pressed
// alone / with Ctrl held, "a-" released, "a*" repeated by the server, "'x" the character x, "m+" a mouse button, "|" a frame
// drawn at that point. Returns what each frame was given, frames separated by " | ", once
// nothing waits any more.
std::string frames_for(const std::string& input) {
    InputOrder order;
    std::string frames;
    std::string frame;
    std::vector<std::string> waiting;  // the words of what waits, in order
    auto give = [&](const WindowInput& in, const std::string& word) {
        if (order.admit(in)) frame += (frame.empty() ? "" : " ") + word;
        else waiting.push_back(word);
    };
    auto to_input = [](const std::string& word) {
        if (word[0] == '\'') return WindowInput{WindowInput::Kind::Char, {}, static_cast<unsigned char>(word[1])};
        const int action = word.back() == '+' ? GLFW_PRESS : word.back() == '*' ? GLFW_REPEAT : GLFW_RELEASE;
        if (word == "m+" || word == "m-") return WindowInput{WindowInput::Kind::MouseButton, KeyEvent{0, 0, action, 0}};
        const bool ctrl = word[0] == '^';
        const char key = word[ctrl ? 1 : 0];
        const int glfw_key = key == 'C' ? GLFW_KEY_LEFT_CONTROL : GLFW_KEY_A + (key - 'a');
        return WindowInput{WindowInput::Kind::Key, KeyEvent{glfw_key, 0, action, ctrl ? GLFW_MOD_CONTROL : 0}};
    };
    auto draw = [&] {
        frames += (frames.empty() ? "" : " | ") + frame;
        frame.clear();
        const auto words = std::exchange(waiting, {});
        const auto inputs = order.next_frame();
        for (std::size_t i = 0; i < inputs.size(); ++i) give(inputs[i], words[i]);
    };
    std::istringstream words(input);
    for (std::string word; words >> word;) {
        if (word == "|") {
            draw();
            continue;
        }
        give(to_input(word), word);
    }
    do draw();
    while (!frame.empty() || order.holding());
    return frames;
}

TEST(InputOrder, EachFrameSeesKeysAsTheyWereWhenPressedAndTextAfterItsShortcut) {
    const struct {
        const char* input;
        const char* frames;
    } cases[] = {
        // Ctrl let go in the frame that sees A: the frame must still see Ctrl held.
        {"C+ | ^a+ C- a-", "C+ | ^a+ | C- a-"},
        {"C+ ^a+ C- a-", "C+ ^a+ | C- a-"},
        // A quick tap is seen down, then up.
        {"a+ 'a a-", "a+ 'a | a-"},
        // Text typed after ctrl+a replaces the selection: it comes after the shortcut's frame.
        {"C+ ^a+ C- a- 'R 'e", "C+ ^a+ | C- a- 'R 'e"},
        {"C+ ^a+ 'R", "C+ ^a+ | 'R"},
        // Keys rolled over while typing keep their order.
        {"a+ 'a b+ 'b a- b-", "a+ 'a b+ 'b | a- b-"},
        // A click after typed text waits behind it.
        {"a+ 'a a- m+", "a+ 'a | a- m+"},
        // Nothing waits when nothing was pressed in the frame.
        {"'x 'y m+ | m-", "'x 'y m+ | m-"},
        // Each repeat of a held key acts in a frame of its own, after its press; its release
        // comes after the last one, never in the same frame as a repeat.
        {"a+ 'a a* 'a a* 'a a-", "a+ 'a | a* 'a | a* 'a | a-"},
        {"a+ | a* 'a | a* 'a a-", "a+ | a* 'a | a* 'a | a-"},
        // Ctrl+V held: each repeat pastes once, and text typed after it waits for its frame.
        {"C+ ^v+ | ^v* 'x", "C+ ^v+ | ^v* | 'x"},
        // Presses of one key faster than frames: each press in a frame that saw the key up, never
        // in the frame of its release (ImGui would see the key still down and merge the press).
        {"a+ a- a+ a- a+ a-", "a+ | a- | a+ | a- | a+ | a-"},
        {"a+ | a- a+ a-", "a+ | a- | a+ | a-"},
        {"a+ 'a a- a+ 'a a- b+ 'b b-", "a+ 'a | a- | a+ 'a | a- b+ 'b | b-"},
        {"^a+ a- ^a+ a-", "^a+ | a- | ^a+ | a-"},
        // A release, then a press, of another key act together.
        {"a+ | a- b+ 'b b-", "a+ | a- b+ 'b | b-"},
    };
    for (const auto& c : cases) EXPECT_EQ(frames_for(c.input), c.frames) << c.input;
}

// The shell asks which keys the server repeated in the frame being gathered, to make each one press.
TEST(InputOrder, ARepeatIsKnownByItsKeyForItsFrameOnly) {
    InputOrder order;
    const auto key = [](int k, int action) { return WindowInput{WindowInput::Kind::Key, KeyEvent{k, 0, action, 0}}; };
    ASSERT_TRUE(order.admit(key(GLFW_KEY_BACKSPACE, GLFW_PRESS)));
    ASSERT_FALSE(order.admit(key(GLFW_KEY_BACKSPACE, GLFW_REPEAT)));
    EXPECT_FALSE(order.repeated(GLFW_KEY_BACKSPACE));  // waits: the press acts first
    for (const auto& input : order.next_frame()) ASSERT_TRUE(order.admit(input));
    EXPECT_TRUE(order.repeated(GLFW_KEY_BACKSPACE));
    EXPECT_FALSE(order.repeated(GLFW_KEY_X));
    EXPECT_FALSE(order.key_pressed());
    EXPECT_TRUE(order.next_frame().empty());
    EXPECT_FALSE(order.repeated(GLFW_KEY_BACKSPACE));
}

}  // namespace
