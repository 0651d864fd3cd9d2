#pragma once
// Layout pieces shared by the session panel and the session lists: outlined cards, header rows,
// bodies that remember their height, right-to-left rows and narrowed columns. ImGui lays items out
// top to bottom, left to right; these place them where the panels want them instead.

#include <functional>
#include <optional>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "lumenta/session/session_view.hpp"
#include "lumenta/theme/fonts.hpp"

namespace lumenta::session::layout {

inline constexpr float MIN_BODY_HEIGHT = 34;

// Narrows the window's content region to [left, right] (labels wrap there, separators end there)
// and puts the cursor at (left, top); everything is restored when it goes.
class Column {
public:
    Column(float left, float right, float top);
    ~Column();
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;

private:
    ImGuiWindow* window_;
    ImRect content_;
    ImRect work_;
    float indent_;
};

// Claims a rectangle of the window's layout (the cursor goes below it).
void reserve(ImVec2 top_left, ImVec2 size);

// Items of a row placed from its right end towards the left, centred on the row's height.
class RightToLeft {
public:
    RightToLeft(float left, float right, float top, float height) : left_(left), right_(right), top_(top), height_(height) {}
    // The top-left corner of an item of this size, its right edge at the current end.
    ImVec2 place(ImVec2 size) {
        right_ -= size.x;
        return ImVec2(right_, std::round(top_ + (height_ - size.y) / 2));
    }
    void gap(float width) { right_ -= width; }
    float left() const { return left_; }
    float right() const { return right_; }
    float top() const { return top_; }
    float height() const { return height_; }

private:
    float left_, right_, top_, height_;
};

float text_width(theme::FontName font, float size, std::string_view text);
// Height of a theme label of this size wrapped at `width`.
float label_height(float size, float width, std::string_view text);
// Width of a `styled_button` with this label and no minimum width.
float button_width(std::string_view label);

// A card: BG fill and a 1-px `theme::SEPARATOR` outline around what is drawn while it lives, as wide
// as the window's content region; no inner margin, no vertical gap inside.
class Card {
public:
    explicit Card(const char* id);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

private:
    ImDrawListSplitter splitter_;
    ImVec2 top_left_;
    float width_;
};

// A header row (margins 12 left and right, 8 top and bottom, 20 high) with the caption and an
// optional word at its right end, then a `theme::SEPARATOR` line.
void card_header(std::string_view caption, const std::optional<Word>& word, float word_size);

// A body with margins 12 left and right, 10 top and bottom, whose content gets an area of the
// remembered height (at least 34) and returns the height it used; a new height is remembered and
// a repaint asked for, so the next frame fits it. Returns the height used for the layout.
float remembered_body(const char* id, const std::function<float(const ImRect& area)>& content);

// A left-aligned block of labels (vertical gap 4) from the row's left end to 16 before its
// current right end, centred on the row; returns its height.
struct BlockLine {
    std::string text;
    theme::Rgba colour;
    float size;  // 13: muted or coloured label, 12: status label
};
float text_block(const RightToLeft& row, const std::vector<BlockLine>& lines);

// Text that opens something when clicked: underlined and a hand pointer while hovered.
bool hyperlink(const char* id, ImVec2 top_left, std::string_view text, float size, theme::Rgba colour);

}  // namespace lumenta::session::layout
