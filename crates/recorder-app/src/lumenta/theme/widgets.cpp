/*
 * Draws the theme's own widgets on ImGui's internal API. Each one lays out an item at the cursor,
 * reads its interaction through ButtonBehavior or hover tests, paints it straight into the
 * window's draw list in palette colours and returns a Response. Text goes through Galley values,
 * which carry a font, size, colour and measured size and are painted once placed. Pure helpers for
 * pixel snapping, dB conversion, meter segments and number formatting with a decimal comma need no
 * window. Animated pieces ask the window for repaints, and field_outline patches a stock text
 * field after it is drawn.
 */
#define IMGUI_DEFINE_MATH_OPERATORS
#include "lumenta/theme/widgets.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <imgui_internal.h>

#include "lumenta/window/repaint.hpp"
#include "recorder_core/text.hpp"

namespace lumenta::theme {

// Reads the item flags in force at the call, so it reflects BeginDisabled as of that moment;
// rec_stop_button calls it inside its own BeginDisabled.
bool region_disabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

bool keyboard_focused(ImGuiID id) {
    const ImGuiContext& g = *GImGui;
    // Id 0, used by the display-only items, never counts; the result is true only while navigation
    // highlights this very item in the current window.
    return id != 0 && g.NavId == id && !g.NavDisableHighlight && g.NavWindow == g.CurrentWindow;
}

void stroke_rect(ImDrawList* dl, ImVec2 min, ImVec2 max, Rgba colour) {
    // The line is four filled strips, one device pixel thick and drawn inside the rectangle, so it
    // stays a single physical pixel at any scale. The side strips stop short of the top and bottom
    // ones, so a translucent colour is never blended twice at the corners.
    if (colour.a == 0) return;
    const float px = 1.0f / pixels_per_point();
    const ImU32 c = colour.packed();
    dl->AddRectFilled(min, ImVec2(max.x, min.y + px), c);
    dl->AddRectFilled(ImVec2(min.x, max.y - px), max, c);
    dl->AddRectFilled(ImVec2(min.x, min.y + px), ImVec2(min.x + px, max.y - px), c);
    dl->AddRectFilled(ImVec2(max.x - px, min.y + px), ImVec2(max.x, max.y - px), c);
}

void chevron(ImDrawList* dl, float x, float cy, Rgba colour) {
    // A downward V, 8 points wide and 4 tall, centred on x and cy.
    const ImVec2 pts[3] = {ImVec2(x - 4, cy - 2), ImVec2(x, cy + 2), ImVec2(x + 4, cy - 2)};
    dl->AddPolyline(pts, 3, colour.packed(), ImDrawFlags_None, 1.5f);
}

std::optional<Response> picker_button(const char* id_name, std::string_view text, float width, bool open) {
    // The picker's outline while disabled.
    constexpr Rgba DISABLED_STROKE = Rgba::opaque(46, 30, 35);
    const bool enabled = !region_disabled();
    const ImGuiID id = ImGui::GetID(id_name);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // ItemSize runs before ItemAdd, so the 36-point row is reserved even when the item is clipped
    // and nothing is returned.
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + 36));
    ImGui::ItemSize(bb.GetSize());
    if (!ImGui::ItemAdd(bb, id)) return std::nullopt;
    Response r;
    bool held = false;
    r.clicked = ImGui::ButtonBehavior(bb, id, &r.hovered, &held);
    r.pressed = held;
    r.focused = keyboard_focused(id);
    r.min = bb.Min;
    r.max = bb.Max;

    // In a disabled region the deep fill and dim outline stay; otherwise focus outranks hover, and
    // an open list looks hovered.
    Rgba fill = BG_DEEP;
    Rgba stroke = DISABLED_STROKE;
    if (enabled) {
        if (r.focused) {
            stroke = TEAL;
        } else if (r.hovered || open) {
            fill = SURFACE;
            stroke = TEXT_MUTED;
        } else {
            stroke = BORDER;
        }
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(bb.Min, bb.Max, fill.packed());
    stroke_rect(dl, bb.Min, bb.Max, stroke);
    // The text is cut to width - 40, which leaves the 10-point left margin and room for the
    // chevron 14 points from the right edge.
    const auto galley = text_galley(text, FontName::Saira400, 14, enabled ? TEXT : TEXT_MUTED, width - 40);
    const float cy = bb.GetCenter().y;
    // The text's top is rounded to 1/32 of a point, while the chevron's centre is rounded to whole
    // points.
    galley.paint(dl, ImVec2(bb.Min.x + 10, std::round((cy - galley.size.y / 2) * 32) / 32));
    chevron(dl, bb.Max.x - 14, std::round(cy), TEXT_MUTED);
    return r;
}

std::optional<int> segmented_control(const char* id_name, std::span<const std::string_view> labels, int selected) {
    const bool disabled = region_disabled();
    const int count = static_cast<int>(labels.size());
    const float ppp = pixels_per_point();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The row takes the whole available width, floored to whole points before snapping.
    const float width = std::floor(ImGui::GetContentRegionAvail().x);
    // Dummy reserves the row. The segments are then added over it with ItemAdd alone, so they take
    // input without moving the cursor, which is set back after the row at the end.
    ImGui::Dummy(ImVec2(width, 32));
    const ImVec2 after = ImGui::GetCursorScreenPos();
    const ImRect area(snap(pos, ppp), snap(ImVec2(pos.x + width, pos.y + 32), ppp));
    // Each segment is s wide and reaches one point into the next, so neighbouring outlines overlap
    // into a single line; the last runs to the row's right edge and takes the remainder. With 301
    // points and 3 labels, s is 100 and the segments span 0–101, 100–201 and 200–301.
    const float s = std::floor(area.GetWidth() / static_cast<float>(count));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImRect selected_rect;
    std::optional<int> picked;
    for (int i = 0; i < count; ++i) {
        const float x0 = area.Min.x + s * static_cast<float>(i);
        const float x1 = i == count - 1 ? area.Max.x : x0 + s + 1;
        const ImRect bb(ImVec2(x0, area.Min.y), ImVec2(x1, area.Max.y));
        // Pushing the index gives each segment its own id under the same id_name.
        ImGui::PushID(i);
        const ImGuiID id = ImGui::GetID(id_name);
        ImGui::PopID();
        if (!ImGui::ItemAdd(bb, id)) continue;
        bool hovered = false;
        bool held = false;
        const bool clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
        // The selected segment gets its fill now but its ACCENT outline only after the loop, so
        // that outline is drawn over both neighbours' borders.
        if (i == selected) {
            dl->AddRectFilled(bb.Min, bb.Max, SELECTION_FILL.packed());
            selected_rect = bb;
        } else {
            if (hovered && !disabled) dl->AddRectFilled(bb.Min, bb.Max, SURFACE.packed());
            stroke_rect(dl, bb.Min, bb.Max, BORDER);
        }
        if (keyboard_focused(id)) {
            stroke_rect(dl, ImVec2(bb.Min.x - 2, bb.Min.y - 2), ImVec2(bb.Max.x + 2, bb.Max.y + 2), TEAL);
        }
        Rgba colour = i == selected ? TEXT : TEXT_MUTED;
        if (disabled) colour = colour.at_opacity(60);
        const auto label = text_galley(labels[static_cast<std::size_t>(i)],
                                       i == selected ? FontName::Saira600 : FontName::Saira400, 13, colour,
                                       bb.GetWidth() - 8);
        const ImVec2 c = bb.GetCenter();
        label.paint(dl, ImVec2(std::round(c.x - label.size.x / 2), std::round(c.y - label.size.y / 2)));
        // Only a click on another segment, outside a disabled region, is reported; a click on the
        // selected one returns nothing.
        if (clicked && !disabled && i != selected) picked = i;
    }
    if (selected_rect.GetWidth() > 0) {
        stroke_rect(dl, selected_rect.Min, selected_rect.Max, disabled ? ACCENT.at_opacity(50) : ACCENT);
    }
    ImGui::SetCursorScreenPos(after);
    return picked;
}

namespace {

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";  // …

// Both corners are moved onto the device pixel grid.
ImRect snapped(const ImRect& r) {
    const float ppp = pixels_per_point();
    return ImRect(snap(r.Min, ppp), snap(r.Max, ppp));
}

float round_pt(float v) { return std::round(v); }

// Lays the next item out at the cursor; nothing when the window skips or clips it.
std::optional<ImRect> allocate(ImVec2 size, ImGuiID id) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return std::nullopt;
    const ImRect bb(window->DC.CursorPos, window->DC.CursorPos + size);
    // ItemSize runs before ItemAdd, so a clipped item still takes its room and the cursor moves
    // the same whether or not the item is drawn.
    ImGui::ItemSize(size);
    if (!ImGui::ItemAdd(bb, id)) return std::nullopt;
    return bb;
}

Response clickable(const ImRect& bb, ImGuiID id) {
    Response r;
    bool hovered = false;
    bool held = false;
    r.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    // ButtonBehavior reports no hover inside a disabled region; IsItemHovered with
    // AllowWhenDisabled adds it back, so a disabled widget still reports hover. It reads the last
    // item added, so this must run right after allocate.
    r.hovered = hovered || ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    r.pressed = held;
    r.focused = keyboard_focused(id);
    r.min = bb.Min;
    r.max = bb.Max;
    return r;
}

// For items added with id 0, which take no input: only hover and the rectangle are filled in.
Response hover_only(const ImRect& bb) {
    Response r;
    r.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    r.min = bb.Min;
    r.max = bb.Max;
    return r;
}

void focus_ring(ImDrawList* dl, const ImRect& bb) {
    // Drawn 2 points outside the item, so it does not cover the item's own outline.
    stroke_rect(dl, bb.Min - ImVec2(2, 2), bb.Max + ImVec2(2, 2), TEAL);
}

void fill_chamfered(ImDrawList* dl, const ImRect& bb, float chamfer, Rgba colour) {
    if (colour.a == 0) return;
    auto pts = chamfer_points(bb.Min, bb.Max, chamfer);
    dl->AddConvexPolyFilled(pts.data(), static_cast<int>(pts.size()), colour.packed());
}

// The disabled look scales the whole premultiplied colour, alpha included, to DISABLED_OPACITY
// percent.
Rgba faded(Rgba colour, bool disabled) { return disabled ? colour.at_opacity(DISABLED_OPACITY) : colour; }

// Height of one row of text: the font's ascent to descent at this size.
float line_height(const ImFont* f, float size) {
    if (f == nullptr || f->FontSize <= 0.0f) return size;
    // The font's ascent-to-descent span, scaled from its baked size to `size` and never less than
    // `size`; with no font, or a font of size 0, the result is `size` itself.
    return std::max(size, (f->Ascent - f->Descent) * size / f->FontSize);
}

Galley plain_galley(std::string_view text, FontName name, float size, Rgba colour, float wrap_width = 0.0f) {
    Galley g;
    g.font = font(name, size);
    g.font_size = size;
    g.colour = colour;
    // Spaces around punctuation are fixed only when the text may wrap; unwrapped text is copied as
    // is.
    g.text = wrap_width > 0.0f ? keep_marks_with_words(text) : std::string(text);
    g.wrap_width = wrap_width;
    if (g.font == nullptr) return g;
    const char* begin = g.text.data();
    const ImVec2 s = g.font->CalcTextSizeA(size, FLT_MAX, wrap_width, begin, begin + g.text.size());
    // CalcTextSizeA counts every line at `size`, and the last line is swapped for the full line
    // height. Two lines at 14, in a font whose span is 17 at that size, give 28 - 14 + 17 = 31.
    g.size = ImVec2(s.x, s.y - size + line_height(g.font, size));
    return g;
}

unsigned next_codepoint(const char*& p, const char* end) {
    unsigned c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    // Always moves at least one byte, so loops over malformed UTF-8 still end.
    p += n > 0 ? n : 1;
    return c;
}

// Labels wrap at the room left in the row.
Response label(std::string_view text, FontName name, float size, Rgba colour) {
    const float avail = ImGui::GetContentRegionAvail().x;
    // With no room left in the row the label is not wrapped at all.
    const Galley g = plain_galley(text, name, size, colour, avail > 0.0f ? avail : 0.0f);
    const auto bb = allocate(g.size, 0);
    if (!bb) return {};
    // Painted at the snapped corner, so the glyphs start on a device pixel.
    g.paint(ImGui::GetWindowDrawList(), snap(bb->Min, pixels_per_point()));
    return hover_only(*bb);
}

}  // namespace

// ---------------------------------------------------------------- pure pieces

std::string keep_marks_with_words(std::string_view text) {
    static constexpr std::string_view NO_BREAK_SPACE = "\u00A0";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A space before ; : ! ? or », or right after «, becomes a no-break space, so a wrap never
        // leaves the mark alone at the start of a line.
        if (text[i] == ' ') {
            const std::string_view after = text.substr(i + 1);
            const bool mark_follows = after.starts_with(";") || after.starts_with(":") || after.starts_with("!") ||
                                      after.starts_with("?") || after.starts_with("»");
            const bool mark_before = std::string_view(out).ends_with("«");
            if (mark_follows || mark_before) {
                out += NO_BREAK_SPACE;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::array<ImVec2, 6> chamfer_points(ImVec2 min, ImVec2 max, float chamfer) {
    // The cut is limited to half the width and half the height, so the cut corners cannot cross,
    // and it never goes negative.
    const float c = std::max(0.0f, std::min({chamfer, (max.x - min.x) / 2, (max.y - min.y) / 2}));
    // Six corners, running clockwise on screen from the top left, with the top-right and
    // bottom-left corners cut. A 100 × 34 rectangle with chamfer 8 gives (0,0), (92,0), (100,8),
    // (100,34), (8,34), (0,26).
    return {ImVec2(min.x, min.y),     ImVec2(max.x - c, min.y), ImVec2(max.x, min.y + c),
            ImVec2(max.x, max.y),     ImVec2(min.x + c, max.y), ImVec2(min.x, max.y - c)};
}

float snap(float points, float ppp) {
    if (!(ppp > 0.0f)) ppp = 1.0f;
    // Rounds to the nearest device pixel: 10.3 points at ppp 2 is 20.6 pixels, rounded to 21,
    // which is 10.5 points. A zero, negative or NaN ppp counts as 1.
    return std::round(points * ppp) / ppp;
}

ImVec2 snap(ImVec2 points, float ppp) { return ImVec2(snap(points.x, ppp), snap(points.y, ppp)); }

float pixels_per_point() {
    if (ImGui::GetCurrentContext() == nullptr) return 1.0f;
    // The framebuffer's horizontal scale, or 1 when there is no context or the scale is not
    // positive.
    const float s = ImGui::GetIO().DisplayFramebufferScale.x;
    return s > 0.0f ? s : 1.0f;
}

// Caption spacing in whole points: 13 gives 1.82, rounded to 2; 20 gives 2.8, rounded to 3.
float caption_letter_spacing(float size) { return std::round(size * 0.14f); }

float slider_value_from_pointer(float pointer_x, float track_left, float track_right) {
    const float span = track_right - track_left;
    // The pointer's place along the track as 0..1, clamped, so dragging past either end pins the
    // value; an empty or reversed track gives 0.
    const float t = span > 0.0f ? std::clamp((pointer_x - track_left) / span, 0.0f, 1.0f) : 0.0f;
    // t is mapped onto DB_MIN..DB_MAX, twice that value is rounded to a whole number, and the
    // result is multiplied by DB_STEP.
    return std::round((t * (DB_MAX - DB_MIN) + DB_MIN) * 2.0f) * DB_STEP;
}

float slider_value_after_keys(float db, int steps) {
    // Each arrow press moves the value by DB_STEP, and the result stays within DB_MIN..DB_MAX.
    return std::clamp(db + static_cast<float>(steps) * DB_STEP, DB_MIN, DB_MAX);
}

float level_dbfs(float linear) {
    // Values at or below 0.000001, and NaN, all read -60. Other values give 20·log10, floored at
    // -60: 0.5 gives about -6.02 and 1.0 gives 0.
    if (!(linear > 0.000001f)) return -60.0f;
    return std::max(20.0f * std::log10(linear), -60.0f);
}

MeterSegments meter_segments(float peak, float rms, bool muted) {
    auto segments_of = [](float db) {
        // Maps -60..0 dB onto 0..1 and rounds up, so any level above -60 dB lights at least one
        // segment; -30 dB lights half of METER_SEGMENTS, rounded up.
        const double f = std::clamp((static_cast<double>(db) + 60.0) / 60.0, 0.0, 1.0);
        return static_cast<int>(std::ceil(f * METER_SEGMENTS));
    };
    const float peak_db = level_dbfs(peak);
    MeterSegments m;
    // The bar follows the RMS level, and the peak marks a single segment; muting clears both.
    m.lit = muted ? 0 : segments_of(level_dbfs(rms));
    m.peak_segment = muted ? 0 : segments_of(peak_db);
    // The top colour is ACCENT only when the peak is within half a dB of full scale, and AMBER
    // otherwise.
    const Rgba top = peak_db >= -0.5f ? ACCENT : AMBER;
    for (int i = 0; i < METER_SEGMENTS - 1; ++i) {
        // Segments 0 to 5 are GREEN and the rest below the top are AMBER. A peak above the bar
        // shows its segment at 45% opacity, and unlit segments are SURFACE_RAISED.
        const Rgba lit_colour = i <= 5 ? GREEN : AMBER;
        if (i < m.lit) m.colours[i] = lit_colour;
        else if (i == m.peak_segment - 1) m.colours[i] = lit_colour.at_opacity(45);
        else m.colours[i] = SURFACE_RAISED;
    }
    m.colours[METER_SEGMENTS - 1] = m.lit == METER_SEGMENTS            ? top
                                    : m.peak_segment == METER_SEGMENTS ? top.at_opacity(45)
                                                                       : SURFACE_RAISED;
    return m;
}

float chip_width(float caption_width, std::optional<float> detail_width, bool with_marker) {
    // 14 points of padding on each side, 16 for a marker, and an 8-point gap before the detail: a
    // caption of 40, a detail of 30 and a marker give 14 + 16 + 40 + 38 + 14 = 122.
    return 14.0f + (with_marker ? 16.0f : 0.0f) + caption_width + (detail_width ? *detail_width + 8.0f : 0.0f) + 14.0f;
}

std::string format_db(float db) {
    // Rounded to tenths once, so the sign and the digits agree: 3.14 gives +3,1 dB, and -0.04
    // rounds to 0 and prints 0,0 dB with no sign. Non-finite input prints 0,0 dB.
    const long tenths = std::isfinite(db) ? std::lround(static_cast<double>(db) * 10.0) : 0;
    const long magnitude = tenths < 0 ? -tenths : tenths;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%ld,%ld dB", tenths > 0 ? "+" : tenths < 0 ? "\xE2\x88\x92" : "", magnitude / 10,
                  magnitude % 10);
    return buf;
}

std::string format_mb(std::uint64_t bytes) {
    // Mebibytes with a decimal comma, with one decimal below 10 and none from 10 up: 5242880 bytes
    // gives 5,0 and 15728640 gives 15.
    const double m = static_cast<double>(bytes) / 1048576.0;
    char buf[48];
    if (m < 10.0) std::snprintf(buf, sizeof buf, "%.1f", m);
    else std::snprintf(buf, sizeof buf, "%.0f", m);
    std::string out(buf);
    std::replace(out.begin(), out.end(), '.', ',');
    return out;
}

// ---------------------------------------------------------------- text

void Galley::paint(ImDrawList* dl, ImVec2 top_left, Rgba with_colour) const {
    // Nothing is drawn without a font, for empty text, or in a fully transparent colour.
    if (font == nullptr || text.empty() || with_colour.a == 0) return;
    const ImU32 c = with_colour.packed();
    const char* begin = text.data();
    const char* end = begin + text.size();
    // With no letter spacing, ImGui lays the text out itself, wrapping included; spaced text is
    // drawn one code point at a time and never wraps.
    if (letter_spacing == 0.0f) {
        dl->AddText(font, font_size, top_left, c, begin, end, wrap_width);
        return;
    }
    // Advances are stored at the font's baked size, so each is scaled to font_size before the
    // spacing is added.
    const float scale = font_size / font->FontSize;
    float x = top_left.x;
    for (const char* p = begin; p < end;) {
        const unsigned cp = next_codepoint(p, end);
        font->RenderChar(dl, font_size, ImVec2(x, top_left.y), c, static_cast<ImWchar>(cp));
        x += font->GetCharAdvance(static_cast<ImWchar>(cp)) * scale + letter_spacing;
    }
}

Galley caption_galley(std::string_view text, Rgba colour, float size) {
    // An empty plain galley only picks the font, size and colour; the text is upper-cased and
    // measured here, with the spacing between glyphs.
    Galley g = plain_galley("", FontName::SairaCondensed700, size, colour);
    g.text = recorder_core::text::to_upper(text);
    g.letter_spacing = caption_letter_spacing(size);
    if (g.font == nullptr) return g;
    const float scale = size / g.font->FontSize;
    float width = 0.0f;
    int glyphs = 0;
    const char* end = g.text.data() + g.text.size();
    for (const char* p = g.text.data(); p < end; ++glyphs) {
        width += g.font->GetCharAdvance(static_cast<ImWchar>(next_codepoint(p, end))) * scale;
    }
    // Spacing goes only between glyphs: "REC" adds two gaps, not three.
    if (glyphs > 1) width += g.letter_spacing * static_cast<float>(glyphs - 1);
    g.size = ImVec2(width, line_height(g.font, size));
    return g;
}

Galley wrapped_galley(std::string_view text, FontName name, float size, Rgba colour, float wrap_width) {
    // A width under 1 is raised to 1, so the text always wraps; plain_galley treats 0 as no
    // wrapping.
    return plain_galley(text, name, size, colour, std::max(wrap_width, 1.0f));
}

Galley text_galley(std::string_view text, FontName name, float size, Rgba colour, float max_width) {
    max_width = std::max(max_width, 0.0f);
    Galley g = plain_galley(text, name, size, colour);
    // Text that fits, or a galley without a font, is returned unchanged.
    if (g.font == nullptr || g.size.x <= max_width) return g;
    const float scale = size / g.font->FontSize;
    const float ellipsis = g.font->CalcTextSizeA(size, FLT_MAX, 0.0f, ELLIPSIS.data(), ELLIPSIS.data() + ELLIPSIS.size()).x;
    std::string cut;
    // Whole code points are kept while they still leave room for the ellipsis, and then the
    // ellipsis is added. When even the ellipsis does not fit, the text becomes empty.
    if (ellipsis <= max_width) {
        float width = 0.0f;
        const char* end = text.data() + text.size();
        for (const char* p = text.data(); p < end;) {
            const char* start = p;
            const float w = g.font->GetCharAdvance(static_cast<ImWchar>(next_codepoint(p, end))) * scale;
            if (width + w + ellipsis > max_width) break;
            width += w;
            cut.append(start, p);
        }
        cut += ELLIPSIS;
    }
    g.text = std::move(cut);
    // The cut text is measured again as a whole string, rather than summed from the advances
    // above.
    g.size.x = g.font->CalcTextSizeA(size, FLT_MAX, 0.0f, g.text.data(), g.text.data() + g.text.size()).x;
    return g;
}

// ---------------------------------------------------------------- buttons and chips

Response styled_button(std::string_view label, const ButtonStyle& style, float min_width) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    // The id comes from the whole label, but only the part that FindRenderedTextEnd keeps is
    // shown, so buttons with the same caption can carry different ids.
    const ImGuiID id = window->GetID(label.data(), label.data() + label.size());
    const char* shown_end = ImGui::FindRenderedTextEnd(label.data(), label.data() + label.size());
    const Galley text = plain_galley(std::string_view(label.data(), static_cast<std::size_t>(shown_end - label.data())),
                                     FontName::Saira600, 14, style.text);
    // 16 points of padding on each side, at least min_width, rounded up to whole points; the
    // height comes from the style.
    const ImVec2 size(std::ceil(std::max(text.size.x + 32.0f, min_width)), style.height);
    const auto item = allocate(size, id);
    if (!item) return {};
    const bool disabled = region_disabled();
    const Response r = clickable(*item, id);

    const ImRect bb = snapped(*item);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The hover fill is not used in a disabled region, and every colour drawn there is faded.
    const Rgba background = faded(!disabled && r.hovered ? style.hover_fill : style.fill, disabled);
    if (style.chamfer > 0.0f) {
        fill_chamfered(dl, bb, style.chamfer, background);
    } else {
        if (background.a != 0) dl->AddRectFilled(bb.Min, bb.Max, background.packed());
        stroke_rect(dl, bb.Min, bb.Max, faded(style.stroke, disabled));
    }
    if (r.focused) focus_ring(dl, bb);
    const ImVec2 centre = bb.GetCenter();
    text.paint(dl, ImVec2(round_pt(centre.x - text.size.x / 2), round_pt(centre.y - text.size.y / 2)),
               faded(style.text, disabled));
    return r;
}

Response checkbox(std::string_view label, bool& checked) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    const ImGuiID id = window->GetID(label.data(), label.data() + label.size());
    const Galley text = plain_galley(label, FontName::Saira400, 14, BODY_TEXT);
    // The icon, the gap and the text sit side by side; the height is the taller of the icon and
    // the text, rounded up.
    const ImVec2 size(std::ceil(CHECKBOX_ICON_WIDTH + CHECKBOX_ICON_SPACING + text.size.x),
                      std::ceil(std::max(CHECKBOX_ICON_WIDTH, text.size.y)));
    const auto item = allocate(size, id);
    if (!item) return {};
    const bool disabled = region_disabled();
    Response r = clickable(*item, id);
    // The bound value flips on a click only outside a disabled region, and `changed` reports that
    // flip.
    if (r.clicked && !disabled) {
        checked = !checked;
        r.changed = true;
    }

    const ImRect bb = snapped(*item);
    const float cy = round_pt(bb.GetCenter().y);
    const ImRect icon(ImVec2(bb.Min.x, cy - CHECKBOX_ICON_WIDTH / 2), ImVec2(bb.Min.x + CHECKBOX_ICON_WIDTH, cy + CHECKBOX_ICON_WIDTH / 2));
    // The widget states' fills and outlines.
    Rgba fill = SURFACE_RAISED;
    Rgba outline = BORDER;
    // Disabled outranks pressed, and pressed outranks hover.
    if (disabled) {
        fill = BG;
        outline = SEPARATOR;
    } else if (r.pressed) {
        fill = GREEN;
        outline = TEAL;
    } else if (r.hovered) {
        fill = SURFACE;
        outline = TEXT_MUTED;
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(icon.Min, icon.Max, fill.packed());
    stroke_rect(dl, icon.Min, icon.Max, outline);
    if (checked) {
        // The check mark is centred by insetting the inner square equally from the icon's edges.
        const float inset = (CHECKBOX_ICON_WIDTH - CHECKBOX_INNER_WIDTH) / 2;
        ImGui::RenderCheckMark(dl, icon.Min + ImVec2(inset, inset), faded(TEXT, disabled).packed(), CHECKBOX_INNER_WIDTH);
    }
    if (r.focused) focus_ring(dl, bb);
    text.paint(dl, ImVec2(icon.Max.x + CHECKBOX_ICON_SPACING, round_pt(cy - text.size.y / 2)), faded(BODY_TEXT, disabled));
    return r;
}

Response small_text_button(std::string_view label) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    const ImGuiID id = window->GetID(label.data(), label.data() + label.size());
    const char* shown_end = ImGui::FindRenderedTextEnd(label.data(), label.data() + label.size());
    const Galley text = plain_galley(std::string_view(label.data(), static_cast<std::size_t>(shown_end - label.data())),
                                     FontName::Saira400, 12, TEXT_MUTED);
    const ImGuiStyle& style = ImGui::GetStyle();
    // Padded by the current style's FramePadding on each side, so a panel that pushes its own
    // padding resizes this button.
    const ImVec2 size(std::ceil(text.size.x + style.FramePadding.x * 2), std::ceil(text.size.y + style.FramePadding.y * 2));
    const auto item = allocate(size, id);
    if (!item) return {};
    const Response r = clickable(*item, id);
    const ImRect bb = snapped(*item);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Focus uses ImGui's own navigation highlight here, not the theme's ring.
    if (r.focused) ImGui::RenderNavHighlight(bb, id);
    text.paint(dl, snap(bb.Min + style.FramePadding, pixels_per_point()),
               region_disabled() ? TEXT_MUTED.at_opacity(DISABLED_OPACITY) : TEXT_MUTED);
    return r;
}

Response rec_stop_button(bool recording, bool enabled, float width, const char* caption_text) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    const ImGuiID id = window->GetID("rec_stop");
    // Only the allocation and the click handling are wrapped in the disabled state, so the item is
    // registered as disabled when not enabled. EndDisabled must follow every BeginDisabled, which
    // is why the return for a missing item waits until after it.
    ImGui::BeginDisabled(!enabled);
    const bool disabled = region_disabled();
    const auto item = allocate(ImVec2(width, 48), id);
    Response r;
    if (item) r = clickable(*item, id);
    ImGui::EndDisabled();
    if (!item) return r;

    const ImRect bb = snapped(*item);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // While recording, the button is light with dark ink; otherwise it is ACCENT. Hover brightens
    // either one unless the region is disabled.
    Rgba fill = recording ? TEXT : ACCENT;
    if (r.hovered && !disabled) fill = recording ? WHITE : ACCENT_HOVER;
    const Rgba ink = faded(recording ? BG_DEEP : TEXT_ON_ACCENT, disabled);
    fill_chamfered(dl, bb, 14.0f, faded(fill, disabled));

    const ImVec2 centre = bb.GetCenter();
    // A caption given by the caller replaces both the icon and the label.
    if (caption_text != nullptr) {
        const Galley caption = caption_galley(caption_text, ink, 20);
        caption.paint(dl, ImVec2(round_pt(centre.x - caption.size.x / 2), round_pt(centre.y - caption.size.y / 2)));
        if (r.focused) focus_ring(dl, bb);
        return r;
    }
    const Galley caption = caption_galley(recording ? "STOP" : "REC", ink, 20);
    // A 12-point icon, a 12-point gap, then the label: the group, caption width + 24 wide, is
    // centred in the button.
    const float left = round_pt(centre.x - (caption.size.x + 24.0f) / 2);
    const float cy = round_pt(centre.y);
    // A square while recording and a dot otherwise, both 12 points across.
    if (recording) dl->AddRectFilled(ImVec2(left, cy - 6), ImVec2(left + 12, cy + 6), ink.packed());
    else dl->AddCircleFilled(ImVec2(left + 6, cy), 6.0f, ink.packed());
    caption.paint(dl, ImVec2(left + 24, round_pt(cy - caption.size.y / 2)));
    if (r.focused) focus_ring(dl, bb);
    return r;
}

void status_chip(std::string_view caption, std::optional<std::string_view> detail, Rgba text, Rgba fill,
                 ChipMarker marker) {
    const Galley cap = caption_galley(caption, text, 13);
    std::optional<Galley> det;
    if (detail) det = plain_galley(*detail, FontName::JetBrainsMono, 13, text);
    const bool with_marker = marker.kind != ChipMarkerKind::None;
    const float width =
        std::ceil(chip_width(cap.size.x, det ? std::optional<float>(det->size.x) : std::nullopt, with_marker));
    // Id 0: the chip takes no input and returns nothing. It is 30 points tall with 8-point cut
    // corners.
    const auto item = allocate(ImVec2(width, 30), 0);
    if (!item) return;
    const ImRect bb = snapped(*item);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    fill_chamfered(dl, bb, 8.0f, fill);
    const float cy = bb.GetCenter().y;
    if (with_marker) {
        // The marker's centre sits 18 points in, which is the 14-point padding plus its 4-point
        // radius, leaving 8 points before the caption.
        const ImVec2 c(bb.Min.x + 18, cy);
        if (marker.kind == ChipMarkerKind::Diamond) {
            const ImVec2 pts[4] = {ImVec2(c.x, c.y - 4), ImVec2(c.x + 4, c.y), ImVec2(c.x, c.y + 4), ImVec2(c.x - 4, c.y)};
            dl->AddConvexPolyFilled(pts, 4, marker.colour.packed());
        } else {
            dl->AddCircleFilled(c, 4.0f, marker.colour.packed());
        }
    }
    const float caption_x = bb.Min.x + 14 + (with_marker ? 16.0f : 0.0f);
    cap.paint(dl, ImVec2(caption_x, round_pt(cy - cap.size.y / 2)));
    // The detail follows the caption after the 8-point gap that chip_width counted.
    if (det) det->paint(dl, ImVec2(caption_x + cap.size.x + 8, round_pt(cy - det->size.y / 2)));
}

Response mute_chip(bool muted) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    const ImGuiID id = window->GetID("mute_chip");
    const Galley text = plain_galley(muted ? "Coup\xC3\xA9" : "Muet", FontName::Saira400, 12,
                                     muted ? AMBER : TEXT_MUTED);
    // 8 points of padding on each side of the text, and 24 points tall.
    const auto item = allocate(ImVec2(std::ceil(text.size.x + 16), 24), id);
    if (!item) return {};
    const Response r = clickable(*item, id);
    const ImRect bb = snapped(*item);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // When muted, the chip keeps its own fill and an AMBER outline whether hovered or not; when
    // not muted, it is filled only on hover.
    const Rgba fill = muted ? MUTED_CHIP_FILL : (r.hovered ? SURFACE : TRANSPARENT);
    if (fill.a != 0) dl->AddRectFilled(bb.Min, bb.Max, fill.packed());
    stroke_rect(dl, bb.Min, bb.Max, muted ? AMBER : BORDER);
    const ImVec2 centre = bb.GetCenter();
    text.paint(dl, ImVec2(round_pt(centre.x - text.size.x / 2), round_pt(centre.y - text.size.y / 2)));
    if (r.focused) focus_ring(dl, bb);
    return r;
}

// ---------------------------------------------------------------- slider, meter, bars

Response db_slider(float& db, float width) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    const ImGuiID id = window->GetID("db_slider");
    // A 20-point row. The track is inset 2 points at each end, so the knob's 4-point body stays
    // inside at either extreme.
    const auto item = allocate(ImVec2(width, 20), id);
    if (!item) return {};
    const bool disabled = region_disabled();
    Response r = clickable(*item, id);
    const ImRect bb = snapped(*item);
    const float track_left = bb.Min.x + 2;
    const float track_right = bb.Max.x - 2;

    // While the slider is held, the pointer sets the value; otherwise the value starts from the
    // caller's.
    float value = r.pressed ? slider_value_from_pointer(ImGui::GetIO().MousePos.x, track_left, track_right) : db;

    ImGuiContext& g = *GImGui;
    if (!disabled && g.NavId == id && g.NavWindow == window) {
        // The horizontal arrows tune the gain instead of moving the focus.
        if (g.NavMoveSubmitted && (g.NavMoveDir == ImGuiDir_Left || g.NavMoveDir == ImGuiDir_Right)) {
            ImGui::NavMoveRequestCancel();
        }
        const ImGuiIO& io = ImGui::GetIO();
        auto presses = [&io](ImGuiKey key) {
            // Presses are looked up through io.KeyMap, and a key with no mapping (a negative
            // index) counts none. Repeats follow the io delay and rate, so a held arrow keeps
            // stepping.
            const int index = io.KeyMap[key];
            return index >= 0 ? ImGui::GetKeyPressedAmount(index, io.KeyRepeatDelay, io.KeyRepeatRate) : 0;
        };
        const int right = presses(ImGuiKey_RightArrow);
        const int left = presses(ImGuiKey_LeftArrow);
        if (right + left > 0) g.NavDisableHighlight = false;  // keyboard in use: show the ring
        // Right presses minus left presses, in DB_STEP units, clamped by slider_value_after_keys.
        value = slider_value_after_keys(value, right - left);
    }
    value = std::clamp(value, DB_MIN, DB_MAX);
    // `changed` is true only when the final clamped value differs from the one the caller passed,
    // and the caller's value is then overwritten.
    r.changed = value != db;
    db = value;
    // Read again here, after the arrow keys may have turned the highlight back on.
    r.focused = keyboard_focused(id);

    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float cy = round_pt(bb.GetCenter().y);
    // The knob's x is the value's share of DB_MIN..DB_MAX along the track, so DB_MIN sits on
    // track_left and DB_MAX on track_right.
    const float x = round_pt(track_left + (track_right - track_left) * (value - DB_MIN) / (DB_MAX - DB_MIN));
    dl->AddRectFilled(ImVec2(track_left, cy - 2), ImVec2(track_right, cy + 2), SURFACE_RAISED.packed());
    dl->AddRectFilled(ImVec2(track_left, cy - 2), ImVec2(x, cy + 2), (disabled ? TEXT_DIM : ACCENT).packed());
    dl->AddRectFilled(ImVec2(x - 2, cy - 8), ImVec2(x + 2, cy + 8), TEXT.packed());
    // The knob's outline shows focus first, then hover or drag.
    if (r.focused) stroke_rect(dl, ImVec2(x - 4, cy - 10), ImVec2(x + 4, cy + 10), TEAL);
    else if (r.hovered || r.pressed) stroke_rect(dl, ImVec2(x - 4, cy - 10), ImVec2(x + 4, cy + 10), TEXT_MUTED);
    return r;
}

Response level_meter(float peak, float rms, bool muted, float height) {
    const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
    const auto item = allocate(ImVec2(width, height), 0);
    if (!item) return {};
    const ImRect bb = snapped(*item);
    const MeterSegments m = meter_segments(peak, rms, muted);
    // 14 points are held back from the width before it is split into METER_SEGMENTS floored
    // widths. Each segment then starts 2 points after the previous one ends, and the last one
    // stretches to the right edge to take up what flooring left over.
    const float w = std::floor((bb.GetWidth() - 14.0f) / METER_SEGMENTS);
    const float pitch = w + 2.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int i = 0; i < METER_SEGMENTS; ++i) {
        const float x0 = bb.Min.x + static_cast<float>(i) * pitch;
        const float x1 = i == METER_SEGMENTS - 1 ? bb.Max.x : x0 + w;
        // A segment squeezed to zero or negative width on a very narrow row is skipped.
        if (x1 > x0) dl->AddRectFilled(ImVec2(x0, bb.Min.y), ImVec2(x1, bb.Max.y), m.colours[i].packed());
    }
    return hover_only(*item);
}

void progress_bar(bool determinate, float fraction, float width, float height) {
    const auto item = allocate(ImVec2(width, height), 0);
    if (!item) return;
    const ImRect bb = snapped(*item);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Clipping to the bar trims the slanted stripes that overhang its ends.
    dl->PushClipRect(bb.Min, bb.Max, true);
    dl->AddRectFilled(bb.Min, bb.Max, PROGRESS_TRACK.packed());
    if (determinate) {
        // NaN or infinity shows an empty bar; other values are clamped to 0..1.
        const float f = std::isfinite(fraction) ? std::clamp(fraction, 0.0f, 1.0f) : 0.0f;
        dl->AddRectFilled(bb.Min, ImVec2(round_pt(bb.Min.x + f * bb.GetWidth()), bb.Max.y), GREEN.packed());
    } else {
        const float h = bb.GetHeight();
        // Stripes 20 points apart slide right at 24 points a second. Each is a parallelogram 10
        // points wide, slanted by the bar's height, and the first starts h + 20 points left of the
        // bar, so the left end is always covered.
        const float phase = static_cast<float>(std::fmod(ImGui::GetTime() * 24.0, 20.0));
        for (float x = bb.Min.x - h - 20.0f + phase; x < bb.Max.x; x += 20.0f) {
            const ImVec2 pts[4] = {ImVec2(x + h, bb.Min.y), ImVec2(x + h + 10, bb.Min.y), ImVec2(x + 10, bb.Max.y),
                                   ImVec2(x, bb.Max.y)};
            dl->AddConvexPolyFilled(pts, 4, GREEN.packed());
        }
        // A zero delay asks for the next frame at once, so the stripes keep moving.
        window::request_repaint_after(std::chrono::steady_clock::duration::zero());
    }
    dl->PopClipRect();
}

// Draws at the given corner without reserving any layout space; the caller places it.
void spinner(ImVec2 top_left) {
    constexpr float stroke = 2.0f;
    // The radius keeps the 2-point stroke inside the SPINNER_SIZE square.
    const float radius = SPINNER_SIZE / 2 - stroke;
    const ImVec2 centre(top_left.x + SPINNER_SIZE / 2, top_left.y + SPINNER_SIZE / 2);
    // A 270° arc whose start turns once per second.
    const float start = static_cast<float>(std::fmod(ImGui::GetTime(), 1.0) * 2 * IM_PI);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(centre, radius, start, start + IM_PI * 1.5f, 24);
    dl->PathStroke(TEXT.packed(), 0, stroke);
    // Asks for a repaint after SPINNER_REPAINT, so the arc keeps turning.
    window::request_repaint_after(SPINNER_REPAINT);
}

Rgba field_outline_colour(bool focused, bool hovered) {
    // Focus outranks hover; otherwise the plain border is used.
    if (focused) return TEAL;
    if (hovered) return TEXT_MUTED;
    return BORDER;
}

namespace {

// ImGui 1.86 draws a text field's cursor as a 1-px line in the text colour, with no style of its
// own: the line just drawn in `dl` within `field` becomes the theme's 2-px GREEN one. An
// anti-aliased line is one quad from the atlas' line texture of its width: its four vertices
// take the 2-px texture and a width of 2 + 2, about a centre half a pixel to the right.
void restyle_text_cursor(ImDrawList* dl, const ImRect& field, ImU32 text) {
    const ImVec4 one = dl->_Data->TexUvLines[1];
    const ImVec4 two = dl->_Data->TexUvLines[2];
    const auto uv_is = [](const ImDrawVert& v, float u, float w) { return v.uv.x == u && v.uv.y == w; };
    // Tests every vertex offset, backwards from the last possible quad, so the match drawn most
    // recently is the one changed, and only that one quad.
    for (int i = dl->VtxBuffer.Size - 4; i >= 0; --i) {
        ImDrawVert* v = &dl->VtxBuffer[i];
        // A cursor quad has the 1-pixel line UVs in alternating pairs and the text colour on all
        // four vertices. Vertices 0 and 2 share one x and vertices 1 and 3 share another, making a
        // vertical line, and both ends lie inside the field.
        const bool cursor = uv_is(v[0], one.x, one.y) && uv_is(v[1], one.z, one.w) && uv_is(v[2], one.x, one.y) &&
                            uv_is(v[3], one.z, one.w) && v[0].col == text && v[1].col == text && v[2].col == text &&
                            v[3].col == text && std::abs(v[0].pos.x - v[2].pos.x) < 0.01f &&
                            std::abs(v[1].pos.x - v[3].pos.x) < 0.01f &&
                            field.Contains(ImVec2(v[0].pos.x, v[0].pos.y)) && field.Contains(ImVec2(v[3].pos.x, v[3].pos.y));
        if (!cursor) continue;
        const float centre = std::round((v[0].pos.x + v[1].pos.x) / 2 + 0.5f);
        // Each vertex stays on the side it was on, which keeps the quad's winding and its UV
        // pairing.
        const float side = v[0].pos.x > v[1].pos.x ? 2.0f : -2.0f;
        for (int k = 0; k < 4; ++k) {
            v[k].pos.x = k % 2 == 0 ? centre + side : centre - side;
            v[k].uv = k % 2 == 0 ? ImVec2(two.x, two.y) : ImVec2(two.z, two.w);
            v[k].col = GREEN.packed();
        }
        return;
    }
}

}  // namespace

// Must follow the text field it outlines, because it reads the last item's rectangle and active
// state. An active field gets its cursor restyled before the outline is drawn.
void field_outline() {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    if (ImGui::IsItemActive()) {
        // A multi-line field draws its text, and its cursor, in a child window of its own.
        const ImRect field(min, max);
        const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        restyle_text_cursor(window->DrawList, field, text);
        // Only active child windows that overlap the field are searched, so the panel's other
        // children are left alone.
        for (ImGuiWindow* child : window->DC.ChildWindows) {
            if (child->Active && field.Overlaps(child->Rect())) restyle_text_cursor(child->DrawList, field, text);
        }
    }
    // A multi-line field is a child window: the pointer over it hovers that child, not the item.
    const bool hovered = ImGui::IsMouseHoveringRect(min, max) &&
                         ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    const bool enabled = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
    // Being the active item counts as focus here, and hover counts only outside a disabled region.
    const Rgba colour = field_outline_colour(ImGui::IsItemActive(), hovered && enabled);
    // A 1-point outline at coordinates rounded to whole points, drawn over the field's own frame.
    ImGui::GetWindowDrawList()->AddRect(ImVec2(std::round(min.x), std::round(min.y)),
                                        ImVec2(std::round(max.x), std::round(max.y)), colour.packed(), 0, 0, 1.0f);
}

void separator_line(Rgba colour) {
    // A full-width line one point tall, snapped to device pixels.
    const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
    const auto item = allocate(ImVec2(width, 1), 0);
    if (!item) return;
    const ImRect bb = snapped(*item);
    ImGui::GetWindowDrawList()->AddRectFilled(bb.Min, bb.Max, colour.packed());
}

// ---------------------------------------------------------------- labels

Response section_caption(std::string_view text) {
    // The same caption style as section_header, without its margins or rule; hover is reported
    // through hover_only.
    const Galley g = caption_galley(text, TEXT_MUTED, 13);
    const auto item = allocate(g.size, 0);
    if (!item) return {};
    g.paint(ImGui::GetWindowDrawList(), snap(item->Min, pixels_per_point()));
    return hover_only(*item);
}

void section_header(std::string_view text) {
    const Galley g = caption_galley(text, TEXT_MUTED, 13);
    // At least wide enough for the caption with a 16-point inset on both sides, even in a narrow
    // region.
    const float width = std::max(ImGui::GetContentRegionAvail().x, 32.0f + g.size.x);
    // 12 points above the caption and 12 below it.
    const auto item = allocate(ImVec2(width, 12 + g.size.y + 12), 0);
    if (item) g.paint(ImGui::GetWindowDrawList(), snap(item->Min + ImVec2(16, 12), pixels_per_point()));
    // The rule is added after the header item whether or not that item was clipped.
    separator_line(SEPARATOR);
}

// Body text is 14, muted and coloured labels are 13 and status lines are 12, all in Saira400 and
// all wrapping at the room left in the row.
Response body_label(std::string_view text) { return label(text, FontName::Saira400, 14, BODY_TEXT); }
Response muted_label(std::string_view text) { return label(text, FontName::Saira400, 13, TEXT_MUTED); }
Response colored_label(std::string_view text, Rgba colour) { return label(text, FontName::Saira400, 13, colour); }
Response status_label(std::string_view text, Rgba colour) { return label(text, FontName::Saira400, 12, colour); }

}  // namespace lumenta::theme
