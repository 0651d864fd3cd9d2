// What the window's pieces put in the draw lists of a headless frame: fills, outlines, spinners
// and the order of the windows, as a player would see them on screen.
#define IMGUI_DEFINE_MATH_OPERATORS
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "imgui_test_support.hpp"
#include "lumenta/app/bug_report_dialog.hpp"
#include "lumenta/app/dialog_card.hpp"
#include "lumenta/app/panels.hpp"
#include "lumenta/app/top_bar.hpp"
#include "lumenta/app/toast_layer.hpp"
#include "lumenta/app/window_layout.hpp"
#include "lumenta/theme/theme.hpp"
#include "lumenta/session/session_panel.hpp"
#include "lumenta/window/repaint.hpp"

namespace {

using namespace lumenta::app;
using namespace lumenta::app::testing;
using lumenta::testing::ImGuiHarness;
namespace theme = lumenta::theme;
namespace session = lumenta::session;

struct Box {
    ImVec2 min{FLT_MAX, FLT_MAX};
    ImVec2 max{-FLT_MAX, -FLT_MAX};
    bool empty() const { return min.x > max.x; }
    void add(ImVec2 p) {
        min = ImVec2(std::min(min.x, p.x), std::min(min.y, p.y));
        max = ImVec2(std::max(max.x, p.x), std::max(max.y, p.y));
    }
};

// Every vertex of the frame's draw data, list by list, in the order they reach the screen.
template <class F>
void each_vertex(F&& f) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; i < data->CmdListsCount; ++i) {
        for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) f(v);
    }
}

// The vertices of 2-px strokes in `colour` (anti-aliased lines read the font atlas' line texture).
Box two_pixel_strokes(theme::Rgba colour) {
    const ImVec4 uv = ImGui::GetIO().Fonts->TexUvLines[2];
    Box box;
    each_vertex([&](const ImDrawVert& v) {
        const bool line_uv = (v.uv.x == uv.x && v.uv.y == uv.y) || (v.uv.x == uv.z && v.uv.y == uv.w);
        if (line_uv && v.col == colour.packed()) box.add(v.pos);
    });
    return box;
}

// Whether a 1-px outline in `colour` runs round `min`…`max`: a vertex of that colour near each corner.
bool outlined(const ImDrawList& dl, ImVec2 min, ImVec2 max, theme::Rgba colour) {
    const ImVec2 corners[] = {min, ImVec2(max.x, min.y), max, ImVec2(min.x, max.y)};
    return std::all_of(std::begin(corners), std::end(corners), [&](ImVec2 c) {
        return std::any_of(dl.VtxBuffer.begin(), dl.VtxBuffer.end(), [&](const ImDrawVert& v) {
            return v.col == colour.packed() && std::abs(v.pos.x - c.x) <= 2 && std::abs(v.pos.y - c.y) <= 2;
        });
    });
}

int draw_order(const ImDrawList* list) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; i < data->CmdListsCount; ++i) {
        if (data->CmdLists[i] == list) return i;
    }
    return -1;
}

// Under its first row, the separator's.
TEST(QuitBanner, FillsItsWholeStripInTheWarningBrown) {
    AppHarness h;
    h.app->model.quit_mode = QuitMode::AfterUploads;
    ImGuiHarness ui;
    const ImVec2 at(0, 600);
    const ImVec2 size(1200, 64);
    ImDrawList* list = nullptr;
    ui.frame([&] {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::SetCursorScreenPos(at);
        ImGui::BeginChild("##quit_banner", size, false, ImGuiWindowFlags_NoScrollbar);
        list = ImGui::GetWindowDrawList();
        quit_after_upload_banner(*h.app);
        ImGui::EndChild();
        ImGui::PopStyleVar();
    });
    const theme::Rgba fill = theme::Rgba::opaque(42, 32, 22);
    Box box;
    for (const ImDrawVert& v : list->VtxBuffer) {
        if (v.col == fill.packed()) box.add(v.pos);
    }
    ASSERT_FALSE(box.empty()) << "no (42,32,22) fill drawn";
    EXPECT_FLOAT_EQ(box.min.x, at.x);
    EXPECT_FLOAT_EQ(box.min.y, at.y + 1);
    EXPECT_FLOAT_EQ(box.max.x, at.x + size.x);
    EXPECT_FLOAT_EQ(box.max.y, at.y + size.y);
}

TEST(Toasts, DrawnAboveADialogsBackdrop) {
    AppHarness h;
    ImGuiHarness ui;
    h.app->model.controller.user = recorder_cloud::api::UserInfo{"u1", "ana"};
    h.app->model.push_toast("Connecté à Korvala : ana");
    h.app->model.bug_report.open = true;
    // The dialog brings itself forward every frame; a few frames show whether the toasts stay above.
    for (int i = 0; i < 4; ++i) {
        ui.frame([&] {
            draw_bug_report_dialog(*h.app);
            toast_layer(*h.app, std::chrono::steady_clock::now());
        });
    }
    ImGuiWindow* backdrop = ImGui::FindWindowByName("##dialog_backdrop_bug_report");
    ImGuiWindow* card = ImGui::FindWindowByName("##dialog_card_bug_report");
    ImGuiWindow* toasts = ImGui::FindWindowByName("##toasts");
    ASSERT_TRUE(backdrop && card && toasts);
    EXPECT_GT(draw_order(toasts->DrawList), draw_order(backdrop->DrawList));
    EXPECT_GT(draw_order(toasts->DrawList), draw_order(card->DrawList));
}

// A 300-px text field of `rows` rows (0: one line) holding "abc", drawn at (100, 100).
struct FieldAt100 {
    explicit FieldAt100(int rows) : rows(rows) {}
    void draw() {
        ImGui::SetCursorScreenPos(ImVec2(100, 100));
        result = text_field("##field", text, TextFieldOptions{"", 300, std::nullopt, rows, false});
    }
    int rows;
    std::string text = "abc";
    TextFieldResult result;
};

TEST(TextFields, OutlineFollowsRestHoverAndFocus) {
    for (int rows : {0, 3}) {
        ImGuiHarness ui;
        FieldAt100 field(rows);
        const TextFieldResult& r = field.result;
        const auto body = [&] { field.draw(); };
        const auto outline_is = [&](theme::Rgba colour) { return outlined(ui.draw_list(), r.min, r.max, colour); };

        ui.move_mouse(ImVec2(5, 5));
        ui.frame(body);
        ui.frame(body);
        EXPECT_TRUE(outline_is(theme::BORDER)) << "at rest, rows " << rows;

        const ImVec2 inside((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
        ui.move_mouse(inside);
        ui.frame(body);
        EXPECT_TRUE(outline_is(theme::TEXT_MUTED)) << "hovered, rows " << rows;
        EXPECT_FALSE(outline_is(theme::BORDER)) << "hovered, rows " << rows;

        ui.click(inside, body);
        ui.move_mouse(ImVec2(5, 5));
        ui.frame(body);
        EXPECT_TRUE(outline_is(theme::TEAL)) << "focused, rows " << rows;
    }
}

TEST(TextFields, TheSessionCodeFieldIsOutlined) {
    AppHarness h;
    h.app->model.controller.user = recorder_cloud::api::UserInfo{"u1", "ana"};
    ImGuiHarness ui;
    ImDrawList* list = nullptr;
    const auto body = [&] {
        ImGui::SetCursorScreenPos(ImVec2(0, 0));
        ImGui::BeginChild("##panel", ImVec2(1000, 300), false);
        list = ImGui::GetWindowDrawList();
        session::draw_session_panel(h.app->cloud, h.app->model, [](const std::string&) {});
        ImGui::EndChild();
    };
    ui.move_mouse(ImVec2(-10, -10));
    ui.frame(body);
    ui.frame(body);
    // The field is 120 × 34; find its outline among the BORDER strokes of the lobby's body row.
    Box border;
    for (const ImDrawVert& v : list->VtxBuffer) {
        if (v.col == theme::BORDER.packed() && v.pos.y > 40) border.add(v.pos);
    }
    ASSERT_FALSE(border.empty());
    EXPECT_NEAR(border.max.y - border.min.y, 34, 3) << "the field's outline spans its height";
    bool field_outline = false;
    for (float left = border.min.x - 2; left <= border.min.x + 2 && !field_outline; left += 1) {
        for (float top = border.min.y - 2; top <= border.min.y + 2 && !field_outline; top += 1) {
            field_outline = outlined(*list, ImVec2(left, top), ImVec2(left + 120, top + 34), theme::BORDER);
        }
    }
    EXPECT_TRUE(field_outline);
}

// One spinner everywhere: 32 points, the main text colour, at most 30 frames a second.
TEST(Spinners, TopBarSessionPanelAndDialogDrawTheSameOne) {
    struct Case {
        const char* where;
        std::function<void(AppHarness&)> set_up;
        std::function<void(AppHarness&)> draw;
    };
    const Case cases[] = {
        {"top bar", [](AppHarness& h) { h.app->model.controller.login_pending = true; },
         [](AppHarness& h) {
             ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
             ImGui::BeginChild("##top_bar", ImVec2(1200, 56), false, ImGuiWindowFlags_NoScrollbar);
             top_bar(*h.app);
             ImGui::EndChild();
             ImGui::PopStyleVar();
         }},
        {"session panel", [](AppHarness& h) { h.app->model.controller.login_pending = true; },
         [](AppHarness& h) {
             ImGui::BeginChild("##panel", ImVec2(1000, 300), false);
             session::draw_session_panel(h.app->cloud, h.app->model, [](const std::string&) {});
             ImGui::EndChild();
         }},
        {"bug report", [](AppHarness& h) {
             h.app->model.controller.user = recorder_cloud::api::UserInfo{"u1", "ana"};
             h.app->model.bug_report.open = true;
             h.app->model.bug_report.sending = true;
         },
         [](AppHarness& h) { draw_bug_report_dialog(*h.app); }},
    };
    for (const auto& c : cases) {
        AppHarness h;
        c.set_up(h);
        ImGuiHarness ui;
        lumenta::window::RepaintRequests requests;
        ui.io().UserData = &requests;
        for (int i = 0; i < 3; ++i) ui.frame([&] { c.draw(h); });
        requests.take();
        const auto before = std::chrono::steady_clock::now();
        ui.frame([&] { c.draw(h); });
        const auto after = std::chrono::steady_clock::now();

        const Box arc = two_pixel_strokes(theme::TEXT);
        ASSERT_FALSE(arc.empty()) << c.where;
        // A three-quarter arc spans the whole circle on one axis at least.
        EXPECT_NEAR(std::max(arc.max.x - arc.min.x, arc.max.y - arc.min.y), theme::SPINNER_SIZE, 1.0f) << c.where;
        EXPECT_TRUE(two_pixel_strokes(theme::TEXT_MUTED).empty()) << c.where;
        const auto due = requests.due();
        ASSERT_TRUE(due) << c.where;
        EXPECT_GE(*due, before + std::chrono::milliseconds(33)) << c.where;
        EXPECT_LE(*due, after + std::chrono::milliseconds(33)) << c.where;
    }
}

// The 16-point box of a check box whose top-left corner is at `at`, as the frame drew it.
struct CheckBoxLook {
    bool filled_with(const ImDrawList& dl, theme::Rgba colour) const {
        Box box;
        for (const ImDrawVert& v : dl.VtxBuffer) {
            if (v.col == colour.packed() && v.pos.x >= at.x - 0.01f && v.pos.x <= at.x + 16.01f &&
                v.pos.y >= at.y - 0.01f && v.pos.y <= at.y + 16.01f) {
                box.add(v.pos);
            }
        }
        return !box.empty() && box.min.x == at.x && box.min.y == at.y && box.max.x == at.x + 16 && box.max.y == at.y + 16;
    }
    ImVec2 at;
};

TEST(CheckBox, SixteenPointsInTheWidgetStatesWithAnEightPointMark) {
    ImGuiHarness ui;
    bool checked = false;
    theme::Response r;
    const auto body = [&] {
        ImGui::SetCursorScreenPos(ImVec2(100, 100));
        r = theme::checkbox("Joindre les informations techniques", checked);
    };
    ui.move_mouse(ImVec2(5, 5));
    ui.frame(body);
    const CheckBoxLook look{ImVec2(100, std::round((r.min.y + r.max.y) / 2) - 8)};
    const ImVec2 box_max = look.at + ImVec2(16, 16);
    EXPECT_TRUE(look.filled_with(ui.draw_list(), theme::SURFACE_RAISED)) << "inactive fill";
    EXPECT_TRUE(outlined(ui.draw_list(), look.at, box_max, theme::BORDER)) << "inactive outline";
    EXPECT_GE(r.max.x - r.min.x, 16 + 8) << "the label follows 8 points after the box";

    ui.move_mouse(look.at + ImVec2(8, 8));
    ui.frame(body);
    EXPECT_TRUE(look.filled_with(ui.draw_list(), theme::SURFACE)) << "hovered fill";
    EXPECT_TRUE(outlined(ui.draw_list(), look.at, box_max, theme::TEXT_MUTED)) << "hovered outline";

    ui.click(look.at + ImVec2(8, 8), body);
    EXPECT_TRUE(checked);
    ui.move_mouse(ImVec2(5, 5));
    ui.frame(body);
    // The mark in the main text colour, within the inner 8 points.
    Box mark;
    for (const ImDrawVert& v : ui.draw_list().VtxBuffer) {
        if (v.col == theme::TEXT.packed() && v.pos.x < look.at.x + 16 && v.pos.y < look.at.y + 16) mark.add(v.pos);
    }
    ASSERT_FALSE(mark.empty()) << "no mark";
    EXPECT_GE(mark.min.x, look.at.x + 4 - 1.5f);
    EXPECT_LE(mark.max.x, look.at.x + 12 + 1.5f);
    EXPECT_GE(mark.min.y, look.at.y + 4 - 1.5f);
    EXPECT_LE(mark.max.y, look.at.y + 12 + 1.5f);
}

TEST(CheckBox, TheBugReportDialogAttachesTechnicalInformationWithIt) {
    AppHarness h;
    ImGuiHarness ui;
    h.app->model.bug_report.open = true;
    ui.move_mouse(ImVec2(-10, -10));
    for (int i = 0; i < 3; ++i) ui.frame([&] { draw_bug_report_dialog(*h.app); });
    ImGuiWindow* card = ImGui::FindWindowByName("##dialog_card_bug_report");
    ASSERT_NE(card, nullptr);
    // The box: the one 16 × 16 square of the inactive fill, outlined in BORDER.
    const ImDrawList& dl = *card->DrawList;
    std::optional<ImVec2> at;
    for (const ImDrawVert& v : dl.VtxBuffer) {
        if (v.col == theme::SURFACE_RAISED.packed() && CheckBoxLook{v.pos}.filled_with(dl, theme::SURFACE_RAISED)) {
            at = v.pos;
            break;
        }
    }
    ASSERT_TRUE(at) << "no 16-point box in the inactive fill";
    EXPECT_TRUE(outlined(dl, *at, *at + ImVec2(16, 16), theme::BORDER));
    // A click on it leaves the technical information out.
    ui.click(*at + ImVec2(8, 8), [&] { draw_bug_report_dialog(*h.app); });
    EXPECT_TRUE(h.app->model.bug_report.omit_technical);
}

// The cursor of a text field being edited: 2 pixels of GREEN (a 2-px line from the atlas' line
// texture), no longer the toolkit's 1-px line in the text colour.
TEST(TextFields, TheCursorIsTwoPixelsOfGreen) {
    for (int rows : {0, 3}) {
        ImGuiHarness ui;
        FieldAt100 field(rows);
        const TextFieldResult& r = field.result;
        const auto body = [&] { field.draw(); };
        ui.frame(body);
        ui.click(ImVec2(r.max.x - 20, r.min.y + 18), body);
        ui.frame(body);
        const ImVec4 one = ImGui::GetIO().Fonts->TexUvLines[1];
        const ImVec4 two = ImGui::GetIO().Fonts->TexUvLines[2];
        Box green;
        bool thin_text_line = false;
        each_vertex([&](const ImDrawVert& v) {
            const bool uv_one = (v.uv.x == one.x && v.uv.y == one.y) || (v.uv.x == one.z && v.uv.y == one.w);
            const bool uv_two = (v.uv.x == two.x && v.uv.y == two.y) || (v.uv.x == two.z && v.uv.y == two.w);
            if (uv_two && v.col == theme::GREEN.packed()) green.add(v.pos);
            if (uv_one && v.col == theme::TEXT.packed() && v.pos.x > r.min.x && v.pos.x < r.max.x) {
                thin_text_line = true;
            }
        });
        ASSERT_FALSE(green.empty()) << "no green cursor, rows " << rows;
        // A 2-px line's quad: the line and a pixel of smoothing on each side, on whole pixels.
        EXPECT_FLOAT_EQ(green.max.x - green.min.x, 4) << "rows " << rows;
        EXPECT_FLOAT_EQ(green.min.x, std::floor(green.min.x)) << "rows " << rows;
        EXPECT_GT(green.min.x, r.min.x);
        EXPECT_LT(green.max.x, r.max.x);
        EXPECT_GT(green.max.y - green.min.y, 10) << "rows " << rows;
        EXPECT_FALSE(thin_text_line) << "the 1-px cursor is still drawn, rows " << rows;
    }
}

// Tooltips get the menu margin and the window stroke whatever the panel around pushed.
TEST(Tooltips, HaveTheMenuMarginAndTheWindowStroke) {
    ImGuiHarness ui;
    ui.frame([&] {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleColor(ImGuiCol_Border, theme::Rgba::opaque(46, 30, 35).to_vec4());
        ImGui::BeginChild("##panel", ImVec2(400, 200), true);
        theme::tooltip("Copier le code d'invitation");
        ImGui::EndChild();
        ImGui::PopStyleColor();
        ImGui::PopStyleVar();
    });
    ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->WindowPadding.x, theme::MENU_MARGIN);
    EXPECT_EQ(tip->WindowPadding.y, theme::MENU_MARGIN);
    EXPECT_TRUE(outlined(*tip->DrawList, tip->Pos, tip->Pos + tip->Size, theme::WINDOW_STROKE));
    EXPECT_EQ(ImGui::GetStyle().WindowPadding.x, 16) << "the panel's style is back after it";
}

// The lines between panels: one crisp row or column of SEPARATOR on whole pixels, on the last row
// of the top bar, the first row of the bottom panels and of the central bottom panel, and the
// side column's inner edge.
TEST(PanelLines, OnePixelOfSeparatorOnWholePixels) {
    struct Case {
        const char* name;
        LayoutInput input;
        float column_x;
    };
    const Case cases[] = {
        {"settings column", {1200, 760, false, false, false, 200}, 319},
        {"session list", {1200, 760, true, true, false, 120}, 860},
    };
    for (const auto& c : cases) {
        ImGuiHarness ui;
        const PanelLayout layout = layout_panels(c.input);
        ui.frame([&] { draw_panel_lines(ImGui::GetWindowDrawList(), layout, 1200); });
        Box top;
        Box bottom;
        Box column;
        Box central;
        for (const ImDrawVert& v : ui.draw_list().VtxBuffer) {
            if (v.col != theme::SEPARATOR.packed()) continue;
            EXPECT_EQ(v.pos.x, std::floor(v.pos.x)) << c.name;
            EXPECT_EQ(v.pos.y, std::floor(v.pos.y)) << c.name;
            const bool across = v.pos.x == 0 || v.pos.x == 1200;
            const bool on_column = v.pos.x == c.column_x || v.pos.x == c.column_x + 1;
            if (across && v.pos.y < TOP_BAR_HEIGHT + 0.5f) top.add(v.pos);
            else if (across && v.pos.y >= layout.record_panel.y) bottom.add(v.pos);
            else if (on_column && (v.pos.y == TOP_BAR_HEIGHT || v.pos.y == layout.record_panel.y)) column.add(v.pos);
            else central.add(v.pos);
        }
        ASSERT_FALSE(top.empty() || bottom.empty() || column.empty() || central.empty()) << c.name;
        EXPECT_EQ(top.min.y, TOP_BAR_HEIGHT - 1) << c.name;
        EXPECT_EQ(top.max.y, TOP_BAR_HEIGHT) << c.name;
        EXPECT_EQ(bottom.min.y, layout.record_panel.y) << c.name;
        EXPECT_EQ(bottom.max.y, layout.record_panel.y + 1) << c.name;
        EXPECT_EQ(column.max.x - column.min.x, 1) << c.name;
        EXPECT_EQ(central.min.y, layout.central_bottom_rect.y) << c.name;
        EXPECT_EQ(central.max.y, layout.central_bottom_rect.y + 1) << c.name;
    }
}

// With the quit banner, the bottom stack has two lines across the window: at the banner's top and
// at the record panel's, each one row of SEPARATOR.
TEST(PanelLines, TheQuitBannerKeepsBothLinesOfTheBottomStack) {
    for (const bool recording : {false, true}) {
        ImGuiHarness ui;
        const PanelLayout layout = layout_panels({1200, 760, recording, recording, true, 100});
        ASSERT_TRUE(layout.quit_banner.has_value());
        ui.frame([&] { draw_panel_lines(ImGui::GetWindowDrawList(), layout, 1200); });
        std::vector<float> rows;  // the top rows of the lines drawn across the window
        for (const ImDrawVert& v : ui.draw_list().VtxBuffer) {
            if (v.col == theme::SEPARATOR.packed() && v.pos.x == 1200 && v.pos.y > TOP_BAR_HEIGHT) rows.push_back(v.pos.y);
        }
        for (const float row : {layout.quit_banner->y, layout.record_panel.y}) {
            EXPECT_EQ(std::count(rows.begin(), rows.end(), row), 1) << row << (recording ? " recording" : "");
            EXPECT_EQ(std::count(rows.begin(), rows.end(), row + 1), 1) << row << (recording ? " recording" : "");
        }
    }
}

}  // namespace
