#pragma once
// The four fonts of the window, baked at the sizes the panels draw with, and the five text styles.
// Fonts live in the current context's atlas; lookups never fail (the default font stands in for a
// font the atlas does not hold).

#include <array>
#include <string_view>

#include <imgui.h>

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

// Adds the four fonts at every baked size to `atlas`, each with the fallback glyphs merged in,
// baked for `pixels_per_point` and built by FreeType. `install` calls it on the context's atlas;
// tests share one built atlas between contexts.
void add_fonts(ImFontAtlas& atlas, float pixels_per_point);

}  // namespace lumenta::theme
