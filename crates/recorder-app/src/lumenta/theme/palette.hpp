#pragma once
// The window's one dark palette, the fixed colours of single widgets and the four button styles.
// Colours are kept premultiplied (as the opacity rule is stated); `packed` turns them into the
// straight-alpha form ImGui's renderer blends with.

#include <cstdint>

#include <imgui.h>

namespace lumenta::theme {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;

    static constexpr Rgba opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }

    // Straight alpha for the draw lists: a premultiplied colour at partial alpha is divided back.
    constexpr ImU32 packed() const {
        if (a == 0) return 0;
        if (a == 255) return IM_COL32(r, g, b, 255);
        auto un = [this](std::uint8_t c) -> unsigned {
            const unsigned v = (static_cast<unsigned>(c) * 255u + a / 2u) / a;
            return v > 255u ? 255u : v;
        };
        return IM_COL32(un(r), un(g), un(b), a);
    }

    // All four components times percent/100, rounded half up and capped at 255.
    constexpr Rgba at_opacity(int percent) const {
        auto scale = [percent](std::uint8_t c) -> std::uint8_t {
            const double v = static_cast<double>(c) * percent / 100.0 + 0.5;
            if (v <= 0.0) return 0;
            if (v >= 255.0) return 255;
            return static_cast<std::uint8_t>(v);
        };
        return {scale(r), scale(g), scale(b), scale(a)};
    }

    ImVec4 to_vec4() const;

    friend constexpr bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba TRANSPARENT{0, 0, 0, 0};
inline constexpr Rgba WHITE = Rgba::opaque(255, 255, 255);

inline constexpr Rgba ACCENT = Rgba::opaque(255, 59, 92);
inline constexpr Rgba ACCENT_HOVER = Rgba::opaque(255, 87, 115);
inline constexpr Rgba TEAL = Rgba::opaque(47, 163, 154);
inline constexpr Rgba GREEN = Rgba::opaque(63, 212, 166);
inline constexpr Rgba AMBER = Rgba::opaque(255, 209, 102);
inline constexpr Rgba MINT = Rgba::opaque(127, 230, 204);
inline constexpr Rgba TEXT = Rgba::opaque(243, 233, 234);
inline constexpr Rgba TEXT_MUTED = Rgba::opaque(184, 162, 168);
inline constexpr Rgba TEXT_DIM = Rgba::opaque(143, 122, 128);
inline constexpr Rgba BG = Rgba::opaque(29, 18, 22);
inline constexpr Rgba BG_DEEP = Rgba::opaque(22, 13, 16);
inline constexpr Rgba SURFACE = Rgba::opaque(42, 26, 31);
inline constexpr Rgba SURFACE_RAISED = Rgba::opaque(58, 35, 41);
inline constexpr Rgba BORDER = Rgba::opaque(61, 40, 48);
inline constexpr Rgba SEPARATOR = Rgba::opaque(53, 35, 42);

// Fixed colours that belong to single widgets.
inline constexpr Rgba TEXT_ON_ACCENT = Rgba::opaque(26, 11, 15);
inline constexpr Rgba BODY_TEXT = Rgba::opaque(230, 214, 218);
inline constexpr Rgba PROGRESS_TRACK = Rgba::opaque(42, 59, 57);
inline constexpr Rgba MUTED_CHIP_FILL = Rgba::opaque(42, 32, 22);
inline constexpr Rgba WINDOW_STROKE = Rgba::opaque(74, 50, 58);
inline constexpr Rgba SELECTION_FILL = Rgba::opaque(58, 29, 37);

// Opacity of everything a widget draws inside a disabled region.
inline constexpr int DISABLED_OPACITY = 40;

struct ButtonStyle {
    Rgba fill;        // background when not hovered (transparent allowed)
    Rgba hover_fill;  // background while hovered
    Rgba stroke;      // 1-px outline, drawn only when chamfer is 0
    Rgba text;
    float chamfer;    // size of the two cut corners in points; 0 = plain outlined rectangle
    float height;     // in points
};

inline constexpr ButtonStyle BUTTON_PRIMARY{ACCENT, ACCENT_HOVER, TRANSPARENT, TEXT_ON_ACCENT, 8.0f, 34.0f};
inline constexpr ButtonStyle BUTTON_SECONDARY{TRANSPARENT, SURFACE, BORDER, TEXT, 0.0f, 34.0f};
inline constexpr ButtonStyle BUTTON_LIGHT{TEXT, WHITE, TRANSPARENT, BG_DEEP, 8.0f, 40.0f};
inline constexpr ButtonStyle BUTTON_WARNING{TRANSPARENT, Rgba::opaque(58, 44, 24), Rgba::opaque(107, 84, 38),
                                            Rgba::opaque(255, 227, 163), 0.0f, 34.0f};

}  // namespace lumenta::theme
