// The live preview: fitting, re-creation and pause decisions, and the widget's frame over the
// engine's preview slot with a GPU double that counts what would reach GL.
#define IMGUI_DEFINE_MATH_OPERATORS
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app_test_support.hpp"
#include "imgui_test_support.hpp"
#include "lumenta/preview/preview_view.hpp"

namespace {

using namespace lumenta::preview;
using recorder_core::PixelFormat;
using recorder_core::VideoFrame;

TEST(PreviewFit, PictureIsLetterboxedInTheRegionLessTwoPoints) {
    struct Case {
        ImVec2 min, max;
        std::uint32_t w, h;
        float ppp;
        ImVec2 expected_min, expected_max;
    };
    const std::vector<Case> cases = {
        // Enlarged to fill the region shrunk by 2 per side.
        {{0, 0}, {1284, 724}, 640, 360, 1, {2, 2}, {1282, 722}},
        {{320, 56}, {1604, 780}, 640, 360, 1, {322, 58}, {1602, 778}},
        // Taller picture: bars left and right.
        {{0, 0}, {1284, 724}, 800, 600, 1, {162, 2}, {1122, 722}},
        // Wider picture: height to whole points, centred, corners on pixels.
        {{0, 0}, {884, 500}, 1920, 1080, 1, {2, 3}, {882, 498}},
        {{0, 0}, {884, 500}, 1920, 1080, 2, {2, 2.5f}, {882, 497.5f}},
        // No room: nothing shown, no crash.
        {{10, 10}, {12, 12}, 1920, 1080, 1, {12, 12}, {12, 12}},
    };
    for (const auto& c : cases) {
        const auto r = fit_picture(c.min, c.max, c.w, c.h, c.ppp);
        EXPECT_FLOAT_EQ(r.min.x, c.expected_min.x) << c.w << "x" << c.h << " ppp " << c.ppp;
        EXPECT_FLOAT_EQ(r.min.y, c.expected_min.y) << c.w << "x" << c.h << " ppp " << c.ppp;
        EXPECT_FLOAT_EQ(r.max.x, c.expected_max.x) << c.w << "x" << c.h << " ppp " << c.ppp;
        EXPECT_FLOAT_EQ(r.max.y, c.expected_max.y) << c.w << "x" << c.h << " ppp " << c.ppp;
    }
}

TEST(PreviewDecisions, TextureIsRemadeOnlyForAnotherSizeOrFormat) {
    const TextureShape hd{1920, 1080, PixelFormat::Rgba};
    EXPECT_TRUE(needs_new_texture(std::nullopt, hd));
    EXPECT_FALSE(needs_new_texture(hd, hd));
    EXPECT_TRUE(needs_new_texture(hd, TextureShape{800, 600, PixelFormat::Rgba}));
    EXPECT_TRUE(needs_new_texture(hd, TextureShape{1920, 1081, PixelFormat::Rgba}));
    EXPECT_TRUE(needs_new_texture(hd, TextureShape{1920, 1080, PixelFormat::Bgra}));
}

TEST(PreviewDecisions, BackgroundMeansIconifiedOrUnfocused) {
    EXPECT_FALSE(window_paused(false, true));
    EXPECT_TRUE(window_paused(false, false));
    EXPECT_TRUE(window_paused(true, true));
    EXPECT_TRUE(window_paused(true, false));
}

TEST(PreviewDecisions, StripesStartAHeightLeftAndStepBy32) {
    EXPECT_EQ(stripe_starts(0, 100, 50), (std::vector<float>{-50, -18, 14, 46, 78}));
    EXPECT_EQ(stripe_starts(10, 11, 0), (std::vector<float>{10}));
}

VideoFrame picture(std::uint32_t w, std::uint32_t h, std::uint64_t stride, std::size_t bytes,
                   PixelFormat format = PixelFormat::Rgba) {
    VideoFrame f;
    f.width = w;
    f.height = h;
    f.stride = stride;
    f.format = format;
    f.data = std::make_shared<const std::vector<std::uint8_t>>(bytes, 0x80);
    return f;
}

TEST(PreviewDecisions, OnlyWholePicturesReachTheGpu) {
    EXPECT_TRUE(picture_uploadable(picture(4, 2, 16, 32)));
    EXPECT_TRUE(picture_uploadable(picture(4, 2, 20, 36)));   // padded rows; the last needs no padding
    EXPECT_FALSE(picture_uploadable(picture(4, 2, 20, 35)));  // buffer shorter than its rows
    EXPECT_FALSE(picture_uploadable(picture(4, 2, 12, 64)));  // stride below 4 × width
    EXPECT_FALSE(picture_uploadable(picture(0, 2, 16, 32)));
    auto empty = picture(4, 2, 16, 32);
    empty.data.reset();
    EXPECT_FALSE(picture_uploadable(empty));
}

// A 64x32 BGRA picture, grey but for the pixels set to white.
VideoFrame picture_with(std::uint64_t number, std::uint32_t top, std::uint32_t bottom,
                        std::vector<std::pair<int, int>> white = {}, std::uint32_t w = 64, std::uint32_t h = 32) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h * 4, 0x80);
    for (const auto& [x, y] : white) {
        for (int c = 0; c < 4; ++c) bytes[(static_cast<std::size_t>(y) * w + x) * 4 + c] = 0xFF;
    }
    VideoFrame f = picture(w, h, w * 4, bytes.size(), PixelFormat::Bgra);
    f.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    f.picture = number;
    f.changed_top = top;
    f.changed_bottom = bottom;
    return f;
}

TEST(PreviewDecisions, AnAreaOfTheWindowInThePictureOfTheDisplay) {
    const PictureRect pic{ImVec2(10, 20), ImVec2(110, 70)};  // in window points
    struct Case {
        const char* what;
        ImVec2 origin;
        PixelArea display;
        float ppp;
        std::uint32_t width, height;
        std::optional<PixelArea> area;
    } cases[] = {
        {"one display", {100, 50}, {0, 0, 1920, 1080}, 1, 1920, 1080, PixelArea{110, 70, 210, 120}},
        {"two pixels a point", {100, 50}, {0, 0, 1920, 1080}, 2, 1920, 1080, PixelArea{120, 90, 320, 190}},
        {"the window on the second display", {2020, 50}, {1920, 0, 3840, 1080}, 1, 1920, 1080,
         PixelArea{110, 70, 210, 120}},
        {"the window on another display", {100, 50}, {1920, 0, 3840, 1080}, 1, 1920, 1080, std::nullopt},
        {"a scaled-down picture", {100, 50}, {0, 0, 1920, 1080}, 1, 960, 540, PixelArea{55, 35, 105, 60}},
        {"partly off the display", {1860, 50}, {0, 0, 1920, 1080}, 1, 1920, 1080, PixelArea{1870, 70, 1920, 120}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(own_area_in_picture(OwnPlacement{c.origin, c.display}, pic, c.ppp, c.width, c.height), c.area) << c.what;
    }
}

TEST(PreviewDecisions, OnlyAChangeOutsideTheOwnAreaCounts) {
    const PixelArea inside{2, 1, 6, 4};
    const VideoFrame before = picture_with(1, 0, 32, {}, 8, 6);
    struct Case {
        std::pair<int, int> changed;
        std::uint32_t top, bottom;
        bool differs;
    } cases[] = {
        {{3, 2}, 0, 6, false},  // inside
        {{2, 1}, 0, 6, false},  // its first pixel
        {{1, 2}, 0, 6, true},   // left of it
        {{6, 2}, 0, 6, true},   // right of it
        {{3, 0}, 0, 6, true},   // above it
        {{3, 4}, 0, 6, true},   // below it
        {{0, 5}, 1, 4, false},  // outside, but not in the rows said to have changed
    };
    for (const auto& c : cases) {
        const VideoFrame now = picture_with(2, c.top, c.bottom, {c.changed}, 8, 6);
        EXPECT_EQ(differs_outside(now, before, c.top, c.bottom, inside), c.differs)
            << c.changed.first << "," << c.changed.second;
    }
    EXPECT_FALSE(differs_outside(before, before, 0, 6, inside));
    EXPECT_TRUE(differs_outside(picture_with(2, 0, 6, {}, 8, 5), before, 0, 5, inside)) << "another size";
}

class CountingGpu final : public PreviewGpu {
public:
    bool allocate(std::optional<PreviewTexture>& texture, const TextureShape& shape) override {
        ++allocations;
        if (!texture) texture.emplace();
        texture->width = shape.width;
        texture->height = shape.height;
        texture->format = shape.format;
        return true;
    }
    void upload(PreviewTexture& texture, const VideoFrame& frame, std::uint32_t top, std::uint32_t bottom) override {
        ++uploads;
        rows.emplace_back(top, bottom);
        EXPECT_EQ(texture.width, frame.width);
        EXPECT_EQ(texture.height, frame.height);
        last_stride = frame.stride;
    }
    int allocations = 0;
    int uploads = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
    std::uint64_t last_stride = 0;
};

class PreviewWidget : public ::testing::Test {
protected:
    void draw(bool paused) {
        ui.frame([&] { draw_preview(*h.app, paused, gpu); });
    }
    void push(const VideoFrame& frame) { sink.push(frame); }

    lumenta::app::testing::AppHarness h;
    lumenta::testing::ImGuiHarness ui;
    CountingGpu gpu;
    int wakes = 0;
    recorder_engine::preview::PreviewSink sink{
        h.app->engine.preview, std::make_shared<const std::function<void()>>([this] { ++wakes; })};
};

TEST_F(PreviewWidget, EmptySlotDrawsNoTextureAndSetsTheSlotsSettings) {
    auto& slot = *h.app->engine.preview;
    slot.set_repaint_interval(std::chrono::milliseconds(500));
    draw(true);
    EXPECT_TRUE(slot.paused());
    EXPECT_EQ(slot.repaint_interval().count(), 0);
    draw(false);
    EXPECT_FALSE(slot.paused());
    EXPECT_FALSE(h.app->preview.has_value());
    EXPECT_EQ(gpu.allocations + gpu.uploads, 0);
}

TEST_F(PreviewWidget, UploadsOnlyNewPicturesAndRemakesTheTextureOnAnotherSize) {
    draw(false);
    push(picture(1920, 1080, 1920 * 4 + 64, (1920 * 4 + 64) * 1080));
    draw(false);
    EXPECT_EQ(gpu.allocations, 1);
    EXPECT_EQ(gpu.uploads, 1);
    EXPECT_EQ(gpu.last_stride, 1920u * 4 + 64) << "the picture's own stride reaches GL";

    draw(false);  // a repaint for another reason
    EXPECT_EQ(gpu.uploads, 1);

    push(picture(1920, 1080, 1920 * 4, 1920 * 4 * 1080));
    push(picture(1920, 1080, 1920 * 4, 1920 * 4 * 1080));
    draw(false);
    EXPECT_EQ(gpu.allocations, 1) << "same size and format: the texture is kept";
    EXPECT_EQ(gpu.uploads, 2) << "two pushes between frames: only the newest is taken";

    push(picture(800, 600, 3200, 3200 * 600));
    draw(false);
    EXPECT_EQ(gpu.allocations, 2);
    EXPECT_EQ(h.app->preview->width, 800u);

    push(picture(800, 600, 3200, 3200 * 600, PixelFormat::Bgra));
    draw(false);
    EXPECT_EQ(gpu.allocations, 3);
    EXPECT_EQ(h.app->preview->format, PixelFormat::Bgra);

    // A new configuration clears the slot: the last picture stays.
    h.app->engine.preview->clear();
    draw(false);
    EXPECT_TRUE(h.app->preview.has_value());
    EXPECT_EQ(gpu.uploads, 4);
}

TEST_F(PreviewWidget, ThePictureAfterTheOneShownUploadsOnlyItsChangedRows) {
    auto numbered = [](std::uint64_t number, std::uint32_t top, std::uint32_t bottom) {
        VideoFrame f = picture(64, 32, 256, 256 * 32, PixelFormat::Bgra);
        f.picture = number;
        f.changed_top = top;
        f.changed_bottom = bottom;
        return f;
    };
    using Rows = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    draw(false);
    push(numbered(7, 0, 32));
    draw(false);
    push(numbered(8, 10, 12));  // right after the one shown: its band only
    draw(false);
    push(numbered(9, 5, 5));  // nothing changed (the cursor's rows only, say): nothing sent
    draw(false);
    push(numbered(10, 3, 4));
    push(numbered(11, 20, 21));  // 10 was never taken: 11 is sent whole
    draw(false);
    push(numbered(0, 0, 0));  // a picture without a number is always whole
    draw(false);
    EXPECT_EQ(gpu.rows, (Rows{{0, 32}, {10, 12}, {0, 32}, {0, 32}}));
}

// The window films the display it stands on: its own present shows up in the next picture. Such
// a change alone is not uploaded (no present, so nothing more to film); the next change elsewhere
// brings those rows along.
TEST_F(PreviewWidget, AChangeOnlyInsideTheWindowItselfIsNotUploaded) {
    using Rows = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    // A display so large that the whole window is the top-left corner of its 64x32 picture.
    const OwnPlacement own{ImVec2(0, 0), PixelArea{0, 0, 64 * 1000, 32 * 1000}};
    auto draw_own = [&] { ui.frame([&] { draw_preview(*h.app, false, gpu, own); }); };
    draw_own();
    push(picture_with(1, 0, 32));
    draw_own();
    push(picture_with(2, 0, 1, {{0, 0}}));  // inside: left out
    draw_own();
    EXPECT_EQ(gpu.rows, (Rows{{0, 32}}));
    push(picture_with(3, 20, 21, {{0, 0}, {40, 20}}));  // outside: sent with the rows left out before
    draw_own();
    push(picture_with(4, 25, 26, {{0, 0}, {40, 20}, {40, 25}}));
    draw_own();
    EXPECT_EQ(gpu.rows, (Rows{{0, 32}, {0, 21}, {25, 26}}));
}

// The window films the display it fills: a change of the window beside the preview's picture (a
// button, the timer, the strip a shrink left) is the present, and the preview must show it; only
// the picture's own rectangle is left out.
TEST_F(PreviewWidget, AChangeOfTheWindowBesideThePreviewPictureIsUploaded) {
    using Rows = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    const OwnPlacement own{ImVec2(0, 0), PixelArea{0, 0, 1200, 760}};
    auto draw_own = [&] { ui.frame([&] { draw_preview(*h.app, false, gpu, own); }); };
    auto at = [](std::uint64_t n, std::vector<std::pair<int, int>> white) {
        return picture_with(n, 380, 381, std::move(white), 1200, 760);
    };
    draw_own();
    push(picture_with(1, 0, 760, {}, 1200, 760));
    draw_own();
    push(at(2, {{600, 380}}));  // under the preview's picture: left out
    draw_own();
    EXPECT_EQ(gpu.rows, (Rows{{0, 760}}));
    push(at(3, {{600, 380}, {0, 380}}));  // the window's left edge, beside the picture
    draw_own();
    push(at(4, {{600, 380}, {0, 380}, {1199, 380}}));  // its right edge
    draw_own();
    EXPECT_EQ(gpu.rows, (Rows{{0, 760}, {380, 381}, {380, 381}}));
}

TEST_F(PreviewWidget, BackgroundWindowTakesNothingAndIsNotWoken) {
    draw(false);
    push(picture(64, 32, 256, 256 * 32));
    EXPECT_EQ(wakes, 1) << "a foreground window is woken by every frame";
    draw(false);
    EXPECT_EQ(gpu.uploads, 1);

    draw(true);  // focus lost
    push(picture(64, 32, 256, 256 * 32));
    push(picture(64, 32, 256, 256 * 32));
    EXPECT_EQ(wakes, 1) << "a background window is not woken";
    const auto seen = h.app->preview_generation;
    draw(true);
    EXPECT_EQ(gpu.uploads, 1) << "the picture freezes";
    EXPECT_EQ(h.app->preview_generation, seen);

    draw(false);  // focus back: the next frame takes the newest picture
    EXPECT_EQ(gpu.uploads, 2);
    push(picture(64, 32, 256, 256 * 32));
    EXPECT_EQ(wakes, 2);
}

// Before the first picture the preview says why there is none: the window in the background takes
// none, a chosen source has not delivered yet, or nothing is chosen.
TEST(PreviewDecisions, TheEmptyPreviewSaysWhyItIsEmpty) {
    const struct {
        bool paused, source_chosen;
        const char* caption;
    } cases[] = {
        {true, true, "Aperçu en pause · la fenêtre n'a pas le focus"},
        {true, false, "Aperçu en pause · la fenêtre n'a pas le focus"},
        {false, true, "Aperçu en attente de la première image"},
        {false, false, "Aucun aperçu · sélectionnez une source"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(empty_preview_caption(c.paused, c.source_chosen), c.caption) << c.paused << c.source_chosen;
    }
}

// The frame along the inside of the region: one row or column of whole pixels on each edge, in
// (46,30,35), never a stroke spread over two pixels at half strength.
TEST_F(PreviewWidget, TheFrameIsOneCrispPixelInsideTheRegion) {
    for (const bool with_picture : {false, true}) {
        if (with_picture) push(picture(64, 32, 256, 256 * 32));
        ImVec2 min, max;
        ui.frame([&] {
            const ImVec2 cursor = ImGui::GetCursorScreenPos();
            const auto region = round_region(cursor, cursor + ImGui::GetContentRegionAvail(), 1.0f);
            min = region.min;
            max = region.max;
            draw_preview(*h.app, false, gpu);
        });
        const ImU32 frame_colour = IM_COL32(46, 30, 35, 255);
        int vertices = 0;
        for (const ImDrawVert& v : ui.draw_list().VtxBuffer) {
            if ((v.col & IM_COL32(255, 255, 255, 0)) != (frame_colour & IM_COL32(255, 255, 255, 0))) continue;
            ++vertices;
            EXPECT_EQ(v.col, frame_colour) << "no faded fringe";
            const bool on_column = v.pos.x == min.x || v.pos.x == min.x + 1 || v.pos.x == max.x - 1 || v.pos.x == max.x;
            const bool on_row = v.pos.y == min.y || v.pos.y == min.y + 1 || v.pos.y == max.y - 1 || v.pos.y == max.y;
            EXPECT_TRUE(on_column || on_row) << v.pos.x << "," << v.pos.y << " in " << min.x << "," << min.y << " "
                                             << max.x << "," << max.y;
            EXPECT_TRUE(v.pos.x >= min.x && v.pos.x <= max.x && v.pos.y >= min.y && v.pos.y <= max.y);
        }
        EXPECT_GE(vertices, 4) << with_picture;
    }
}

TEST_F(PreviewWidget, MalformedPictureIsSkippedWithoutATexture) {
    draw(false);
    push(picture(1920, 1080, 1920 * 4, 100));
    draw(false);
    EXPECT_FALSE(h.app->preview.has_value());
    EXPECT_EQ(gpu.allocations + gpu.uploads, 0);
}

}  // namespace
