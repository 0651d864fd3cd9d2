/*
 * Places ImGui items where the session panels want them, rather than in ImGui's own top-to-bottom
 * order. Column narrows the current window's content rectangle, work rectangle and indent for as
 * long as it lives. Card draws its contents on one draw channel and, in its destructor, puts its
 * fill and outline on a channel beneath, once the bottom is known. remembered_body gives its
 * content the height that content reported on the previous frame. The measuring functions use the
 * theme's fonts, so callers can centre text before they draw it.
 */
#define IMGUI_DEFINE_MATH_OPERATORS
#include "lumenta/session/layout.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>

#include "lumenta/theme/widgets.hpp"
#include "lumenta/window/repaint.hpp"

namespace lumenta::session::layout {

namespace {

// One line's height at `size` is the font's ascent-to-descent span scaled from its native
// FontSize, never less than `size`. For example, ascent 18, descent -6 and FontSize 20 at size 10
// give 24 × 10 / 20 = 12. Without a usable font the result is `size` itself.
float line_height(const ImFont* f, float size) {
    if (f == nullptr || f->FontSize <= 0.0f) return size;
    return std::max(size, (f->Ascent - f->Descent) * size / f->FontSize);
}

}  // namespace

// The window's rectangles and indent are saved here, and the destructor writes them back to this
// same window.
Column::Column(float left, float right, float top)
    : window_(ImGui::GetCurrentWindow()), content_(window_->ContentRegionRect), work_(window_->WorkRect),
      indent_(window_->DC.Indent.x) {
    // An inverted range collapses to zero width at `left` rather than to a negative width.
    right = std::max(left, right);
    window_->ContentRegionRect.Max.x = right;
    window_->WorkRect.Max.x = right;
    // Indent is measured from the window position plus the columns offset, so new lines start at
    // screen x `left`.
    window_->DC.Indent.x = left - window_->Pos.x - window_->DC.ColumnsOffset.x;
    ImGui::SetCursorScreenPos(ImVec2(left, top));
}

Column::~Column() {
    window_->ContentRegionRect = content_;
    window_->WorkRect = work_;
    window_->DC.Indent.x = indent_;
}

void reserve(ImVec2 top_left, ImVec2 size) {
    ImGui::SetCursorScreenPos(top_left);
    // Negative sizes are clamped to zero, and Dummy leaves the cursor below the rectangle.
    ImGui::Dummy(ImVec2(std::max(size.x, 0.0f), std::max(size.y, 0.0f)));
}

float text_width(theme::FontName font, float size, std::string_view text) {
    const ImFont* f = theme::font(font, size);
    // Without a font the width is 0.
    if (f == nullptr) return 0;
    return f->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

float label_height(float size, float width, std::string_view text) {
    const ImFont* f = theme::font(theme::FontName::Saira400, size);
    if (f == nullptr) return size;
    // CalcTextSizeA counts each wrapped line as `size` high, so the first line's `size` is swapped
    // for the font's full line height. For example, 3 lines at 12 with a line height of 14 give 36
    // − 12 + 14 = 38.
    const ImVec2 s = f->CalcTextSizeA(size, FLT_MAX, std::max(width, 0.0f), text.data(), text.data() + text.size());
    return s.y - size + line_height(f, size);
}

float button_width(std::string_view label) {
    // The label is measured in Saira600 at 14, then 32 is added and the result rounded up. For
    // example, a label 50.3 wide gives ceil(82.3) = 83.
    return std::ceil(text_width(theme::FontName::Saira600, 14, label) + 32.0f);
}

// Content is drawn on channel 1 while the card lives. Channel 0 is kept for the fill and outline,
// which can only be drawn once the destructor knows the bottom. Item spacing y is set to 0 so that
// contents stack without gaps.
Card::Card(const char* id) {
    ImGui::PushID(id);
    top_left_ = ImGui::GetCursorScreenPos();
    width_ = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
    splitter_.Split(ImGui::GetWindowDrawList(), 2);
    splitter_.SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
}

Card::~Card() {
    ImGui::PopStyleVar();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The bottom is wherever the contents left the cursor.
    const float bottom = ImGui::GetCursorScreenPos().y;
    splitter_.SetCurrentChannel(dl, 0);
    const float ppp = theme::pixels_per_point();
    const ImVec2 min = theme::snap(top_left_, ppp);
    const ImVec2 max = theme::snap(ImVec2(top_left_.x + width_, bottom), ppp);
    dl->AddRectFilled(min, max, theme::BG.packed());
    // px is one physical pixel in points, for example 0.5 at 2 pixels per point. Each edge is
    // drawn as a px-thick strip inside the snapped rectangle: top, bottom, left, then right.
    const float px = 1.0f / ppp;
    const ImU32 line = theme::SEPARATOR.packed();
    dl->AddRectFilled(min, ImVec2(max.x, min.y + px), line);
    dl->AddRectFilled(ImVec2(min.x, max.y - px), max, line);
    dl->AddRectFilled(ImVec2(min.x, min.y), ImVec2(min.x + px, max.y), line);
    dl->AddRectFilled(ImVec2(max.x - px, min.y), max, line);
    // Merging puts channel 0 (fill and outline) under channel 1 (contents). The PopID must match
    // the PushID made in the constructor.
    splitter_.Merge(dl);
    ImGui::PopID();
}

// The word is placed at the row's right end first, so that row.left() marks where the caption
// starts. The caption is then centred on the 20-high row; for example, a caption 15 high on a row
// at y gives round(y + 8 + 2.5).
void card_header(std::string_view caption, const std::optional<Word>& word, float word_size) {
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
    constexpr float ROW = 20;
    RightToLeft row(top_left.x + 12, top_left.x + width - 12, top_left.y + 8, ROW);
    if (word) {
        const auto galley = theme::text_galley(word->text, theme::FontName::Saira400, word_size, word->colour, FLT_MAX);
        galley.paint(ImGui::GetWindowDrawList(), row.place(galley.size));
    }
    const auto caption_galley = theme::caption_galley(caption, theme::TEXT_MUTED, 13);
    ImGui::SetCursorScreenPos(ImVec2(row.left(), std::round(row.top() + (ROW - caption_galley.size.y) / 2)));
    theme::section_caption(caption);
    // Reserving from the row's top-left claims the whole 36-high header, whatever the caption and
    // the word advanced the cursor by. The separator is drawn after that.
    reserve(top_left, ImVec2(width, 8 + ROW + 8));
    theme::separator_line(theme::SEPARATOR);
}

// The area and the reserved layout use the height stored in ImGui's state storage under `id` from
// the last frame. A different reported height is stored and a repaint is asked for at once, so the
// layout settles one frame later. For example, with 34 remembered, content using 50.2 stores 51
// while this frame still reserves 54; the next frame reserves 71.
float remembered_body(const char* id, const std::function<float(const ImRect& area)>& content) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID key = ImGui::GetID(id);
    const float remembered = std::max(MIN_BODY_HEIGHT, storage->GetFloat(key, MIN_BODY_HEIGHT));
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
    // The right edge is never closer than 12 past the window's left, so the area's width is never
    // negative.
    const ImRect area(ImVec2(top_left.x + 12, top_left.y + 10),
                      ImVec2(top_left.x + std::max(width - 12, 12.0f), top_left.y + 10 + remembered));
    float used = 0;
    {
        ImGui::PushID(id);
        used = content(area);
        ImGui::PopID();
    }
    // The used height is rounded up and floored at MIN_BODY_HEIGHT, so that fractional differences
    // do not ask for a repaint on every frame.
    used = std::max(MIN_BODY_HEIGHT, std::ceil(used));
    if (used != remembered) {
        storage->SetFloat(key, used);
        window::request_repaint_after(std::chrono::steady_clock::duration::zero());
    }
    reserve(top_left, ImVec2(width, 10 + remembered + 10));
    return remembered;
}

float text_block(const RightToLeft& row, const std::vector<BlockLine>& lines) {
    const float left = row.left();
    const float right = row.right() - 16;
    const float width = std::max(right - left, 0.0f);
    float height = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        height += label_height(lines[i].size, width, lines[i].text) + (i > 0 ? 4.0f : 0.0f);
    }
    const float top = std::round(row.top() + (row.height() - height) / 2);
    Column column(left, right, top);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
    for (const auto& line : lines) {
        // Lines of size 12 or smaller are drawn with status_label, larger ones with colored_label.
        if (line.size <= 12) theme::status_label(line.text, line.colour);
        else theme::colored_label(line.text, line.colour);
    }
    ImGui::PopStyleVar();
    return height;
}

// Returns true on the frame the text is clicked. The invisible button is at least 1×1, so even an
// empty text is an item that can be hovered. While the text is hovered, a 1-high underline is
// drawn on its last row.
bool hyperlink(const char* id, ImVec2 top_left, std::string_view text, float size, theme::Rgba colour) {
    const auto galley = theme::text_galley(text, theme::FontName::Saira400, size, colour, FLT_MAX);
    ImGui::SetCursorScreenPos(top_left);
    const bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(galley.size.x, 1.0f), std::max(galley.size.y, 1.0f)));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    galley.paint(dl, top_left);
    if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        const float y = std::round(top_left.y + galley.size.y) - 1;
        dl->AddRectFilled(ImVec2(top_left.x, y), ImVec2(top_left.x + galley.size.x, y + 1), colour.packed());
    }
    return clicked;
}

}  // namespace lumenta::session::layout
