#pragma once
// The four fonts of the window, baked at the sizes the panels draw with, and the five text styles.
// Fonts live in the current context's atlas; lookups never fail (the default font stands in for a
// font the atlas does not hold).

#include <array>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include <imgui.h>

#include "lumenta/theme/drawn_text.hpp"

namespace lumenta::theme {

enum class FontName { Saira400, Saira600, SairaCondensed700, JetBrainsMono };

// The font names as the fonts are registered ("saira-400", …).
std::string_view font_name_text(FontName name);

// Point sizes baked for every font; other sizes draw with the nearest one, scaled.
inline constexpr std::array<float, 9> BAKED_SIZES{11, 12, 13, 14, 16, 18, 20, 24, 28};

// The baked size nearest to `size` (the smaller on a tie).
float nearest_baked_size(float size);

// The font baked for `name` at the size nearest to `size`, in the current context.
ImFont* font(FontName name, float size);

enum class TextStyle { Small, Body, Button, Heading, Monospace };

struct TextStyleSpec {
    FontName font;
    float size;
};

TextStyleSpec text_style(TextStyle style);
ImFont* style_font(TextStyle style);

// The window's fonts in one atlas, baked with the glyphs actually drawn: the Latin the window
// writes from the start, then whatever a frame draws without a glyph (a player's name in Greek,
// a CJK title, an emoji), taken between frames from the embedded fonts, DejaVu Sans, or the font
// fontconfig finds for it (colour emoji are scaled down from their bitmaps). The atlas keeps its
// fonts' addresses from one build to the next; the font files are mapped, never copied.
class FontSet {
public:
    explicit FontSet(float pixels_per_point);
    ~FontSet();
    FontSet(const FontSet&) = delete;
    FontSet& operator=(const FontSet&) = delete;

    // Builds `atlas` with every glyph taken so far. Only between frames.
    void build(ImFontAtlas& atlas);
    // Takes what a frame drew without a glyph in `atlas`; true when some of it can be drawn
    // now (build again). A character no font holds is asked for once.
    bool take_missing(const ImFontAtlas& atlas, const std::vector<MissingGlyph>& missing);
    // The system fonts mapped so far (for the log and the figures).
    std::vector<std::string> system_font_files() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumenta::theme
