/*
 * Bends ImGui 1.86's key timing to the repeats the window received. repeat_navigation runs before
 * ImGui::NewFrame and act_on_server_repeats after it; both read the same InputOrder for the frame
 * being gathered, and ImGui's global context.
 */
#include "lumenta/window/held_keys.hpp"

#include <imgui_internal.h>

#include <algorithm>

namespace lumenta::window {

namespace {

// The keyboard's arrows as ImGui's navigation reads them.
struct NavArrow {
    ImGuiKey key;
    ImGuiNavInput input;
    ImGuiDir dir;
};
constexpr NavArrow NAV_ARROWS[] = {
    {ImGuiKey_LeftArrow, ImGuiNavInput_KeyLeft_, ImGuiDir_Left},
    {ImGuiKey_RightArrow, ImGuiNavInput_KeyRight_, ImGuiDir_Right},
    {ImGuiKey_UpArrow, ImGuiNavInput_KeyUp_, ImGuiDir_Up},
    {ImGuiKey_DownArrow, ImGuiNavInput_KeyDown_, ImGuiDir_Down},
};

// A key number outside the KeysDown table, such as an unmapped one, reads as up.
bool key_down(const ImGuiIO& io, int key) { return key >= 0 && key < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[key]; }

}  // namespace

bool repeat_navigation(ImGuiIO& io, const InputOrder& order) {
    for (const auto& arrow : NAV_ARROWS) {
        const int key = io.KeyMap[arrow.key];
        // Setting the duration to -1 makes ImGui count the navigation input as freshly down, so a
        // repeated arrow moves the focus as a new press does.
        if (key_down(io, key) && order.repeated(key)) io.NavInputsDownDuration[arrow.input] = -1.0f;
    }
    return GImGui->NavMoveForwardToNextFrame;
}

void act_on_server_repeats(ImGuiIO& io, const InputOrder& order, bool move_forwarded) {
    ImGuiContext& g = *GImGui;
    // A keyboard move toward an arrow held since an earlier frame, which the server did not
    // repeat, is cancelled.
    if (g.NavMoveSubmitted && !move_forwarded && g.NavInputSource == ImGuiInputSource_Keyboard) {
        for (const auto& arrow : NAV_ARROWS) {
            const int key = io.KeyMap[arrow.key];
            if (arrow.dir == g.NavMoveDir && key_down(io, key) && io.KeysDownDuration[key] > 0.0f &&
                !order.repeated(key)) {
                ImGui::NavMoveRequestCancel();
            }
        }
    }
    // Half the delay keeps a held key below ImGui's repeat threshold, however long the frames
    // took.
    const float held = io.KeyRepeatDelay * 0.5f;
    // Past the delay by less than the frame's time and less than one repeat period: one press.
    const float repeat = io.KeyRepeatDelay + std::min(io.DeltaTime, io.KeyRepeatRate) * 0.5f;
    for (int key = 0; key < IM_ARRAYSIZE(io.KeysDown); ++key) {
        float& duration = io.KeysDownDuration[key];
        if (duration <= 0.0f) continue;  // up, or pressed in this frame
        duration = order.repeated(key) ? repeat : std::min(duration, held);
    }
}

}  // namespace lumenta::window
