// A key seen down over frames of any length acts once per press and once per repeat of the X
// server, in a headless ImGui frame fed as the shell feeds it.
#include "lumenta/window/held_keys.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>

namespace {

using lumenta::window::InputOrder;
using lumenta::window::KeyEvent;
using lumenta::window::WindowInput;

class HeldKeys : public ::testing::Test {
protected:
    HeldKeys() {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(400, 300);
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
        io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
        io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
        io.KeyMap[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
        io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
    }
    ~HeldKeys() override { ImGui::DestroyContext(context_); }

    // The key event as the shell gives it: admitted for this frame, or waiting for a later one.
    void key(int key, int action) {
        const WindowInput input{WindowInput::Kind::Key, KeyEvent{key, 0, action, 0}};
        if (!order_.admit(input)) return;
        if (action == GLFW_PRESS) ImGui::GetIO().KeysDown[key] = true;
        if (action == GLFW_RELEASE) ImGui::GetIO().KeysDown[key] = false;
    }

    // One frame that took `seconds` since the last one, with the body inside a window.
    void frame(float seconds, const std::function<void()>& body = {}) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = seconds;
        const bool forwarded = lumenta::window::repeat_navigation(io, order_);
        ImGui::NewFrame();
        lumenta::window::act_on_server_repeats(io, order_, forwarded);
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("held", nullptr, ImGuiWindowFlags_NoDecoration);
        if (body) body();
        ImGui::End();
        ImGui::Render();
        for (const auto& input : order_.next_frame()) key(input.key.key, input.key.action);
    }

    // What Backspace does in a frame, as the text field and the gain slider read it.
    struct Seen {
        bool pressed = false;       // IsKeyPressed(key, true): a text field's edit
        bool first_press = false;   // IsKeyPressed(key, false)
        int amount = 0;             // GetKeyPressedAmount with the delay and rate: a slider's steps
    };
    Seen backspace(float seconds) {
        Seen seen;
        frame(seconds, [&] {
            const ImGuiIO& io = ImGui::GetIO();
            seen.pressed = ImGui::IsKeyPressed(GLFW_KEY_BACKSPACE, true);
            seen.first_press = ImGui::IsKeyPressed(GLFW_KEY_BACKSPACE, false);
            seen.amount = ImGui::GetKeyPressedAmount(GLFW_KEY_BACKSPACE, io.KeyRepeatDelay, io.KeyRepeatRate);
        });
        return seen;
    }

    ImGuiContext* context_;
    InputOrder order_;
};

// Frames of a second and of a millisecond alike: ImGui repeats past 0.275 s of frames, which a
// loaded machine reaches with a key already let go.
TEST_F(HeldKeys, AKeySeenDownOverSlowFramesActsOnlyOnItsPressAndEachServerRepeat) {
    for (const float slow : {1.0f, 0.3f, 0.001f}) {
        SCOPED_TRACE("frames of " + std::to_string(slow) + " s");
        frame(0.016f);
        key(GLFW_KEY_BACKSPACE, GLFW_PRESS);
        Seen s = backspace(slow);
        EXPECT_TRUE(s.pressed && s.first_press);
        EXPECT_EQ(s.amount, 1);
        for (int i = 0; i < 3; ++i) {
            s = backspace(slow);
            EXPECT_FALSE(s.pressed || s.first_press);
            EXPECT_EQ(s.amount, 0);
        }
        // The server repeats it: one more press, which a check without repeat does not see.
        key(GLFW_KEY_BACKSPACE, GLFW_REPEAT);
        s = backspace(slow);
        EXPECT_TRUE(s.pressed);
        EXPECT_FALSE(s.first_press);
        EXPECT_EQ(s.amount, 1);
        s = backspace(slow);
        EXPECT_FALSE(s.pressed);
        EXPECT_EQ(s.amount, 0);
        // Two repeats that reach one frame act in two.
        key(GLFW_KEY_BACKSPACE, GLFW_REPEAT);
        key(GLFW_KEY_BACKSPACE, GLFW_REPEAT);
        key(GLFW_KEY_BACKSPACE, GLFW_RELEASE);
        EXPECT_EQ(backspace(slow).amount, 1);
        EXPECT_EQ(backspace(slow).amount, 1);
        EXPECT_FALSE(backspace(slow).pressed);
        EXPECT_FALSE(ImGui::GetIO().KeysDown[GLFW_KEY_BACKSPACE]);
    }
}

// The keyboard focus moves one item per press of an arrow and per server repeat, however long
// the frames that see the arrow held.
TEST_F(HeldKeys, AnArrowHeldOverSlowFramesMovesTheFocusOncePerPressAndRepeat) {
    ImGuiID ids[6] = {};
    auto items = [&] {
        for (int i = 0; i < 6; ++i) {
            ImGui::Button(("item " + std::to_string(i)).c_str());
            ids[i] = ImGui::GetItemID();
        }
    };
    auto focused = [&] {
        for (int i = 0; i < 6; ++i) {
            if (GImGui->NavId == ids[i]) return i;
        }
        return -1;
    };
    frame(0.016f, items);
    ImGui::SetFocusID(ids[0], GImGui->NavWindow ? GImGui->NavWindow : ImGui::FindWindowByName("held"));
    GImGui->NavDisableHighlight = false;
    frame(0.016f, items);
    ASSERT_EQ(focused(), 0);

    key(GLFW_KEY_DOWN, GLFW_PRESS);
    for (int i = 0; i < 4; ++i) frame(1.0f, items);
    EXPECT_EQ(focused(), 1);
    key(GLFW_KEY_DOWN, GLFW_REPEAT);
    for (int i = 0; i < 3; ++i) frame(1.0f, items);
    EXPECT_EQ(focused(), 2);
    key(GLFW_KEY_DOWN, GLFW_RELEASE);
    for (int i = 0; i < 2; ++i) frame(1.0f, items);
    EXPECT_EQ(focused(), 2);
}

}  // namespace
