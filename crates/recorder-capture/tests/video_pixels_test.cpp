#include <gtest/gtest.h>

#include <libyuv/convert.h>

#include <vector>

#include "recorder_capture/x11/pixels.hpp"
#include "recorder_capture/x11/planar.hpp"

namespace {

using namespace recorder_capture::x11;

// Two rows of two pixels with 4 bytes of padding per row, as the server could send them.
std::vector<std::uint8_t> lsb_image() {
    return {
        0x10, 0x20, 0x30, 0x00, 0x11, 0x21, 0x31, 0x00, 0xEE, 0xEE, 0xEE, 0xEE,  // B,G,R,X  B,G,R,X  padding
        0x12, 0x22, 0x32, 0x7F, 0x13, 0x23, 0x33, 0x00, 0xEE, 0xEE, 0xEE, 0xEE,
    };
}

std::vector<std::uint8_t> msb_image() {
    return {
        0x00, 0x30, 0x20, 0x10, 0x00, 0x31, 0x21, 0x11, 0xEE, 0xEE, 0xEE, 0xEE,  // X,R,G,B
        0x7F, 0x32, 0x22, 0x12, 0x00, 0x33, 0x23, 0x13, 0xEE, 0xEE, 0xEE, 0xEE,
    };
}

TEST(Pixels, OpaqueBgraInPlaceForBothByteOrders) {
    const std::vector<std::uint8_t> expected{
        0x10, 0x20, 0x30, 0xFF, 0x11, 0x21, 0x31, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE,
        0x12, 0x22, 0x32, 0xFF, 0x13, 0x23, 0x33, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE,  // padding untouched
    };
    auto lsb = lsb_image();
    make_opaque_bgra(lsb.data(), 12, 2, 2, false);
    EXPECT_EQ(lsb, expected);
    auto msb = msb_image();
    make_opaque_bgra(msb.data(), 12, 2, 2, true);
    EXPECT_EQ(msb, expected);
}

TEST(Pixels, OpaqueBgraCopiedIntoRowsWithoutPadding) {
    const std::vector<std::uint8_t> expected{
        0x10, 0x20, 0x30, 0xFF, 0x11, 0x21, 0x31, 0xFF,
        0x12, 0x22, 0x32, 0xFF, 0x13, 0x23, 0x33, 0xFF,
    };
    for (const bool msb : {false, true}) {
        const auto image = msb ? msb_image() : lsb_image();
        std::vector<std::uint8_t> out(16);
        copy_opaque_bgra(image.data(), 12, 2, 2, msb, out.data());
        EXPECT_EQ(out, expected) << msb;
    }
}

TEST(Pixels, RgbaRowsWithoutPadding) {
    const std::vector<std::uint8_t> expected{
        0x30, 0x20, 0x10, 0xFF, 0x31, 0x21, 0x11, 0xFF,
        0x32, 0x22, 0x12, 0xFF, 0x33, 0x23, 0x13, 0xFF,
    };
    std::vector<std::uint8_t> out(16);
    to_rgba(lsb_image().data(), 12, 2, 2, false, out.data());
    EXPECT_EQ(out, expected);
    to_rgba(msb_image().data(), 12, 2, 2, true, out.data());
    EXPECT_EQ(out, expected);
}

TEST(Pixels, CursorBlendsPremultipliedAndClips) {
    // A 2x2 picture of mid grey; a 2x2 cursor: opaque white, transparent, half-transparent black, half white.
    std::vector<std::uint8_t> picture(16, 0x80);
    CursorImage cursor{2, 2, 0, 0, {0xFFFFFFFFu, 0x00000000u, 0x80000000u, 0x80808080u}};
    draw_cursor(picture.data(), 8, 2, 2, cursor, 1, 1);  // only the cursor's top-left lands, at (1, 1)
    EXPECT_EQ(picture[12], 0xFF);
    EXPECT_EQ(picture[0], 0x80);
    EXPECT_EQ(picture[4], 0x80);
    EXPECT_EQ(picture[8], 0x80);

    std::vector<std::uint8_t> grey(16, 0x80);
    draw_cursor(grey.data(), 8, 2, 2, cursor, 0, 0);
    EXPECT_EQ(grey[0], 0xFF);          // opaque white
    EXPECT_EQ(grey[4], 0x80);          // transparent: unchanged
    EXPECT_EQ(grey[8], 0x40);          // black at half: 0x80 x (1 - 0.5)
    EXPECT_EQ(grey[12], 0x80 + 0x40);  // white at half, premultiplied: 0x80 + 0x80 x 0.5
    EXPECT_EQ(grey[11], 0xFF);

    std::vector<std::uint8_t> untouched(16, 0x80);
    draw_cursor(untouched.data(), 8, 2, 2, cursor, -2, 5);  // wholly outside
    EXPECT_EQ(untouched, std::vector<std::uint8_t>(16, 0x80));
}

TEST(Pixels, FitKeepsTheShapeCentred) {
    EXPECT_EQ(fit_rect(100, 120, 200, 120), (Rect{50, 0, 100, 120}));
    EXPECT_EQ(fit_rect(400, 120, 200, 120), (Rect{0, 30, 200, 60}));
    EXPECT_EQ(fit_rect(200, 120, 200, 120), (Rect{0, 0, 200, 120}));
    EXPECT_EQ(fit_rect(10000, 1, 200, 120), (Rect{0, 59, 200, 1}));
}

// A stored 4:2:0 picture is brought up to date area by area (what changed since the picture its
// buffer held), the cursor drawn into each area it reaches: the result must be, sample for
// sample, the whole BGRA picture with the cursor drawn on it, converted at once. Odd corners,
// areas the cursor straddles, overlapping areas, the cursor half off the picture.
TEST(Planar, AreasConvertedOneByOneWithTheCursorAreTheWholeConversion) {
    constexpr std::uint32_t W = 64, H = 48;
    std::vector<std::uint8_t> bgra(W * H * 4);
    for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
    CursorImage cursor{5, 7, 0, 0, {}};
    for (std::uint32_t i = 0; i < 35; ++i) cursor.argb.push_back(i % 3 == 0 ? 0xFF102030u : 0x80404040u);
    auto whole = [&](std::int64_t cx, std::int64_t cy) {
        std::vector<std::uint8_t> drawn = bgra;
        draw_cursor(drawn.data(), W * 4, W, H, cursor, cx, cy);
        std::vector<std::uint8_t> out(W * H * 3 / 2);
        libyuv::ARGBToI420(drawn.data(), W * 4, out.data(), W, out.data() + W * H, W / 2, out.data() + W * H * 5 / 4,
                           W / 2, W, H);
        return out;
    };
    const struct {
        std::int64_t cx, cy;
        std::vector<Rect> areas;
    } cases[] = {
        {10, 10, {{0, 0, W, H}}},
        {9, 11, {{3, 5, 20, 17}, {30, 31, 7, 9}}},              // the cursor inside one area, odd corners
        {21, 20, {{0, 0, 25, 24}, {24, 22, 30, 20}}},           // the cursor across two areas
        {40, 40, {{38, 38, 10, 10}, {36, 36, 6, 6}}},           // overlapping areas
        {61, -3, {{0, 0, W, 10}}},                              // half off the picture
        {5, 5, {{50, 40, 14, 8}}},                              // the cursor outside every area
    };
    for (const auto& c : cases) {
        // The buffer already holds the picture with the cursor at (c.cx, c.cy) everywhere but in
        // the areas, which hold something else.
        std::vector<std::uint8_t> planes = whole(c.cx, c.cy);
        std::vector<std::uint8_t> scratch;
        for (const Rect& r : c.areas) {
            const Rect even = even_area(r, W, H);
            for (std::int64_t y = even.y; y < even.y + even.height; ++y) {
                for (std::int64_t x = even.x; x < even.x + even.width; ++x) {
                    planes[y * W + x] = 0;
                    const std::size_t chroma = static_cast<std::size_t>(y / 2 * (W / 2) + x / 2);
                    planes[W * H + chroma] = planes[W * H * 5 / 4 + chroma] = 0;
                }
            }
            convert_area_to_i420(bgra.data(), W * 4, planes.data(), W, H, even, &cursor, c.cx, c.cy, scratch);
        }
        EXPECT_TRUE(planes == whole(c.cx, c.cy)) << "cursor at " << c.cx << "," << c.cy;
    }
    EXPECT_EQ(even_area(Rect{3, 5, 20, 17}, W, H), (Rect{2, 4, 22, 18}));
    EXPECT_EQ(even_area(Rect{61, 45, 9, 9}, W, H), (Rect{60, 44, 4, 4}));
}

}  // namespace
