// The live preview: fitting, re-creation and pause decisions, and the widget's frame over the
// engine's preview slot with a GPU double that counts what would reach GL.
#define IMGUI_DEFINE_MATH_OPERATORS
#include <gtest/gtest.h>

#include <functional>
#include <memory>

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

TEST_F(PreviewWidget, MalformedPictureIsSkippedWithoutATexture) {
    draw(false);
    push(picture(1920, 1080, 1920 * 4, 100));
    draw(false);
    EXPECT_FALSE(h.app->preview.has_value());
    EXPECT_EQ(gpu.allocations + gpu.uploads, 0);
}

}  // namespace
