#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "recorder_capture/x11/scale.hpp"

namespace {

using recorder_capture::x11::fill_bars;
using recorder_capture::x11::Rect;
using recorder_capture::x11::scale_part;
using recorder_capture::x11::scaled_rect;
using recorder_capture::x11::ScaleGeometry;

struct Sizes {
    const char* name;
    std::uint32_t sw, sh, ow, oh;
};

// Displays above the output size, odd sizes, and a recorded window grown or shrunk after its
// first picture fixed the output size.
const Sizes CASES[] = {
    {"4K", 3840, 2160, 1920, 1080},           {"1440p", 2560, 1440, 1920, 1080},
    {"odd 4K", 3841, 2161, 1920, 1080},       {"odd near identity", 1001, 777, 1000, 776},
    {"ultrawide", 5120, 1440, 1920, 540},     {"window grown", 1600, 900, 1000, 700},
    {"window shrunk", 500, 500, 1000, 700},   {"tiny", 3, 5, 2, 2},
};

struct Picture {
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> px;
    std::size_t row() const { return std::size_t{w} * 4; }
    std::uint8_t* at(std::int64_t x, std::int64_t y) { return px.data() + y * row() + x * 4; }
};

Picture make(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0x55) {
    return Picture{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, fill)};
}

// Smooth ramps: any sound filter gives, at each output pixel, the ramp's value at its centre.
double blue(double x, double w) { return 20 + 200 * x / w; }
double green(double y, double h) { return 30 + 190 * y / h; }

Picture ramps(std::uint32_t w, std::uint32_t h) {
    Picture p = make(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* q = p.at(x, y);
            q[0] = static_cast<std::uint8_t>(std::lround(blue(x + 0.5, w)));
            q[1] = static_cast<std::uint8_t>(std::lround(green(y + 0.5, h)));
            q[2] = 128;
            q[3] = 0xFF;
        }
    }
    return p;
}

Picture scaled_whole(const ScaleGeometry& g, const Picture& source) {
    Picture out = make(g.out_width, g.out_height, 0xAA);
    fill_bars(g, out.px.data(), out.row());
    scale_part(g, source.px.data(), source.row(), out.px.data(), out.row(), g.fit);
    return out;
}

TEST(StreamScale, FitsTheSourceWithItsShapeAndMatchesTheRamps) {
    for (const Sizes& c : CASES) {
        SCOPED_TRACE(c.name);
        const ScaleGeometry g = ScaleGeometry::fitted(c.sw, c.sh, c.ow, c.oh);
        // The shape is kept within a pixel, centred, inside the output.
        EXPECT_NEAR(static_cast<double>(g.fit.width) / g.fit.height, static_cast<double>(c.sw) / c.sh,
                    2.0 * c.sw / c.sh / std::min(g.fit.width, g.fit.height) + 1e-9);
        EXPECT_TRUE(g.fit.width == c.ow || g.fit.height == c.oh);
        EXPECT_LE(std::abs(2 * g.fit.x + g.fit.width - std::int64_t{c.ow}), 1);
        EXPECT_LE(std::abs(2 * g.fit.y + g.fit.height - std::int64_t{c.oh}), 1);

        Picture out = scaled_whole(g, ramps(c.sw, c.sh));
        int worst = 0;
        for (std::int64_t y = 0; y < c.oh; ++y) {
            for (std::int64_t x = 0; x < c.ow; ++x) {
                const std::uint8_t* q = out.at(x, y);
                const bool inside = x >= g.fit.x && x < g.fit.x + g.fit.width && y >= g.fit.y &&
                                    y < g.fit.y + g.fit.height;
                if (!inside) {
                    ASSERT_EQ((std::vector<int>{q[0], q[1], q[2], q[3]}), (std::vector<int>{0, 0, 0, 255}))
                        << "bar at " << x << "," << y;
                    continue;
                }
                // The ramps at the output pixel's centre, in source coordinates; the outermost
                // pixels are left out (filters clamp at the edge differently).
                const double sx = (x - g.fit.x + 0.5) * c.sw / g.fit.width;
                const double sy = (y - g.fit.y + 0.5) * c.sh / g.fit.height;
                if (sx < 2 || sy < 2 || sx > c.sw - 2 || sy > c.sh - 2) continue;
                worst = std::max({worst, std::abs(q[0] - static_cast<int>(std::lround(blue(sx, c.sw)))),
                                  std::abs(q[1] - static_cast<int>(std::lround(green(sy, c.sh)))),
                                  std::abs(q[2] - 128)});
            }
        }
        EXPECT_LE(worst, 3);
    }
}

// A picture brought up to date by scaling only the output around each changed rectangle
// equals the whole new picture scaled, so that the encoder's picture, which is converted only
// where rows changed, never keeps a stale pixel. Within one level: libyuv's vector loops and
// its plain loop for narrow parts round a box's average differently.
TEST(StreamScale, ScalingOnlyTheChangedPartsGivesTheWholePicture) {
    std::mt19937 random(42);
    for (const Sizes& c : CASES) {
        SCOPED_TRACE(c.name);
        const ScaleGeometry g = ScaleGeometry::fitted(c.sw, c.sh, c.ow, c.oh);
        const std::int64_t sw = c.sw, sh = c.sh;
        std::vector<Rect> changes{{0, 0, 1, 1},           {sw - 1, sh - 1, 1, 1}, {sw / 2, 0, 1, sh},
                                  {0, sh / 3, sw, 1},     {sw / 3, sh / 3, sw / 5 + 1, sh / 7 + 1}};
        for (int i = 0; i < 6; ++i) {
            const std::int64_t x = random() % sw, y = random() % sh;
            changes.push_back(Rect{x, y, 1 + static_cast<std::int64_t>(random() % (sw - x)),
                                   1 + static_cast<std::int64_t>(random() % std::min<std::int64_t>(sh - y, 64))});
        }
        const Picture before = ramps(c.sw, c.sh);
        Picture after = before;
        for (const Rect& r : changes) {
            for (std::int64_t y = r.y; y < r.y + r.height; ++y) {
                for (std::int64_t x = r.x; x < r.x + r.width; ++x) {
                    std::uint8_t* q = after.at(x, y);
                    q[0] = static_cast<std::uint8_t>(random());
                    q[1] = static_cast<std::uint8_t>(random());
                    q[2] = static_cast<std::uint8_t>(random());
                }
            }
        }

        Picture patched = scaled_whole(g, before);
        for (const Rect& r : changes) {
            if (const auto part = scaled_rect(g, r)) {
                scale_part(g, after.px.data(), after.row(), patched.px.data(), patched.row(), *part);
            }
        }
        const Picture whole = scaled_whole(g, after);
        int worst = 0;
        for (std::size_t i = 0; i < whole.px.size(); ++i) worst = std::max(worst, std::abs(whole.px[i] - patched.px[i]));
        EXPECT_LE(worst, 1);
    }
}

TEST(StreamScale, AChangeOutsideTheSourceTouchesNothing) {
    const ScaleGeometry g = ScaleGeometry::fitted(1600, 900, 1000, 700);
    EXPECT_FALSE(scaled_rect(g, Rect{1600, 0, 10, 10}));
    EXPECT_FALSE(scaled_rect(g, Rect{-20, -20, 10, 10}));
    const auto part = scaled_rect(g, Rect{0, 0, 1600, 900});
    ASSERT_TRUE(part);
    EXPECT_EQ(*part, g.fit);
}

}  // namespace
