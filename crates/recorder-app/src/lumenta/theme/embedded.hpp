#pragma once
// Files embedded in the executable at build time.

#include <span>

namespace lumenta::theme::embedded {

std::span<const unsigned char> saira_400();
std::span<const unsigned char> saira_600();
std::span<const unsigned char> saira_condensed_700();
std::span<const unsigned char> jetbrains_mono();
std::span<const unsigned char> dejavu_sans();
std::span<const unsigned char> logo_png();
std::span<const unsigned char> window_icon_png();

}  // namespace lumenta::theme::embedded
