/*
 * Converts 32-bit X ZPixmap pixels into opaque BGRA (in place, or packed into a new buffer) or
 * into RGBA, blends a premultiplied cursor on top, and computes the clip and fit rectangles used
 * for scaling. Each conversion walks the source rows by bytes_per_row and writes packed rows of 4
 * x width bytes. Every pixel is loaded as one little-endian word, byte-swapped first when the
 * server is MSB-first, and made opaque by setting its top byte.
 */
#include "recorder_capture/x11/pixels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace recorder_capture::x11 {

// The word tricks below (alpha in the top byte, red and blue swapped by shifts) depend on the
// host's byte order, so a big-endian build stops here instead of giving wrong colours.
static_assert(std::endian::native == std::endian::little, "pixel words assume a little-endian host");

// Pixels are handled as 32-bit words in memory order (little-endian host): B,G,R,X reads as
// 0xXXRRGGBB, X,R,G,B as 0xBBGGRRXX. Whole-word work lets the compiler vectorise the loops.

namespace {

// Going through memcpy avoids any alignment or aliasing requirement on the byte pointer.
std::uint32_t load(const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

void store(std::uint8_t* p, std::uint32_t w) { std::memcpy(p, &w, 4); }

// Example: 0x00112233 (R=0x11, G=0x22, B=0x33) becomes 0xFF332211, which is stored as the bytes
// 11,22,33,FF, that is R,G,B,A.
std::uint32_t rgba_word(std::uint32_t xrgb) {
    return 0xFF000000u | ((xrgb >> 16) & 0xFFu) | (xrgb & 0xFF00u) | ((xrgb & 0xFFu) << 16);
}

}  // namespace

void make_opaque_bgra(std::uint8_t* pixels, std::size_t bytes_per_row, std::uint32_t width, std::uint32_t height,
                      bool msb_first) {
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = pixels + y * bytes_per_row;
        if (!msb_first) {
            // Setting the top byte writes 255 into the X byte of B,G,R,X.
            for (std::size_t x = 0; x < width; ++x) store(row + 4 * x, load(row + 4 * x) | 0xFF000000u);
        } else {
            for (std::size_t x = 0; x < width; ++x) {
                // Bytes X,R,G,B read as 0xBBGGRRXX, and the swap turns that into 0xXXRRGGBB, the
                // same word the LSB-first branch sees.
                store(row + 4 * x, __builtin_bswap32(load(row + 4 * x)) | 0xFF000000u);
            }
        }
    }
}

void copy_opaque_bgra(const std::uint8_t* pixels, std::size_t bytes_per_row, std::uint32_t width,
                      std::uint32_t height, bool msb_first, std::uint8_t* out) {
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* in = pixels + y * bytes_per_row;
        // The output stride is 4 x width whatever bytes_per_row is, so any padding in the server's
        // rows is dropped; the size_t cast keeps y x width x 4 from overflowing 32 bits.
        std::uint8_t* o = out + static_cast<std::size_t>(y) * width * 4;
        if (!msb_first) {
            for (std::size_t x = 0; x < width; ++x) store(o + 4 * x, load(in + 4 * x) | 0xFF000000u);
        } else {
            for (std::size_t x = 0; x < width; ++x) store(o + 4 * x, __builtin_bswap32(load(in + 4 * x)) | 0xFF000000u);
        }
    }
}

void to_rgba(const std::uint8_t* pixels, std::size_t bytes_per_row, std::uint32_t width, std::uint32_t height,
             bool msb_first, std::uint8_t* out) {
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* in = pixels + y * bytes_per_row;
        std::uint8_t* o = out + static_cast<std::size_t>(y) * width * 4;
        // Bring each word to 0xXXRRGGBB, then swap red and blue: R,G,B,255 in memory.
        if (!msb_first) {
            for (std::size_t x = 0; x < width; ++x) store(o + 4 * x, rgba_word(load(in + 4 * x)));
        } else {
            for (std::size_t x = 0; x < width; ++x) store(o + 4 * x, rgba_word(__builtin_bswap32(load(in + 4 * x))));
        }
    }
}

void draw_cursor(std::uint8_t* bgra, std::size_t bytes_per_row, std::uint32_t width, std::uint32_t height,
                 const CursorImage& cursor, std::int64_t x, std::int64_t y) {
    // A cursor with fewer words than width x height is not drawn at all, so the row reads below
    // never run past argb.
    if (cursor.argb.size() < static_cast<std::size_t>(cursor.width) * cursor.height) return;
    // Example: a 32-wide cursor at x=-5 on a 100-wide picture gives x0=0 and x1=27, so cursor
    // columns 5..31 are drawn; a cursor wholly outside leaves x1<=x0 and the loops never run.
    const std::int64_t x0 = std::max<std::int64_t>(x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(x + cursor.width, width);
    const std::int64_t y1 = std::min<std::int64_t>(y + cursor.height, height);
    for (std::int64_t py = y0; py < y1; ++py) {
        std::uint8_t* row = bgra + py * static_cast<std::int64_t>(bytes_per_row);
        const std::uint32_t* src = cursor.argb.data() + (py - y) * cursor.width;
        for (std::int64_t px = x0; px < x1; ++px) {
            const std::uint32_t c = src[px - x];
            const std::uint32_t a = c >> 24;
            if (a == 0) continue;
            std::uint8_t* p = row + 4 * px;
            // The colours are premultiplied and are added as they are; the +127 rounds to nearest,
            // e.g. a=128 over 200 gives (25400+127)/255=100.
            const std::uint32_t cb = c & 0xFF, cg = (c >> 8) & 0xFF, cr = (c >> 16) & 0xFF;
            // Premultiplied: dst = src + dst x (1 - alpha).
            p[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(cb + (p[0] * (255 - a) + 127) / 255, 255));
            p[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(cg + (p[1] * (255 - a) + 127) / 255, 255));
            p[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(cr + (p[2] * (255 - a) + 127) / 255, 255));
            // The result stays opaque whatever the cursor's alpha.
            p[3] = 0xFF;
        }
    }
}

std::optional<Rect> clip(const Rect& r, const Rect& bounds) {
    const std::int64_t x0 = std::max(r.x, bounds.x), y0 = std::max(r.y, bounds.y);
    const std::int64_t x1 = std::min(r.x + r.width, bounds.x + bounds.width);
    const std::int64_t y1 = std::min(r.y + r.height, bounds.y + bounds.height);
    // Rectangles that only touch give none rather than an empty Rect.
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

Rect fit_rect(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t out_width,
              std::uint32_t out_height) {
    // The smaller ratio makes both sides fit, and the max with 1 avoids dividing by zero. Example:
    // 1920x1080 into 1280x1024 gives s=0.667 and a 1280x720 rectangle at (0,152).
    const double s = std::min(static_cast<double>(out_width) / std::max<std::uint32_t>(source_width, 1),
                              static_cast<double>(out_height) / std::max<std::uint32_t>(source_height, 1));
    const auto w = std::clamp<std::int64_t>(std::llround(source_width * s), 1, out_width);
    const auto h = std::clamp<std::int64_t>(std::llround(source_height * s), 1, out_height);
    return Rect{(static_cast<std::int64_t>(out_width) - w) / 2, (static_cast<std::int64_t>(out_height) - h) / 2, w, h};
}

}  // namespace recorder_capture::x11
