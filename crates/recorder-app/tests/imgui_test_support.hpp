#pragma once
// A headless ImGui context with the window's theme, for driving widgets and panels in tests:
// no window, no GL. Each frame runs the body inside one full-screen ImGui window; mouse and keys
// go in through ImGuiIO as the shell's back end would feed them.
//
//   lumenta::testing::ImGuiHarness ui;
//   theme::Response r;
//   ui.frame([&] { r = theme::styled_button("Publier", theme::BUTTON_PRIMARY); });
//   bool clicked = false;
//   ui.click(ui.centre(r), [&] { clicked |= theme::styled_button("Publier", theme::BUTTON_PRIMARY).clicked; });

#include <functional>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "lumenta/theme/drawn_text.hpp"
#include "lumenta/theme/fonts.hpp"
#include "lumenta/theme/theme.hpp"
#include "lumenta/theme/widgets.hpp"

namespace lumenta::testing {

class ImGuiHarness {
public:
    using Body = std::function<void()>;
    static constexpr const char* WINDOW_NAME = "harness";

    explicit ImGuiHarness(ImVec2 display_size = ImVec2(1200, 760)) {
        context_ = ImGui::CreateContext(&shared_atlas());
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = display_size;
        io.DeltaTime = 1.0f / 60.0f;
        for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;  // key index = ImGuiKey value
        theme::apply_style(1.0f);
    }
    ~ImGuiHarness() { ImGui::DestroyContext(context_); }
    ImGuiHarness(const ImGuiHarness&) = delete;
    ImGuiHarness& operator=(const ImGuiHarness&) = delete;

    // The theme's fonts, built once per test process (building them takes a moment).
    static theme::FontSet& shared_fonts() {
        static theme::FontSet fonts(1.0f);
        return fonts;
    }
    static ImFontAtlas& shared_atlas() {
        static ImFontAtlas atlas;
        static const bool built = [] {
            shared_fonts().build(atlas);
            return true;
        }();
        (void)built;
        return atlas;
    }

    // One frame, then, as the window does between frames, the glyphs it drew without are baked
    // into the shared atlas. Gives what the frame drew without a glyph.
    std::vector<theme::MissingGlyph> frame_and_bake(const Body& body = {}) {
        theme::MissingGlyphNote note;
        frame(body);
        auto missing = note.take();
        if (shared_fonts().take_missing(shared_atlas(), missing)) shared_fonts().build(shared_atlas());
        return missing;
    }

    ImGuiIO& io() { return ImGui::GetIO(); }

    // One frame; the body runs inside the full-screen window.
    void frame(const Body& body = {}) {
        ImGui::SetCurrentContext(context_);
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io().DisplaySize);
        ImGui::Begin(WINDOW_NAME, nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
        if (body) body();
        ImGui::End();
        ImGui::Render();
    }

    void move_mouse(ImVec2 pos) { io().MousePos = pos; }
    void set_mouse_down(bool down) { io().MouseDown[0] = down; }

    // Hover at `pos`, press, release: three frames, the body drawn in each.
    void click(ImVec2 pos, const Body& body) {
        move_mouse(pos);
        set_mouse_down(false);
        frame(body);
        set_mouse_down(true);
        frame(body);
        set_mouse_down(false);
        frame(body);
    }

    void set_key_down(ImGuiKey key, bool down) { io().KeysDown[io().KeyMap[key]] = down; }

    // Key down for one frame, then up for one frame.
    void press_key(ImGuiKey key, const Body& body) {
        set_key_down(key, true);
        frame(body);
        set_key_down(key, false);
        frame(body);
    }

    static ImVec2 centre(const theme::Response& r) { return ImVec2((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2); }

    ImGuiWindow* window() const { return ImGui::FindWindowByName(WINDOW_NAME); }
    // What the last frame drew in the harness window.
    const ImDrawList& draw_list() const { return *window()->DrawList; }

private:
    ImGuiContext* context_ = nullptr;
};

}  // namespace lumenta::testing
