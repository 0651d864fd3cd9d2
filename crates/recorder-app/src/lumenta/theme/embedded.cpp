/*
 * Embeds seven asset files in the executable and exposes each one as a byte span. For each asset,
 * LUMENTA_EMBED emits a read-only section in which the file's bytes sit between a start symbol and
 * an _end symbol, followed by one extra zero byte. Each accessor returns the span from the start
 * symbol to _end, so the trailing zero lies outside the span while still following the data in
 * memory.
 */
#include "lumenta/theme/embedded.hpp"

// Each file is pulled into .rodata by the assembler; the paths come from the build
// (LUMENTA_ASSET_*), which also rebuilds this file when one of them changes.
#define LUMENTA_EMBED(sym, path)                                                   \
    __asm__(".pushsection .rodata." #sym ",\"a\",@progbits\n"                      \
            ".balign 16\n"                                                         \
            ".global " #sym "\n"                                                   \
            ".type " #sym ", @object\n" #sym ":\n"                                 \
            ".incbin \"" path "\"\n"                                               \
            ".global " #sym "_end\n" #sym "_end:\n"                                \
            ".byte 0\n"                                                            \
            ".popsection\n");                                                      \
    extern "C" const unsigned char sym[];                                          \
    extern "C" const unsigned char sym##_end[];

// Each use declares a start and an _end symbol; _end sits just past the file's last byte and
// before the added zero.
LUMENTA_EMBED(lumenta_asset_saira_400, LUMENTA_ASSET_SAIRA_400)
LUMENTA_EMBED(lumenta_asset_saira_600, LUMENTA_ASSET_SAIRA_600)
LUMENTA_EMBED(lumenta_asset_saira_condensed_700, LUMENTA_ASSET_SAIRA_CONDENSED_700)
LUMENTA_EMBED(lumenta_asset_jetbrains_mono, LUMENTA_ASSET_JETBRAINS_MONO)
LUMENTA_EMBED(lumenta_asset_dejavu_sans, LUMENTA_ASSET_DEJAVU_SANS)
LUMENTA_EMBED(lumenta_asset_logo_png, LUMENTA_ASSET_LOGO_PNG)
LUMENTA_EMBED(lumenta_asset_window_icon_png, LUMENTA_ASSET_WINDOW_ICON_PNG)

namespace lumenta::theme::embedded {

namespace {
// The size is the distance between the two symbols, so an empty file gives an empty span.
std::span<const unsigned char> between(const unsigned char* begin, const unsigned char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}
}  // namespace

std::span<const unsigned char> saira_400() { return between(lumenta_asset_saira_400, lumenta_asset_saira_400_end); }
std::span<const unsigned char> saira_600() { return between(lumenta_asset_saira_600, lumenta_asset_saira_600_end); }
std::span<const unsigned char> saira_condensed_700() {
    return between(lumenta_asset_saira_condensed_700, lumenta_asset_saira_condensed_700_end);
}
std::span<const unsigned char> jetbrains_mono() {
    return between(lumenta_asset_jetbrains_mono, lumenta_asset_jetbrains_mono_end);
}
std::span<const unsigned char> dejavu_sans() { return between(lumenta_asset_dejavu_sans, lumenta_asset_dejavu_sans_end); }
std::span<const unsigned char> logo_png() { return between(lumenta_asset_logo_png, lumenta_asset_logo_png_end); }
std::span<const unsigned char> window_icon_png() {
    return between(lumenta_asset_window_icon_png, lumenta_asset_window_icon_png_end);
}

}  // namespace lumenta::theme::embedded
