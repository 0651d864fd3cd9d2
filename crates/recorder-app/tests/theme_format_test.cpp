/*
 * Checks the theme's formatters and colour helpers as pure functions, then the embedded pictures.
 * The formatters covered are decibel text, megabyte text, opacity scaling and packing into ImGui's
 * 32-bit colour. The picture tests decode the logo and window icon, and they check that damaged
 * bytes give an error that carries a message.
 */
#include <gtest/gtest.h>

#include <limits>

#include "lumenta/theme/palette.hpp"
#include "lumenta/theme/widgets.hpp"

namespace theme = lumenta::theme;

namespace {

// Values round to one decimal and print with a comma: 3.04 gives 3,0 and 0.05 gives +0,1. Anything
// that rounds to zero prints 0,0 with no sign, including both signed zeros and NaN.
TEST(ThemeFormat, DbHasOneDecimalCommaAndTrueMinus) {
    const struct {
        float db;
        const char* text;
    } cases[] = {
        {3.04f, "+3,0 dB"},
        {-12.25f, "\xE2\x88\x92" "12,3 dB"},
        {0.04f, "0,0 dB"},
        {-0.04f, "0,0 dB"},
        {0.05f, "+0,1 dB"},
        {-30.0f, "\xE2\x88\x92" "30,0 dB"},
        {12.0f, "+12,0 dB"},
        {0.0f, "0,0 dB"},
        {-0.0f, "0,0 dB"},
        {std::numeric_limits<float>::quiet_NaN(), "0,0 dB"},
    };
    for (const auto& c : cases) EXPECT_EQ(theme::format_db(c.db), c.text) << c.db;
}

// 10,485,760 bytes is exactly 10 × 1,048,576 and drops the decimal, and 160,432,128 is exactly 153
// of those units. The largest uint64 must convert without overflow: 2^64 − 1 over 2^20 rounds to
// 17592186044416.
TEST(ThemeFormat, MbHasOneDecimalBelowTenAndNoneFromTen) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0,0"},
        {9'961'472, "9,5"},
        {10'485'759, "10,0"},  // just below 10 MiB still takes the one-decimal form
        {10'485'760, "10"},
        {160'432'128, "153"},
        {std::numeric_limits<std::uint64_t>::max(), "17592186044416"},
    };
    for (const auto& c : cases) EXPECT_EQ(theme::format_mb(c.bytes), c.text) << c.bytes;
}

// at_opacity multiplies every channel, alpha too, by the percentage over 100 and rounds. For
// ACCENT at 40 that is 255 × 0.4 = 102, 59 × 0.4 = 23.6 → 24 and 92 × 0.4 = 36.8 → 37.
TEST(ThemePalette, OpacityScalesAllComponentsRoundingHalfUp) {
    EXPECT_EQ(theme::ACCENT.at_opacity(40), (theme::Rgba{102, 24, 37, 102}));
    EXPECT_EQ(theme::GREEN.at_opacity(45), (theme::Rgba{28, 95, 75, 115}));  // 28.35, 95.4, 74.7, 114.75
    EXPECT_EQ(theme::TEXT.at_opacity(100), theme::TEXT);
    EXPECT_EQ(theme::TEXT.at_opacity(0), theme::TRANSPARENT);
    EXPECT_EQ(theme::WHITE.at_opacity(200), theme::WHITE);  // capped at 255
}

// packed() divides the colour channels by alpha to undo at_opacity. For the faded ACCENT, 24 × 255
// / 102 = 60 and 37 × 255 / 102 = 92.5 → 93.
TEST(ThemePalette, PackedColoursAreStraightAlphaForImGui) {
    EXPECT_EQ(theme::ACCENT.packed(), IM_COL32(255, 59, 92, 255));
    EXPECT_EQ(theme::TRANSPARENT.packed(), 0u);
    // A faded colour keeps its hue: the renderer multiplies by alpha itself.
    EXPECT_EQ(theme::ACCENT.at_opacity(40).packed(), IM_COL32(255, 60, 93, 102));
}

}  // namespace

#include "lumenta/theme/texture.hpp"

namespace {

TEST(ThemePictures, EmbeddedLogoAndIconDecode) {
    const auto logo = theme::decode_png(theme::logo_png());
    ASSERT_TRUE(logo.ok()) << logo.error();
    EXPECT_EQ(logo->width, 944);
    EXPECT_EQ(logo->height, 271);
    // rgba holds four bytes per pixel, so its size is width × height × 4.
    EXPECT_EQ(logo->rgba.size(), 944u * 271u * 4u);
    const auto icon = theme::decode_png(theme::window_icon_png());
    ASSERT_TRUE(icon.ok()) << icon.error();
    EXPECT_EQ(icon->width, icon->height);
}

// Three inputs must all fail with a non-empty message: the first 40 bytes of a valid PNG, 64
// repeated bytes, and nothing at all.
TEST(ThemePictures, DamagedPictureIsAnErrorWithAText) {
    const auto logo = theme::logo_png();
    const std::vector<unsigned char> truncated(logo.begin(), logo.begin() + 40);
    const std::vector<unsigned char> garbage(64, 0x5A);
    for (const auto& bytes : {truncated, garbage, std::vector<unsigned char>{}}) {
        const auto decoded = theme::decode_png(bytes);
        ASSERT_FALSE(decoded.ok());
        EXPECT_FALSE(decoded.error().empty());
    }
}

}  // namespace
