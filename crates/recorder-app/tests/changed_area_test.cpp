// The part of the window a frame changed: a timer's new second must not cost the whole window on a
// CPU rasteriser, and what is drawn again in part must be what a whole frame draws there.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lumenta/window/changed_area.hpp"

namespace {

using lumenta::window::changed_area;
using lumenta::window::clip_to_area;
using lumenta::window::DrawnFrame;
using lumenta::window::DrawnTriangle;
using lumenta::window::PixelRect;
using lumenta::window::scissor_of;

// The framebuffer size that every frame and default scissor below uses unless a case passes its
// own.
constexpr int W = 400;
constexpr int H = 300;

// Builds a right triangle whose legs of length size run right and down from (x, y). The default
// scissor covers the whole W by H framebuffer. The expected rectangles show a one-pixel margin
// around the bounds: triangle(112, 20, 10) spans 112..122, and its changed area is {111, 19, 12,
// 12}.
DrawnTriangle triangle(float x, float y, float size, ImU32 colour = 0xffffffff,
                       PixelRect scissor = PixelRect{0, 0, W, H}) {
    DrawnTriangle t;
    t.vertices[0] = ImDrawVert{ImVec2(x, y), ImVec2(0, 0), colour};
    t.vertices[1] = ImDrawVert{ImVec2(x + size, y), ImVec2(0, 0), colour};
    t.vertices[2] = ImDrawVert{ImVec2(x, y + size), ImVec2(0, 0), colour};
    t.scissor = scissor;
    return t;
}

// Wraps the triangles in a frame of the given size. Only the size differs between the resize case
// and its reference frame.
DrawnFrame frame(std::vector<DrawnTriangle> triangles, int width = W, int height = H) {
    DrawnFrame f;
    f.width = width;
    f.height = height;
    f.triangles = std::move(triangles);
    return f;
}

// A window background, a timer of two glyphs and a button after it.
std::vector<DrawnTriangle> window_with(std::vector<DrawnTriangle> timer) {
    // Two full-window triangles go first, the timer glyphs take indices 2 onward, and the button
    // goes last. This lets a case change the timer while sharing both a start and an end with the
    // before frame.
    std::vector<DrawnTriangle> all{triangle(0, 0, 400), triangle(0, 0, 400, 0xff202020)};
    all.insert(all.end(), timer.begin(), timer.end());
    all.push_back(triangle(300, 250, 40, 0xff0000ff));
    return all;
}

// The reference frame has timer glyphs at x 100 and x 112, and each case compares against it.
TEST(ChangedArea, OnlyTheTrianglesBetweenTheSharedStartAndEndCount) {
    const auto timer = std::vector{triangle(100, 20, 10), triangle(112, 20, 10)};
    const DrawnFrame before = frame(window_with(timer));
    struct Case {
        const char* name;
        DrawnFrame after;
        std::optional<PixelRect> expected;
    };
    // The moved glyph gives the union of its old and new bounds: 111..141 across, so width 30. For
    // the glyph past the edge, the bounds run from 111 to 406 and from 19 to 306. Clipping them to
    // 400 by 300 gives {111, 19, 289, 281}.
    const std::vector<Case> cases{
        {"the same frame", frame(window_with(timer)), std::nullopt},
        {"a glyph changes colour", frame(window_with({triangle(100, 20, 10), triangle(112, 20, 10, 0xff00ff00)})),
         PixelRect{111, 19, 12, 12}},
        {"a glyph moves", frame(window_with({triangle(100, 20, 10), triangle(130, 20, 10)})),
         PixelRect{111, 19, 30, 12}},
        // Everything after it shifts in the list, yet only the new glyph is drawn differently.
        {"a glyph is added", frame(window_with({triangle(100, 20, 10), triangle(112, 20, 10), triangle(124, 20, 10)})),
         PixelRect{123, 19, 12, 12}},
        {"a glyph is gone", frame(window_with({triangle(100, 20, 10)})), PixelRect{111, 19, 12, 12}},
        {"a glyph's texture changes",
         [&] {
             auto t = window_with(timer);
             // Index 2 is the first timer glyph, so the expected area is that glyph's bounds, {99,
             // 19, 12, 12}, even though its vertices are unchanged.
             t[2].texture = reinterpret_cast<ImTextureID>(7);
             return frame(t);
         }(),
         PixelRect{99, 19, 12, 12}},
        {"a glyph past the framebuffer's edge", frame(window_with({triangle(100, 20, 10), triangle(395, 295, 10)})),
         PixelRect{111, 19, 289, 281}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(changed_area(before, c.after), c.expected) << c.name;
    }

    // The glyph's bounds of 111..123 by 19..31 are cut by the scissor's right edge at 116 and
    // bottom edge at 25. That leaves 5 by 6.
    const PixelRect cut{0, 0, 116, 25};
    EXPECT_EQ(changed_area(frame(window_with({triangle(100, 20, 10), triangle(112, 20, 10, 0xffffffff, cut)})),
                           frame(window_with({triangle(100, 20, 10), triangle(112, 20, 10, 0xff00ff00, cut)}))),
              (PixelRect{111, 19, 5, 6}))
        << "a glyph reaches only as far as its scissor";
}

TEST(ChangedArea, WithoutASharedGroundTheWholeFramebufferIsDrawn) {
    // A 500 by 300 frame against a 400 by 300 one yields the after frame's whole size.
    const DrawnFrame before = frame({triangle(10, 10, 10)});
    EXPECT_EQ(changed_area(before, frame({triangle(10, 10, 10)}, 500, 300)), (PixelRect{0, 0, 500, 300}))
        << "the window was resized";

    DrawnFrame scaled = frame({triangle(10, 10, 10, 0xff00ff00)});
    // Once the after frame cannot be redrawn in parts, any change costs all of it. Identical
    // triangles still report nothing.
    scaled.redrawable_in_parts = false;
    EXPECT_EQ(changed_area(before, scaled), (PixelRect{0, 0, W, H})) << "points are not pixels";
    DrawnFrame same_scaled = before;
    same_scaled.redrawable_in_parts = false;
    EXPECT_EQ(changed_area(before, same_scaled), std::nullopt) << "nothing changed at all";
}

// The back end draws a command into the pixels its clip rectangle rounds to. Narrowed to an area,
// a command must draw exactly the pixels it drew there in the whole frame: one more column is drawn
// twice over the picture kept from the last frame, one fewer is left showing the clear colour.
TEST(ChangedArea, ANarrowedCommandDrawsExactlyItsWholeFramePixelsInTheArea) {
    // Each clip is ImGui's min-x, min-y, max-x, max-y. The values mix fractions on both sides of
    // .5, edges outside the framebuffer and a zero-width rectangle. This tests rounding on every
    // side.
    const std::vector<ImVec4> clips{
        {0, 0, W, H},           {0.5f, 0.5f, 120.4f, 80.7f}, {10.2f, 30.9f, 10.9f, 200.1f},
        {99.9f, 5, 301.3f, 19.5f}, {-20, -10, 50.5f, 40.25f}, {350.5f, 280.5f, 460, 330},
        {150, 100, 150, 180},   // empty: skipped in both
    };
    // The areas include the whole framebuffer, a timer-sized area, a single pixel and a bottom
    // band.
    const std::vector<PixelRect> areas{{0, 0, W, H}, {100, 20, 30, 12}, {10, 30, 1, 1}, {0, 250, 400, 50}};
    for (const ImVec4& clip : clips) {
        for (const PixelRect& area : areas) {
            // The list only carries one command's clip rectangle, so no shared draw data is given.
            ImDrawList list(nullptr);
            ImDrawCmd cmd;
            cmd.ClipRect = clip;
            list.CmdBuffer.push_back(cmd);
            ImDrawList* lists[] = {&list};
            ImDrawData data;
            data.Valid = true;
            data.CmdLists = lists;
            data.CmdListsCount = 1;
            data.DisplayPos = ImVec2(0, 0);
            data.DisplaySize = ImVec2(W, H);
            data.FramebufferScale = ImVec2(1, 1);

            // The command's pixels in the whole frame, at scale 1 and origin 0. When the clip
            // rounds to nothing this is empty, and so is the expected result.
            const auto whole = scissor_of(clip, ImVec2(0, 0), ImVec2(1, 1), W, H);
            std::optional<PixelRect> expected;
            if (whole) {
                // The expected narrowed pixels are the intersection of those whole-frame pixels
                // with the area. An empty intersection expects no scissor at all.
                const int left = std::max(whole->x, area.x);
                const int top = std::max(whole->y, area.y);
                const int right = std::min(whole->x + whole->width, area.x + area.width);
                const int bottom = std::min(whole->y + whole->height, area.y + area.height);
                if (right > left && bottom > top) expected = PixelRect{left, top, right - left, bottom - top};
            }
            // Narrowing rewrites the command's ClipRect in place. Rounding the new ClipRect must
            // give back the intersection exactly.
            clip_to_area(data, area);
            const auto narrowed = scissor_of(list.CmdBuffer[0].ClipRect, ImVec2(0, 0), ImVec2(1, 1), W, H);
            EXPECT_EQ(narrowed, expected) << "clip " << clip.x << "," << clip.y << "," << clip.z << "," << clip.w
                                          << " area " << area.x << "," << area.y << " " << area.width << "x"
                                          << area.height;
            list.CmdBuffer.clear();
        }
    }
}

// ImGui's own frames: a timer's new second changes a few glyphs, not the window.
TEST(ChangedArea, ATimersNewSecondIsASmallPartOfARealWindow) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // With no ini file name, ImGui neither reads nor writes window settings, so no earlier run can
    // change the layout.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1200, 760);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int tw = 0;
    int th = 0;
    // Building the font atlas is required before NewFrame; the pixels themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &tw, &th);
    // The window is pinned to the same position and size in every call. That way, only the timer
    // string can make frames differ.
    auto draw = [](const std::string& timer) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1200, 760));
        ImGui::Begin("fenêtre", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::TextUnformatted("Enregistrement");
        ImGui::TextUnformatted(timer.c_str());
        ImGui::Button("STOP", ImVec2(200, 60));
        ImGui::TextUnformatted("Micro · Son du jeu");
        ImGui::End();
        ImGui::Render();
        return DrawnFrame::of(*ImGui::GetDrawData());
    };
    draw("00:09");  // lays the window out
    const DrawnFrame nine = draw("00:09");
    const DrawnFrame ten = draw("00:10");
    const DrawnFrame longer = draw("01:00:10");
    ImGui::DestroyContext(context);

    ASSERT_TRUE(nine.redrawable_in_parts);
    EXPECT_EQ(changed_area(nine, nine), std::nullopt);
    // A new second changes only the last glyphs of the timer. The changed area must stay under 40
    // by 30 pixels.
    const auto second = changed_area(nine, ten);
    ASSERT_TRUE(second);
    EXPECT_LT(second->width * second->height, 40 * 30) << second->x << "," << second->y;
    // Going from "00:10" to "01:00:10" widens the text line. The widgets after it keep their
    // triangles, so the area stays under 100 by 30.
    const auto hour = changed_area(ten, longer);
    ASSERT_TRUE(hour);
    EXPECT_LT(hour->width * hour->height, 100 * 30) << "the longer text shifts no other widget's triangles";
}

}  // namespace
