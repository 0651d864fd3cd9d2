// The strip across the top: product mark, status chip, account, session and invitation code.
#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "lumenta/app/panels.hpp"
#include "lumenta/app/recorder_app.hpp"
#include "lumenta/app/top_bar.hpp"
#include "lumenta/app/top_bar_view.hpp"
#include "lumenta/theme/theme.hpp"
#include "lumenta/theme/widgets.hpp"
#include "lumenta/window/repaint.hpp"
#include "recorder_core/text.hpp"

namespace lumenta::app {

namespace {

using theme::FontName;
using theme::Galley;
using theme::Rgba;

// Gap left between the window's edges and the outermost items (the product mark on the left, the
// chip on the right).
constexpr float MARGIN = 16;
// Gap RightToLeft leaves between neighbouring items.
constexpr float RIGHT_SPACING = 16;
constexpr float LOGO_HEIGHT = 20;

// A one-row text with extra space between its glyphs.
Galley spaced(std::string_view text, FontName font, float size, Rgba colour, float spacing) {
    // FLT_MAX keeps the text on one row, so the letter spacing below only widens it.
    Galley g = theme::text_galley(text, font, size, colour, FLT_MAX);
    g.letter_spacing = spacing;
    const std::size_t n = recorder_core::text::count_chars(g.text);
    // Only the n − 1 gaps between glyphs widen the text: "ABC123" with spacing 3 grows by 15.
    if (n > 1) g.size.x += spacing * static_cast<float>(n - 1);
    return g;
}

Galley plain(std::string_view text, FontName font, float size, Rgba colour) {
    return theme::text_galley(text, font, size, colour, FLT_MAX);
}

// Used to snap positions to physical pixels and to size one-pixel lines.
float px() { return theme::pixels_per_point(); }

// Lays out the bar's items from the right edge leftwards, each centred vertically.
class RightToLeft {
public:
    // right is where the first item's right edge goes; each later item ends RIGHT_SPACING to the
    // left of the previous one.
    RightToLeft(float right, float centre_y) : right_(right), centre_y_(centre_y) {}

    // Moves the cursor to where an item of this size starts; the item is drawn by the caller.
    ImVec2 next(ImVec2 size) {
        if (!first_) right_ -= RIGHT_SPACING;
        first_ = false;
        right_ -= size.x;
        // Rounding the top keeps text and boxes on whole rows: a 30-high item on a centre of 28
        // starts at 13.
        const ImVec2 at(right_, std::round(centre_y_ - size.y / 2));
        ImGui::SetCursorScreenPos(at);
        return at;
    }

    // A text that only shows: reserves its place and paints it.
    void label(const Galley& g) {
        const ImVec2 at = next(g.size);
        // ItemSize plus an ItemAdd with id 0 registers the label for layout only, so it takes no
        // clicks.
        ImGui::ItemSize(g.size);
        ImGui::ItemAdd(ImRect(at, at + g.size), 0);
        g.paint(ImGui::GetWindowDrawList(), theme::snap(at, px()));
    }

private:
    float right_;
    float centre_y_;
    bool first_ = true;
};

// Width and height of theme::small_text_button's label plus frame padding on both sides.
// RightToLeft needs this before the button is drawn at the cursor.
ImVec2 small_text_button_size(std::string_view label) {
    const Galley g = plain(label, FontName::Saira400, 12, theme::TEXT_MUTED);
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    return ImVec2(std::ceil(g.size.x + pad.x * 2), std::ceil(g.size.y + pad.y * 2));
}

ImVec2 styled_button_size(std::string_view label, const theme::ButtonStyle& style) {
    const Galley g = plain(label, FontName::Saira600, 14, style.text);
    // Text width plus 32 of horizontal padding; the height comes from the style.
    return ImVec2(std::ceil(g.size.x + 32.0f), style.height);
}

void status_chip(RightToLeft& row, const ChipRow& chip) {
    theme::Rgba text;
    theme::Rgba fill;
    theme::ChipMarker marker;
    switch (chip.colours) {
    case ChipColours::Rec:
        text = theme::TEXT_ON_ACCENT;
        fill = theme::ACCENT;
        marker = {theme::ChipMarkerKind::Dot, theme::TEXT_ON_ACCENT};
        break;
    case ChipColours::Calm:
        text = theme::MINT;
        fill = Rgba::opaque(19, 40, 38);
        marker = {theme::ChipMarkerKind::Diamond, theme::GREEN};
        break;
    case ChipColours::Warning:
        text = theme::AMBER;
        fill = Rgba::opaque(42, 32, 22);
        marker = {theme::ChipMarkerKind::Diamond, theme::AMBER};
        break;
    }
    // The chip's width is measured from the same caption and detail texts that theme::status_chip
    // draws. The detail uses the monospace font so the elapsed time keeps a steady width.
    const float caption_width = theme::caption_galley(chip.caption, text, 13).size.x;
    std::optional<float> detail_width;
    if (chip.detail) detail_width = plain(*chip.detail, FontName::JetBrainsMono, 13, text).size.x;
    // Chips are 30 high; ceil keeps the reserved width whole.
    row.next(ImVec2(std::ceil(theme::chip_width(caption_width, detail_width, true)), 30));
    std::optional<std::string_view> detail;
    if (chip.detail) detail = *chip.detail;
    theme::status_chip(chip.caption, detail, text, fill, marker);
}

// Reserves a square of the spinner's size at the current row position and paints the spinner
// there.
void spinner(RightToLeft& row) {
    constexpr float size = theme::SPINNER_SIZE;
    const ImVec2 at = row.next(ImVec2(size, size));
    ImGui::ItemSize(ImVec2(size, size));
    ImGui::ItemAdd(ImRect(at, at + ImVec2(size, size)), 0);
    theme::spinner(at);
}

void code_box(RightToLeft& row, const std::string& code) {
    const Galley caption = theme::caption_galley("Session", theme::TEXT_MUTED, 12);
    const Galley code_text = spaced(code, FontName::JetBrainsMono, 16, theme::TEXT, 3);
    const Galley copy = plain("Copier", FontName::Saira400, 12, theme::TEXT);
    // Segment widths are caption, code and copy text plus padding, and the box adds 2 for its
    // one-pixel border.
    const auto seg = code_box_segments(caption.size.x, code_text.size.x, copy.size.x);

    const ImVec2 at = row.next(ImVec2(seg.box_width, CodeBoxSegments::HEIGHT));
    ImGui::ItemSize(ImVec2(seg.box_width, CodeBoxSegments::HEIGHT));
    // Both corners snap to physical pixels so the border stroke lands on whole rows.
    const ImRect box(theme::snap(at, px()), theme::snap(at + ImVec2(seg.box_width, CodeBoxSegments::HEIGHT), px()));
    ImGui::ItemAdd(box, 0);  // the box itself only senses hover

    // The inner rectangle lies inside the border. The three segments tile it exactly, because
    // copy_seg takes what caption and code leave.
    const ImRect inner(box.Min + ImVec2(1, 1), box.Max - ImVec2(1, 1));
    const ImRect caption_seg(inner.Min, ImVec2(inner.Min.x + seg.caption, inner.Max.y));
    const ImRect code_seg(ImVec2(caption_seg.Max.x, inner.Min.y), ImVec2(caption_seg.Max.x + seg.code, inner.Max.y));
    const ImRect copy_seg(ImVec2(code_seg.Max.x, inner.Min.y), inner.Max);

    const ImGuiID id = ImGui::GetID("copy_invite_code");
    bool hovered = false;
    bool held = false;
    bool clicked = false;
    // Only the copy segment is a button with its own id. ItemAdd returns false when it is clipped,
    // and then no click is read.
    if (ImGui::ItemAdd(copy_seg, id)) clicked = ImGui::ButtonBehavior(copy_seg, id, &hovered, &held);
    const bool focused = theme::keyboard_focused(id);

    ImDrawList* dl = ImGui::GetWindowDrawList();
    // One physical pixel in points: at a scale of 2 the separator is 0.5 wide.
    const float line = 1.0f / px();
    dl->AddRectFilled(code_seg.Min, code_seg.Max, theme::SURFACE.packed());
    // The copy segment shares the code segment's surface colour only while hovered.
    if (hovered) dl->AddRectFilled(copy_seg.Min, copy_seg.Max, theme::SURFACE.packed());
    // A one-physical-pixel divider on the copy segment's left edge.
    dl->AddRectFilled(ImVec2(copy_seg.Min.x - line, inner.Min.y), ImVec2(copy_seg.Min.x, inner.Max.y),
                      theme::BORDER.packed());
    theme::stroke_rect(dl, box.Min, box.Max, theme::BORDER);
    auto centred = [&](const Galley& text, const ImRect& r) {
        const ImVec2 c = r.GetCenter();
        // Each text is centred in its segment with rounded coordinates so glyphs stay crisp.
        text.paint(dl, ImVec2(std::round(c.x - text.size.x / 2), std::round(c.y - text.size.y / 2)));
    };
    centred(caption, caption_seg);
    centred(code_text, code_seg);
    centred(copy, copy_seg);
    // A teal ring 2 outside the copy segment marks keyboard focus.
    if (focused) theme::stroke_rect(dl, copy_seg.Min - ImVec2(2, 2), copy_seg.Max + ImVec2(2, 2), theme::TEAL);
    if (hovered) theme::tooltip("Copier le code d'invitation");
    // Copies the plain code; the letter spacing exists only in the drawing.
    if (clicked) ImGui::SetClipboardText(code.c_str());
}

void session_label(RightToLeft& row, const std::string& code, bool locked) {
    const Galley lead = plain("Session ", FontName::Saira400, 13, theme::TEXT_MUTED);
    const Galley code_text = spaced(code, FontName::JetBrainsMono, 13, theme::TEXT, 1.5f);
    std::optional<Galley> note;
    if (locked) note = plain(" · verrouillée pendant l'enregistrement", FontName::Saira400, 13, theme::TEXT_MUTED);
    // The three parts share one row whose height is the tallest part's. Each part is centred in
    // that height.
    const float height = std::max({lead.size.y, code_text.size.y, note ? note->size.y : 0.0f});
    const float width = lead.size.x + code_text.size.x + (note ? note->size.x : 0.0f);
    const ImVec2 at = row.next(ImVec2(width, height));
    ImGui::ItemSize(ImVec2(width, height));
    ImGui::ItemAdd(ImRect(at, at + ImVec2(width, height)), 0);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float x = at.x;
    // An absent note enters the list as nullptr and is skipped, so the parts are painted left to
    // right with no gaps.
    for (const Galley* g : {&lead, &code_text, note ? &*note : static_cast<const Galley*>(nullptr)}) {
        if (g == nullptr) continue;
        g->paint(dl, theme::snap(ImVec2(x, at.y + std::round((height - g->size.y) / 2)), px()));
        x += g->size.x;
    }
}

// Paints the mark from the left edge straight onto the draw list without adding an item, so it
// takes no input and does not move the layout cursor.
void product_mark(RecorderApp& app, float left, float centre_y) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float x = left;
    // The height check keeps the width computation from dividing by zero.
    if (app.logo && app.logo->height() > 0) {
        // Keeps the logo's aspect ratio at a height of 20: a 200×50 image is drawn 80 wide.
        const float width = std::round(static_cast<float>(app.logo->width()) * LOGO_HEIGHT /
                                       static_cast<float>(app.logo->height()));
        const ImVec2 at = theme::snap(ImVec2(x, std::round(centre_y - LOGO_HEIGHT / 2)), px());
        dl->AddImage(app.logo->imgui_id(), at, at + ImVec2(width, LOGO_HEIGHT));
        x += width;
    } else {
        const Galley mark = plain("Korvala", FontName::Saira600, 16, theme::TEXT);
        mark.paint(dl, theme::snap(ImVec2(x, std::round(centre_y - mark.size.y / 2)), px()));
        x += mark.size.x;
    }
    x += 8;
    // The word is uppercased and drawn with wide letter spacing, 8 after the logo or fallback
    // text.
    const Galley companion = spaced(recorder_core::text::to_upper("Companion"), FontName::SairaCondensed700, 14,
                                    theme::TEXT_MUTED, 2.8f);
    companion.paint(dl, theme::snap(ImVec2(x, std::round(centre_y - companion.size.y / 2)), px()));
}

}  // namespace

// Label and style come from shared functions so top_bar can size the button with exactly what
// sign_in_button draws.
const char* sign_in_label(bool pending) {
    return pending ? "Rouvrir la page de connexion" : "Se connecter à Korvala";
}
const theme::ButtonStyle& sign_in_style(bool pending) { return pending ? theme::BUTTON_SECONDARY : theme::BUTTON_PRIMARY; }
theme::Response sign_in_button(bool pending) {
    return theme::styled_button(sign_in_label(pending), sign_in_style(pending));
}

void top_bar(RecorderApp& app) {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // The vertical centre of the bar's region. Each item is centred on it.
    const float centre_y = origin.y + avail.y / 2;
    // All show-or-hide decisions come from top_bar_view, so this function only places and draws.
    const TopBarView view = top_bar_view(app, std::chrono::steady_clock::now());

    product_mark(app, origin.x + MARGIN, centre_y);

    // Items are placed right to left in call order: chip, bug button, account controls, then the
    // session piece furthest left.
    RightToLeft row(origin.x + avail.x - MARGIN, centre_y);
    status_chip(row, view.chip);

    if (view.bug_button) {
        row.next(small_text_button_size("Signaler un bug"));
        // The size is reserved first, then the button draws at the cursor that row.next set.
        if (theme::small_text_button("Signaler un bug").clicked) app.model.open_bug_report();
    }

    switch (view.account) {
    case AccountView::SignOutAndName:
        row.next(small_text_button_size("Déconnexion"));
        if (theme::small_text_button("Déconnexion").clicked) app.model.sign_out();
        // Placed after the button, so the name sits to the button's left.
        row.label(plain(view.username, FontName::Saira400, 13, theme::TEXT_MUTED));
        break;
    case AccountView::NameOnly:
        row.label(plain(view.username, FontName::Saira400, 13, theme::TEXT_MUTED));
        break;
    case AccountView::SignIn:
    case AccountView::LoginPending: {
        const bool pending = view.account == AccountView::LoginPending;
        row.next(styled_button_size(sign_in_label(pending), sign_in_style(pending)));
        if (sign_in_button(pending).clicked) app.model.sign_in();
        // While pending, the hint text and then the spinner go to the button's left, the spinner
        // leftmost.
        if (pending) {
            row.label(plain("Autorisez l'accès dans votre navigateur…", FontName::Saira400, 12, theme::TEXT_MUTED));
            spinner(row);
        }
        break;
    }
    }

    switch (view.session) {
    case SessionView::None:
        break;
    case SessionView::CodeBox:
        code_box(row, view.invite_code);
        break;
    case SessionView::Label:
        session_label(row, view.invite_code, view.locked);
        break;
    }
}

}  // namespace lumenta::app
