#include "lumenta/theme/fonts.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>

#include <imgui_freetype.h>

#include "lumenta/theme/embedded.hpp"

namespace lumenta::theme {

namespace {

constexpr std::array<FontName, 4> ALL_FONTS{FontName::Saira400, FontName::Saira600, FontName::SairaCondensed700,
                                            FontName::JetBrainsMono};

// What the window writes: Latin with French, general punctuation, €, ™, the arrows and the minus.
constexpr ImWchar MAIN_RANGES[] = {0x0020, 0x017F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0x2122, 0x2122,
                                   0x2190, 0x2193, 0x2212, 0x2212, 0};
// Taken from DejaVu Sans where a cut lacks them (the first font added keeps its own glyphs):
// ·, …, ‹ ›, ← ↑ → ↓, ⇧, −, ⌃, ⌘, ⌥, ●.
constexpr ImWchar FALLBACK_RANGES[] = {0x00B7, 0x00B7, 0x2026, 0x2026, 0x2039, 0x203A, 0x2190, 0x2193,
                                       0x21E7, 0x21E7, 0x2212, 0x2212, 0x2303, 0x2303, 0x2318, 0x2318,
                                       0x2325, 0x2325, 0x25CF, 0x25CF, 0};

std::span<const unsigned char> font_file(FontName name) {
    switch (name) {
        case FontName::Saira400: return embedded::saira_400();
        case FontName::Saira600: return embedded::saira_600();
        case FontName::SairaCondensed700: return embedded::saira_condensed_700();
        case FontName::JetBrainsMono: return embedded::jetbrains_mono();
    }
    return embedded::saira_400();
}

std::size_t size_index(float size) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < BAKED_SIZES.size(); ++i) {
        if (std::fabs(BAKED_SIZES[i] - size) < std::fabs(BAKED_SIZES[best] - size)) best = i;
    }
    return best;
}

void config_name(char (&out)[40], FontName name, float size) {
    const auto text = font_name_text(name);
    std::snprintf(out, sizeof out, "%.*s %g", static_cast<int>(text.size()), text.data(), static_cast<double>(size));
}

}  // namespace

std::string_view font_name_text(FontName name) {
    switch (name) {
        case FontName::Saira400: return "saira-400";
        case FontName::Saira600: return "saira-600";
        case FontName::SairaCondensed700: return "saira-condensed-700";
        case FontName::JetBrainsMono: return "jetbrains-mono";
    }
    return "saira-400";
}

float nearest_baked_size(float size) { return BAKED_SIZES[size_index(size)]; }

ImFont* font(FontName name, float size) {
    const std::size_t s = size_index(size);
    const auto index = static_cast<int>(static_cast<std::size_t>(name) * BAKED_SIZES.size() + s);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    if (index < atlas->Fonts.Size) {
        ImFont* f = atlas->Fonts[index];
        char expected[40];
        config_name(expected, name, BAKED_SIZES[s]);
        if (f->ConfigData != nullptr && std::strcmp(f->ConfigData->Name, expected) == 0) return f;
    }
    // A context without the theme's fonts: whatever it draws with.
    if (ImFont* current = ImGui::GetFont()) return current;
    return atlas->Fonts.Size > 0 ? atlas->Fonts[0] : nullptr;
}

TextStyleSpec text_style(TextStyle style) {
    switch (style) {
        case TextStyle::Small: return {FontName::Saira400, 12};
        case TextStyle::Body: return {FontName::Saira400, 14};
        case TextStyle::Button: return {FontName::Saira600, 14};
        case TextStyle::Heading: return {FontName::SairaCondensed700, 20};
        case TextStyle::Monospace: return {FontName::JetBrainsMono, 12};
    }
    return {FontName::Saira400, 14};
}

ImFont* style_font(TextStyle style) {
    const auto spec = text_style(style);
    return font(spec.font, spec.size);
}

void add_fonts(ImFontAtlas& atlas, float pixels_per_point) {
    if (!(pixels_per_point > 0.0f)) pixels_per_point = 1.0f;
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = 0;
    const auto fallback = embedded::dejavu_sans();
    for (FontName name : ALL_FONTS) {
        const auto file = font_file(name);
        for (float size : BAKED_SIZES) {
            const float pixels = size * pixels_per_point;
            ImFontConfig main;
            main.FontDataOwnedByAtlas = false;  // the bytes live in the executable
            config_name(main.Name, name, size);
            atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(file.data()), static_cast<int>(file.size()), pixels,
                                       &main, MAIN_RANGES);
            ImFontConfig merged;
            merged.FontDataOwnedByAtlas = false;
            merged.MergeMode = true;
            std::snprintf(merged.Name, sizeof merged.Name, "dejavu-sans %g", static_cast<double>(size));
            atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(fallback.data()), static_cast<int>(fallback.size()),
                                       pixels, &merged, FALLBACK_RANGES);
        }
    }
}

}  // namespace lumenta::theme
