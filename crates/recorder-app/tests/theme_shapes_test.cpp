/*
 * Exercises the theme's geometry and measuring helpers: chamfered chip outlines, pixel snapping,
 * the dB slider's pointer and key mapping, the eight-segment meter and chip widths. Font tests run
 * inside an ImGuiHarness. They measure captions and cut text against the font's own CalcTextSizeA,
 * and they check that every baked family and size holds the symbols the window writes. Glyphs for
 * other scripts and emoji must be baked once drawn, and only those drawn. Last, French punctuation
 * gets no-break spaces so wrapped rows never begin on a mark.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <imgui_internal.h>

#include "imgui_test_support.hpp"
#include "lumenta/theme/palette.hpp"
#include "lumenta/theme/widgets.hpp"

namespace theme = lumenta::theme;

namespace {

// Uses gtest's four-ULP float comparison on each coordinate, so corners found by adding or
// subtracting the cut still match.
void expect_point(ImVec2 actual, ImVec2 expected) {
    EXPECT_FLOAT_EQ(actual.x, expected.x);
    EXPECT_FLOAT_EQ(actual.y, expected.y);
}

// The six points run clockwise from the top-left corner. On the 100 × 34 box with a cut of 8, the
// top-right corner becomes (102,20)–(110,28) and the bottom-left becomes (18,54)–(10,46).
TEST(ThemeShapes, ChamferCutsTopRightAndBottomLeft) {
    const auto p = theme::chamfer_points(ImVec2(10, 20), ImVec2(110, 54), 8);
    const ImVec2 expected[6] = {{10, 20}, {102, 20}, {110, 28}, {110, 54}, {18, 54}, {10, 46}};
    for (int i = 0; i < 6; ++i) expect_point(p[i], expected[i]);
}

TEST(ThemeShapes, ChamferIsLimitedByHalfTheSmallerSide) {
    // 14 on a 10-high chip: the cut is 5.
    const auto p = theme::chamfer_points(ImVec2(0, 0), ImVec2(100, 10), 14);
    expect_point(p[1], ImVec2(95, 0));
    expect_point(p[2], ImVec2(100, 5));
    expect_point(p[4], ImVec2(5, 10));
    expect_point(p[5], ImVec2(0, 5));
    // No cut at all: a rectangle.
    const auto r = theme::chamfer_points(ImVec2(0, 0), ImVec2(40, 20), 0);
    // With no cut, the array still has six points: points 1 and 2 fall on the same corner, and so
    // do 4 and 5. Drawing code can therefore always take six vertices.
    expect_point(r[1], ImVec2(40, 0));
    expect_point(r[2], ImVec2(40, 0));
    expect_point(r[4], ImVec2(0, 20));
}

// snap multiplies by pixels per point, rounds half away from zero and divides back. So 10.3 × 2 =
// 20.6 → 21 → 10.5, 7 × 1.5 = 10.5 → 11 → 22/3, and −10.5 mirrors to −11.
TEST(ThemeShapes, SnappingRoundsToPhysicalPixels) {
    const struct {
        float points, ppp, snapped;
    } cases[] = {
        {10.4f, 1, 10}, {10.5f, 1, 11}, {-10.5f, 1, -11}, {10.3f, 2, 10.5f}, {10.2f, 2, 10}, {7.0f, 1.5f, 22.0f / 3.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(theme::snap(c.points, c.ppp), c.snapped, 1e-5) << c.points << " @" << c.ppp;
}

TEST(ThemeSlider, PointerGivesHalfDecibelSteps) {
    const struct {
        float x, db;
    } cases[] = {
        {2, -30}, {-50, -30}, {102, 12}, {500, 12}, {52, -9}, {52.6f, -8.5f}, {27, -19.5f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(theme::slider_value_from_pointer(c.x, 2, 102), c.db) << c.x;
}

// The second argument counts half-decibel steps, negative for down, and the result clamps to
// −30…12. −29.5 minus four steps would be −31.5 but stops at −30, and 12 plus one stays 12.
TEST(ThemeSlider, ArrowStepsAreHalfDecibelsClamped) {
    EXPECT_FLOAT_EQ(theme::slider_value_after_keys(0, 1), 0.5f);
    EXPECT_FLOAT_EQ(theme::slider_value_after_keys(0, -3), -1.5f);
    EXPECT_FLOAT_EQ(theme::slider_value_after_keys(12, 1), 12);
    EXPECT_FLOAT_EQ(theme::slider_value_after_keys(-29.5f, -4), -30);
}

// The meter maps −60…0 dB onto eight segments: lit = ceil((rms dB + 60) / 60 × 8), and
// peak_segment is found the same way from the peak. The segment index counts from 1, so a
// peak_segment of 7 colours colours[6]. Lit segments take their zone's full colour (six GREEN, one
// AMBER, the top ACCENT). A peak marker above the lit run takes its zone colour at 45 %. Muted and
// silent both report zero and draw only SURFACE_RAISED.
TEST(ThemeMeter, SegmentsFollowRmsPeakAndMute) {
    using theme::AMBER, theme::GREEN, theme::ACCENT, theme::SURFACE_RAISED;
    // Faded copies for the peak marker when it lands in the green or amber zone.
    const theme::Rgba g45 = GREEN.at_opacity(45), a45 = AMBER.at_opacity(45);
    const struct {
        const char* name;
        float peak, rms;
        bool muted;
        int lit, peak_segment;
        std::array<theme::Rgba, 8> colours;
    } cases[] = {
        {"full scale", 1.0f, 1.0f, false, 8, 8, {GREEN, GREEN, GREEN, GREEN, GREEN, GREEN, AMBER, ACCENT}},
        {"full rms, peak below -0.5 dB", 0.9f, 1.0f, false, 8, 8, {GREEN, GREEN, GREEN, GREEN, GREEN, GREEN, AMBER, AMBER}},
        {"muted", 1.0f, 1.0f, true, 0, 0, {SURFACE_RAISED, SURFACE_RAISED, SURFACE_RAISED, SURFACE_RAISED,
                                             SURFACE_RAISED, SURFACE_RAISED, SURFACE_RAISED, SURFACE_RAISED}},
        {"silence", 0.0f, 0.0f, false, 0, 0, {SURFACE_RAISED, SURFACE_RAISED, SURFACE_RAISED, SURFACE_RAISED,
                                                SURFACE_RAISED, SURFACE_RAISED, SURFACE_RAISED, SURFACE_RAISED}},
        // -20 dB RMS lights 6 (ceil 5.33), a -10 dB peak marks the seventh at 45 %.
        {"rms -20, peak -10", 0.316228f, 0.1f, false, 6, 7,
         {GREEN, GREEN, GREEN, GREEN, GREEN, GREEN, a45, SURFACE_RAISED}},
        // -40 dB RMS lights 3 (ceil 2.67), a -33 dB peak marks the fourth (ceil 3.6).
        {"rms -40, peak -33", 0.0223872f, 0.01f, false, 3, 4,
         {GREEN, GREEN, GREEN, g45, SURFACE_RAISED, SURFACE_RAISED, SURFACE_RAISED, SURFACE_RAISED}},
        // Peak reaching the top but RMS not: the last segment at 45 % in the top colour.
        {"rms -20, peak 0", 1.0f, 0.1f, false, 6, 8,
         {GREEN, GREEN, GREEN, GREEN, GREEN, GREEN, SURFACE_RAISED, ACCENT.at_opacity(45)}},
    };
    for (const auto& c : cases) {
        const auto m = theme::meter_segments(c.peak, c.rms, c.muted);
        EXPECT_EQ(m.lit, c.lit) << c.name;
        EXPECT_EQ(m.peak_segment, c.peak_segment) << c.name;
        for (int i = 0; i < 8; ++i) EXPECT_EQ(m.colours[i], c.colours[i]) << c.name << " segment " << i;
    }
}

// Conversion is 20 × log10 of the amplitude, floored at −60 dBFS, so 0.1 gives −20 and 1 gives 0.
// An input of a millionth or less, negative input included, is silence.
TEST(ThemeMeter, LevelsBelowAMillionthAreSilence) {
    EXPECT_FLOAT_EQ(theme::level_dbfs(0.000001f), -60);
    EXPECT_FLOAT_EQ(theme::level_dbfs(-1), -60);
    EXPECT_FLOAT_EQ(theme::level_dbfs(0.0000011f), -60);  // -119 dB: capped at -60
    EXPECT_NEAR(theme::level_dbfs(0.1f), -20, 1e-4);
    EXPECT_NEAR(theme::level_dbfs(1), 0, 1e-6);
}

TEST(ThemeChip, WidthAddsMarginsMarkerAndDetail) {
    // 50 + 28 = 78. The marker adds 16 more (94), and a 30-wide detail adds its width plus 8
    // (132).
    EXPECT_FLOAT_EQ(theme::chip_width(50, std::nullopt, false), 78);  // 28 wider than its caption
    EXPECT_FLOAT_EQ(theme::chip_width(50, std::nullopt, true), 94);
    EXPECT_FLOAT_EQ(theme::chip_width(50, 30.0f, true), 132);
}

// Keeps an ImGuiHarness alive for the whole test, so font lookups and galley measuring have a
// context to run in.
class ThemeText : public ::testing::Test {
protected:
    lumenta::testing::ImGuiHarness ui;
};

// Spacing is 0.14 × size, rounded half away from zero to a whole pixel.
TEST_F(ThemeText, CaptionLetterSpacingIsFourteenHundredthsRounded) {
    EXPECT_FLOAT_EQ(theme::caption_letter_spacing(13), 2);  // 1.82
    EXPECT_FLOAT_EQ(theme::caption_letter_spacing(20), 3);  // 2.8
    EXPECT_FLOAT_EQ(theme::caption_letter_spacing(12), 2);  // 1.68
    EXPECT_FLOAT_EQ(theme::caption_letter_spacing(25), 4);  // 3.5 rounds away from zero
}

// caption_galley upper-cases its text and measures it in the condensed 700 font. It adds letter
// spacing only between letters: three letters get two gaps, one letter none, and an empty caption
// is zero wide.
TEST_F(ThemeText, CaptionWidthIsGlyphAdvancesPlusSpacingBetweenLetters) {
    ui.frame([] {
        for (float size : {13.0f, 20.0f}) {
            const auto caption = theme::caption_galley("réc", theme::TEXT, size);
            EXPECT_EQ(caption.text, "RÉC");
            ImFont* f = theme::font(theme::FontName::SairaCondensed700, size);
            const float plain = f->CalcTextSizeA(size, FLT_MAX, 0, "RÉC").x;
            EXPECT_NEAR(caption.size.x, plain + 2 * theme::caption_letter_spacing(size), 1e-3) << size;
            EXPECT_GT(caption.size.y, 0);
        }
        EXPECT_FLOAT_EQ(theme::caption_galley("", theme::TEXT, 13).size.x, 0);
        EXPECT_NEAR(theme::caption_galley("A", theme::TEXT, 13).size.x,
                    theme::font(theme::FontName::SairaCondensed700, 13)->CalcTextSizeA(13, FLT_MAX, 0, "A").x, 1e-3);
    });
}

// text_galley keeps text that fits, even at exactly its own width. Otherwise it drops trailing
// characters and appends the three-byte UTF-8 ellipsis, staying within the width and less than 20
// short of it. A negative width gives empty text of zero width.
TEST_F(ThemeText, LongTextIsCutWithEllipsisWithinTheWidth) {
    ui.frame([] {
        const std::string text = "Une très longue description de la prise";
        const auto full = theme::text_galley(text, theme::FontName::Saira400, 14, theme::TEXT, 10000);
        EXPECT_EQ(full.text, text);
        const auto exact = theme::text_galley(text, theme::FontName::Saira400, 14, theme::TEXT, full.size.x);
        EXPECT_EQ(exact.text, text);

        const float max = full.size.x / 2;
        const auto cut = theme::text_galley(text, theme::FontName::Saira400, 14, theme::TEXT, max);
        ASSERT_GT(cut.text.size(), 3u);
        EXPECT_EQ(cut.text.substr(cut.text.size() - 3), "…");
        EXPECT_EQ(text.rfind(cut.text.substr(0, cut.text.size() - 3), 0), 0u);
        EXPECT_LE(cut.size.x, max);
        EXPECT_GT(cut.size.x, max - 20);

        const auto none = theme::text_galley(text, theme::FontName::Saira400, 14, theme::TEXT, -5);
        EXPECT_TRUE(none.text.empty());
        EXPECT_FLOAT_EQ(none.size.x, 0);
    });
}

TEST_F(ThemeText, EveryFontHasTheSymbolsTheWindowWrites) {
    // Arrows, key symbols, ellipsis, minus, middle dot, bullet and French letters: none may fall
    // back to the "?" glyph.
    const char32_t wanted[] = {U'←', U'→', U'↑', U'↓', U'›', U'⌃', U'⌥', U'⇧', U'⌘', U'…',
                               U'−', U'·', U'●', U'é', U'É', U'à', U'ç', U'Œ', U'œ', U'«'};
    for (auto name : {theme::FontName::Saira400, theme::FontName::Saira600, theme::FontName::SairaCondensed700,
                      theme::FontName::JetBrainsMono}) {
        for (float size : theme::BAKED_SIZES) {
            // FindGlyphNoFallback returns null where ImGui would otherwise substitute its fallback
            // glyph, so a missing symbol fails here instead of drawing.
            ImFont* f = theme::font(name, size);
            ASSERT_NE(f, nullptr);
            EXPECT_FLOAT_EQ(f->FontSize, size) << theme::font_name_text(name);
            for (char32_t c : wanted) {
                EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                    << theme::font_name_text(name) << " " << size << " U+" << std::hex << static_cast<unsigned>(c);
            }
        }
    }
}

// The Body style is the 14 px regular font, and it is also ImGui's default font. A size such as
// 14.4 resolves to the nearest baked size, and 100 resolves to the largest, 28.
TEST_F(ThemeText, FontsAreFoundByNameAndNearestSize) {
    ImFont* body = theme::style_font(theme::TextStyle::Body);
    EXPECT_EQ(body, theme::font(theme::FontName::Saira400, 14));
    EXPECT_EQ(ImGui::GetIO().FontDefault, body);
    EXPECT_EQ(theme::font(theme::FontName::Saira400, 14.4f), body);
    EXPECT_NE(theme::font(theme::FontName::Saira600, 14), body);
    EXPECT_FLOAT_EQ(theme::font(theme::FontName::JetBrainsMono, 100)->FontSize, 28);
    EXPECT_FLOAT_EQ(theme::nearest_baked_size(22), 20);  // tie between 20 and 24: the smaller
}

}  // namespace

namespace {

// ImTextCharFromUtf8 returns the bytes it consumed, which advances s. Spaces are dropped because
// their glyphs have no ink, and the width check below would reject them.
std::vector<char32_t> code_points(std::string_view utf8) {
    std::vector<char32_t> out;
    for (const char* s = utf8.data(); s < utf8.data() + utf8.size();) {
        unsigned int c = 0;
        s += ImTextCharFromUtf8(&c, s, utf8.data() + utf8.size());
        if (c != ' ') out.push_back(c);
    }
    return out;
}

// The first frame_and_bake returns the code points drawn without a glyph. A non-empty result shows
// that drawing, not startup, loads these scripts. The second pass must report nothing. Then every
// non-space code point must exist in each font and size as a real glyph with width, and the
// gamepad emoji must be coloured and between 0.5 and 1.2 × the size tall.
TEST(ThemeFonts, EveryScriptAndAnEmojiAreBakedWhenDrawnAndNothingFallsBack) {
    lumenta::testing::ImGuiHarness ui;
    // A player's name, a title and a game in every script the window meets, in the fonts that
    // draw names (body), the shortcut row (monospace) and captions (condensed).
    const std::vector<std::string> texts = {"Zoë Ωμέγα Привет", "日本語プレイヤー 한국어 中文", "Scrim 🎮 🔥👍"};
    const std::vector<std::pair<theme::FontName, float>> fonts = {
        {theme::FontName::Saira400, 14}, {theme::FontName::JetBrainsMono, 13}, {theme::FontName::SairaCondensed700, 20}};
    auto body = [&] {
        for (const auto& [name, size] : fonts) {
            for (const auto& text : texts) {
                theme::text_galley(text, name, size, theme::TEXT, 1000).paint(ImGui::GetWindowDrawList(), ImVec2(0, 0));
            }
        }
        // ImGui's own widgets draw through the same path: a text field holding the title.
        static std::string field = "Scrim 日本語 🎮 Ωμέγα Привет";
        ImGui::InputText("##title", field.data(), field.size() + 1, ImGuiInputTextFlags_ReadOnly);
    };
    const auto first = ui.frame_and_bake(body);
    EXPECT_FALSE(first.empty()) << "the Latin-only atlas held these scripts already";
    const auto second = ui.frame_and_bake(body);
    for (const auto& missing : second) {
        ADD_FAILURE() << "still drawn without a glyph: U+" << std::hex << static_cast<unsigned>(missing.code_point);
    }
    for (const auto& [name, size] : fonts) {
        const ImFont* f = theme::font(name, size);
        for (const auto& text : texts) {
            for (char32_t c : code_points(text)) {
                const ImFontGlyph* glyph = f->FindGlyphNoFallback(static_cast<ImWchar>(c));
                ASSERT_NE(glyph, nullptr) << theme::font_name_text(name) << " U+" << std::hex << static_cast<unsigned>(c);
                EXPECT_NE(glyph, f->FallbackGlyph);
                EXPECT_GT(glyph->X1 - glyph->X0, 0.0f) << "U+" << std::hex << static_cast<unsigned>(c);
            }
        }
        // The emoji in colour, at about the text's size, not tinted by the text colour.
        const ImFontGlyph* pad = f->FindGlyphNoFallback(static_cast<ImWchar>(U'🎮'));
        EXPECT_TRUE(pad->Colored);
        EXPECT_LT(pad->Y1 - pad->Y0, size * 1.2f);
        EXPECT_GT(pad->Y1 - pad->Y0, size * 0.5f);
    }
    // Only what was drawn: the body font did not take every CJK glyph.
    EXPECT_EQ(theme::font(theme::FontName::Saira400, 14)->FindGlyphNoFallback(static_cast<ImWchar>(U'猫')), nullptr);
    EXPECT_EQ(theme::font(theme::FontName::Saira400, 24)->FindGlyphNoFallback(static_cast<ImWchar>(U'日')), nullptr);
}

// The first bake reports the one unheld code point. After that it is remembered: the second frame
// still reports it, but take_missing returns false and the atlas texture keeps its width and
// height.
TEST(ThemeFonts, ACharacterNoFontHoldsIsAskedForOnce) {
    lumenta::testing::ImGuiHarness ui;
    // A noncharacter: no font holds it.
    auto body = [] {
        theme::text_galley("\xEF\xB7\x90", theme::FontName::Saira400, 14, theme::TEXT, 100)
            .paint(ImGui::GetWindowDrawList(), ImVec2(0, 0));
    };
    EXPECT_EQ(ui.frame_and_bake(body).size(), 1u);
    const ImFontAtlas& atlas = lumenta::testing::ImGuiHarness::shared_atlas();
    const int width = atlas.TexWidth;
    const int height = atlas.TexHeight;
    auto again = ui.frame_and_bake(body);
    ASSERT_EQ(again.size(), 1u);  // still drawn with the fallback glyph...
    EXPECT_FALSE(lumenta::testing::ImGuiHarness::shared_fonts().take_missing(atlas, again));  // ...but no rebuild
    EXPECT_EQ(atlas.TexWidth, width);
    EXPECT_EQ(atlas.TexHeight, height);
}

// keep_marks_with_words turns the space before ; : ! ? » and after « into U+00A0, so the wrapper
// cannot break there. A mark with no space before it, as in a;b, passes through unchanged, and so
// does empty text.
TEST(ThemeWrap, WrappedTextKeepsFrenchMarksWithTheirWords) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"seules ; une lettre", "seules\u00A0; une lettre"},
        {"Attention : oui ! non ?", "Attention\u00A0: oui\u00A0! non\u00A0?"},
        {"« mot »", "«\u00A0mot\u00A0»"},
        {"a;b c", "a;b c"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(theme::keep_marks_with_words(c.text), c.shown) << c.text;

    // Laid out in a narrow column, no row starts with the semicolon.
    lumenta::testing::ImGuiHarness ui;
    ui.frame([] {
        const std::string help = "Échap pour annuler. Les touches de fonction (F1…F24) marchent seules ; une lettre "
                                 "ou un chiffre demande Ctrl, Alt ou Super.";
        // Sweeps widths from 120 to 400 in steps of 7. It walks rows the way ImGui's wrapping
        // does: a row ends at CalcWordWrapPositionA and the spaces after it are skipped.
        for (float width = 120; width <= 400; width += 7) {
            const auto g = theme::wrapped_galley(help, theme::FontName::Saira400, 12, theme::TEXT, width);
            const char* begin = g.text.data();
            const char* end = begin + g.text.size();
            for (const char* s = begin; s < end;) {
                const char* row_end = g.font->CalcWordWrapPositionA(1.0f, s, end, width);
                // A zero-length row means not one character fits, so the walk stops instead of
                // looping forever.
                if (row_end == s) break;
                while (row_end < end && *row_end == ' ') ++row_end;
                EXPECT_NE(*s, ';') << "row starts with ';' at width " << width;
                s = row_end;
            }
        }
    });
}

}  // namespace
