/*
 * Drives the theme's widgets through ImGuiHarness frames with simulated pointer and key input. It
 * reads back each widget's Response and the vertex colours left in the draw list. Buttons, the
 * record/stop button, the mute chip and the dB slider are checked for size, clicks, disabled
 * behaviour and drawn fills. The progress bar is checked for repaint requests and fill width, and
 * the status chip for its advance.
 */
#include <gtest/gtest.h>

#include <set>

#include "imgui_test_support.hpp"
#include "lumenta/theme/palette.hpp"
#include "lumenta/theme/widgets.hpp"
#include "lumenta/window/repaint.hpp"

namespace theme = lumenta::theme;
using lumenta::testing::ImGuiHarness;

namespace {

// Gathers the distinct packed colours of every vertex, so tests can ask whether a colour was drawn
// at all, not where.
std::set<ImU32> vertex_colours(const ImDrawList& dl) {
    std::set<ImU32> colours;
    for (const ImDrawVert& v : dl.VtxBuffer) colours.insert(v.col);
    return colours;
}

bool has_rgb_of(const std::set<ImU32>& colours, theme::Rgba c) {
    // Compares red, green and blue only. Because packed() divides out alpha, a colour drawn at any
    // opacity still matches.
    const ImU32 rgb = c.packed() & ~IM_COL32_A_MASK;
    for (ImU32 v : colours) {
        if ((v & ~IM_COL32_A_MASK) == rgb) return true;
    }
    return false;
}

class ThemeWidgets : public ::testing::Test {
protected:
    ImGuiHarness ui;
};

// Each pass starts from fresh state. The only difference between passes is ImGui's disabled flag,
// which must suppress clicked but not hovered.
TEST_F(ThemeWidgets, EnabledButtonReportsAClickAndADisabledOneDoesNot) {
    for (bool disabled : {false, true}) {
        theme::Response layout;
        int clicks = 0;
        bool hovered = false;
        auto body = [&] {
            ImGui::BeginDisabled(disabled);
            layout = theme::styled_button("Publier", theme::BUTTON_PRIMARY, 120);
            ImGui::EndDisabled();
            clicks += layout.clicked ? 1 : 0;
            hovered |= layout.hovered;
        };
        ui.frame(body);
        EXPECT_FLOAT_EQ(layout.max.x - layout.min.x, 120);  // the minimum width wins over the label
        EXPECT_FLOAT_EQ(layout.max.y - layout.min.y, 34);
        ui.click(ImGuiHarness::centre(layout), body);
        EXPECT_EQ(clicks, disabled ? 0 : 1) << "disabled=" << disabled;
        EXPECT_TRUE(hovered) << "a disabled button still senses hover";
    }
}

TEST_F(ThemeWidgets, ButtonGrowsWithItsLabel) {
    theme::Response r;
    ui.frame([&] { r = theme::styled_button("Un libellé assez long pour dépasser", theme::BUTTON_SECONDARY, 40); });
    const float label = theme::font(theme::FontName::Saira600, 14)
                            ->CalcTextSizeA(14, FLT_MAX, 0, "Un libellé assez long pour dépasser")
                            .x;
    // When the label is wider than the 40 minimum, the width is the label's 14 px 600-weight
    // measure plus 32, rounded up.
    EXPECT_FLOAT_EQ(r.max.x - r.min.x, std::ceil(label + 32));
}

TEST_F(ThemeWidgets, DisabledButtonDrawsItsNormalFillAtFortyPercentEvenWhenHovered) {
    theme::Response layout;
    auto body = [&] {
        ImGui::BeginDisabled(true);
        layout = theme::styled_button("Publier", theme::BUTTON_PRIMARY, 0);
        ImGui::EndDisabled();
    };
    ui.frame(body);
    ui.move_mouse(ImGuiHarness::centre(layout));
    ui.frame(body);
    ui.frame(body);
    ASSERT_TRUE(layout.hovered);
    const auto colours = vertex_colours(ui.draw_list());
    // Fill and label are both drawn at 40 %. No vertex may carry ACCENT_HOVER at any alpha, nor
    // full-strength ACCENT.
    EXPECT_TRUE(colours.count(theme::ACCENT.at_opacity(40).packed()));
    EXPECT_TRUE(colours.count(theme::TEXT_ON_ACCENT.at_opacity(40).packed()));
    EXPECT_FALSE(has_rgb_of(colours, theme::ACCENT_HOVER));
    EXPECT_FALSE(colours.count(theme::ACCENT.packed()));

    // The same button enabled and hovered takes its hover fill.
    auto enabled = [&] { layout = theme::styled_button("Publier", theme::BUTTON_PRIMARY, 0); };
    ui.frame(enabled);
    ui.frame(enabled);
    EXPECT_TRUE(vertex_colours(ui.draw_list()).count(theme::ACCENT_HOVER.packed()));
}

TEST_F(ThemeWidgets, RecStopButtonSensesClicksOnlyWhenEnabled) {
    for (bool enabled : {true, false}) {
        theme::Response layout;
        int clicks = 0;
        auto body = [&] {
            layout = theme::rec_stop_button(false, enabled, 200);
            clicks += layout.clicked ? 1 : 0;
        };
        ui.frame(body);
        // The record/stop button is 48 high whatever its width, and when not enabled a click
        // leaves clicked false.
        EXPECT_FLOAT_EQ(layout.max.y - layout.min.y, 48);
        ui.click(ImGuiHarness::centre(layout), body);
        EXPECT_EQ(clicks, enabled ? 1 : 0);
    }
}

// mute_chip only reports the click, and the caller flips muted. The next frame then draws the
// muted chip, which uses AMBER.
TEST_F(ThemeWidgets, MuteChipReportsTheClickAndLeavesTheFlipToTheCaller) {
    bool muted = false;
    theme::Response layout;
    auto body = [&] {
        layout = theme::mute_chip(muted);
        if (layout.clicked) muted = !muted;
    };
    ui.frame(body);
    EXPECT_FLOAT_EQ(layout.max.y - layout.min.y, 24);
    ui.click(ImGuiHarness::centre(layout), body);
    EXPECT_TRUE(muted);
    ui.frame(body);
    EXPECT_TRUE(has_rgb_of(vertex_colours(ui.draw_list()), theme::AMBER));
}

// Holds the state the body lambda writes each frame. db_slider gets db by reference, and changes
// counts the frames that report changed.
class ThemeSliderWidget : public ThemeWidgets {
protected:
    float db = 0;
    theme::Response r;
    int changes = 0;
    // Neighbours on both sides, where the arrows would move the focus if the slider let them.
    ImGuiHarness::Body body = [this] {
        theme::styled_button("Avant", theme::BUTTON_SECONDARY, 0);
        ImGui::SameLine();
        r = theme::db_slider(db, 200);
        changes += r.changed ? 1 : 0;
        ImGui::SameLine();
        theme::styled_button("Après", theme::BUTTON_SECONDARY, 0);
    };
};

// The track sits 2 px inside each end of the 200-wide widget, so the midpoint gives −9. A click on
// the widget's own left edge, outside the track, clamps to −30. db is reset to 5 before each click
// so a leftover value cannot pass.
TEST_F(ThemeSliderWidget, ClickOnTheTrackSetsTheValueUnderThePointer) {
    ui.frame(body);
    const float y = (r.min.y + r.max.y) / 2;
    const float track_left = r.min.x + 2;
    const float track_right = r.max.x - 2;
    const struct {
        float x, db;
    } cases[] = {{track_left, -30}, {track_right, 12}, {(track_left + track_right) / 2, -9}, {r.min.x, -30}};
    for (const auto& c : cases) {
        db = 5;
        ui.click(ImVec2(c.x, y), body);
        EXPECT_FLOAT_EQ(db, c.db) << c.x;
    }
}

TEST_F(ThemeSliderWidget, ArrowKeysMoveByHalfDecibelsAndKeepTheFocus) {
    ui.frame(body);
    db = 0;
    // Focusing by click also moves the value to the pointer. Key steps then run −9 → −8.5 → −8 →
    // −8.5 → −9 → −9.5, five changes in all.
    ui.click(ImGuiHarness::centre(r), body);  // focus by click: the value jumps to the pointer
    EXPECT_FLOAT_EQ(db, -9);
    const ImGuiID slider = GImGui->NavId;
    ASSERT_NE(slider, 0u);

    changes = 0;
    ui.press_key(ImGuiKey_RightArrow, body);
    EXPECT_FLOAT_EQ(db, -8.5f);
    ui.press_key(ImGuiKey_RightArrow, body);
    ui.press_key(ImGuiKey_LeftArrow, body);
    ui.press_key(ImGuiKey_LeftArrow, body);
    ui.press_key(ImGuiKey_LeftArrow, body);
    EXPECT_FLOAT_EQ(db, -9.5f);
    EXPECT_EQ(changes, 5);
    EXPECT_EQ(GImGui->NavId, slider) << "the arrows must not move the focus away";
    EXPECT_TRUE(r.focused) << "after a key the focus is the keyboard's: the ring shows";
}

// At 12 a right arrow neither moves the value nor reports a change. For the held key, the expected
// count is one press plus repeats after KeyRepeatDelay every KeyRepeatRate over 59 frames taken as
// 1/60 s each. The 1 dB tolerance allows two presses either way, and db < 11 needs at least three
// presses.
TEST_F(ThemeSliderWidget, ArrowKeysClampAtTwelveAndCountRepeats) {
    ui.frame(body);
    ui.click(ImVec2(r.max.x - 2, (r.min.y + r.max.y) / 2), body);
    ASSERT_FLOAT_EQ(db, 12);
    changes = 0;
    ui.press_key(ImGuiKey_RightArrow, body);
    EXPECT_FLOAT_EQ(db, 12);
    EXPECT_EQ(changes, 0);

    // Held for a second: the first press and the key repeats each step down by 0.5.
    ui.set_key_down(ImGuiKey_LeftArrow, true);
    for (int i = 0; i < 60; ++i) ui.frame(body);
    ui.set_key_down(ImGuiKey_LeftArrow, false);
    ui.frame(body);
    const ImGuiIO& io = ImGui::GetIO();
    const int expected_presses = 1 + static_cast<int>((59.0f / 60.0f - io.KeyRepeatDelay) / io.KeyRepeatRate);
    EXPECT_NEAR(db, 12 - 0.5f * static_cast<float>(expected_presses), 1.0f);
    EXPECT_LT(db, 11);
}

// While disabled, the click changes neither db nor changes, and the slider draws with TEXT_DIM.
TEST_F(ThemeSliderWidget, DisabledSliderIgnoresThePointer) {
    ui.frame(body);
    db = 3;
    ui.click(ImVec2(r.min.x + 2, (r.min.y + r.max.y) / 2), [this] {
        ImGui::BeginDisabled(true);
        body();
        ImGui::EndDisabled();
    });
    EXPECT_FLOAT_EQ(db, 3);
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(vertex_colours(ui.draw_list()).count(theme::TEXT_DIM.packed()));
}

// RepaintRequests is reached through io.UserData during the frame. A determinate bar (first
// argument true) asks for nothing, and the indeterminate one asks for a repaint. UserData is
// cleared before requests goes out of scope.
TEST_F(ThemeWidgets, OnlyTheIndeterminateProgressBarAsksForRepaints) {
    lumenta::window::RepaintRequests requests;
    ui.io().UserData = &requests;
    ui.frame([] { theme::progress_bar(true, 0.5f, 200, 6); });
    EXPECT_FALSE(requests.take().has_value());
    ui.frame([] { theme::progress_bar(false, 0, 200, 6); });
    EXPECT_TRUE(requests.take().has_value());
    ui.io().UserData = nullptr;
}

// The rightmost GREEN vertex marks where the fill ends. 0.25 of 200 is 50, and 2.0 clamps to the
// full 200.
TEST_F(ThemeWidgets, DeterminateProgressFillsItsFraction) {
    for (float fraction : {0.25f, 2.0f}) {
        ui.frame([&] { theme::progress_bar(true, fraction, 200, 6); });
        float right = -1;
        for (const ImDrawVert& v : ui.draw_list().VtxBuffer) {
            if (v.col == theme::GREEN.packed()) right = std::max(right, v.pos.x);
        }
        const float left = ui.window()->DC.CursorStartPos.x;
        EXPECT_NEAR(right - left, fraction > 1 ? 200 : 50, 1.0f) << fraction;
    }
}

// SameLine(0, 0) puts the cursor directly after the chip, so the cursor's move is the chip's
// width: the caption plus 28, rounded up.
TEST_F(ThemeWidgets, StatusChipIsTwentyEightWiderThanABareCaption) {
    ImVec2 before, after;
    float caption = 0;
    ui.frame([&] {
        caption = theme::caption_galley("En direct", theme::TEXT, 13).size.x;
        before = ImGui::GetCursorScreenPos();
        theme::status_chip("En direct", std::nullopt, theme::TEXT, theme::SURFACE);
        ImGui::SameLine(0, 0);
        after = ImGui::GetCursorScreenPos();
    });
    EXPECT_FLOAT_EQ(after.x - before.x, std::ceil(caption + 28));
}

}  // namespace
