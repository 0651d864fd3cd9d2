/*
 * Forwards requests to the RepaintRequests the shell hangs on ImGui's IO user data, and does
 * nothing when there is no context or no user data.
 */
#include "lumenta/window/repaint.hpp"

#include <imgui.h>

namespace lumenta::window {

void request_repaint_after(std::chrono::steady_clock::duration delay) {
    if (ImGui::GetCurrentContext() == nullptr) return;
    if (auto* requests = static_cast<RepaintRequests*>(ImGui::GetIO().UserData)) requests->after(delay);
}

void force_present() {
    if (ImGui::GetCurrentContext() == nullptr) return;
    if (auto* requests = static_cast<RepaintRequests*>(ImGui::GetIO().UserData)) requests->force_present();
}

}  // namespace lumenta::window
