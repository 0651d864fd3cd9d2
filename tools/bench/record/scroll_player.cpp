// scroll_player WxH+X+Y STEP [FPS [PERIOD]]
//
// A picture that moves by itself on the X display, for the record bench: a mandelbrot tile
// drawn once into a server pixmap, shown in an undecorated window of WxH at (X, Y) and scrolled
// STEP pixels to the left FPS times a second (STEP 0: a still picture, drawn again only when
// exposed). The view comes back to where it began every PERIOD seconds (default: when it has
// scrolled twice the window's width): with PERIOD the length of a bench's take, every take films
// the whole tile once, whenever it starts, so that takes made one after the other encode the
// same pictures (parts of the mandelbrot differ much in what they cost to encode). Each step is a copy on the server, so that the player costs next to nothing beside
// what records it, and every frame differs from the one before. Prints "ready" once its window
// shows the picture, then "drawn N" every second: the pictures shown so far (each waited for on
// the server), so that a bench can tell how many distinct pictures the screen had to offer.

#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    unsigned w = 0, h = 0;
    int x = 0, y = 0;
    if (argc < 3 || std::sscanf(argv[1], "%ux%u+%d+%d", &w, &h, &x, &y) != 4 || w == 0 || h == 0) {
        std::fprintf(stderr, "usage : scroll_player WxH+X+Y STEP [FPS [PERIOD]]\n");
        return 2;
    }
    const unsigned step = static_cast<unsigned>(std::atoi(argv[2]));
    const int fps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 30;
    const int period = argc > 4 ? std::max(0, std::atoi(argv[4])) : 0;

    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "scroll_player : pas d'affichage\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;

    // The tile: as wide as the view scrolls in a period (at least the window's width), or twice
    // the window's width; the view wraps around it. X coordinates stop at 32767.
    const unsigned scrolled = static_cast<unsigned>(period) * static_cast<unsigned>(fps) * step;
    const unsigned tw = std::min(32767u, period > 0 && step > 0 ? std::max(w, scrolled) : 2 * w);
    const xcb_pixmap_t tile = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, tile, screen->root, static_cast<std::uint16_t>(tw),
                      static_cast<std::uint16_t>(h));
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, tile, 0, nullptr);
    std::vector<std::uint32_t> rows(static_cast<std::size_t>(tw) * 16);
    for (unsigned band = 0; band < h; band += 16) {
        const unsigned n = std::min(16u, h - band);
        for (unsigned r = 0; r < n; ++r) {
            for (unsigned col = 0; col < tw; ++col) {
                const double cr = -2.2 + 3.0 * col / tw, ci = -1.2 + 2.4 * (band + r) / h;
                double zr = 0, zi = 0;
                int k = 0;
                for (; k < 48 && zr * zr + zi * zi < 4; ++k) {
                    const double t = zr * zr - zi * zi + cr;
                    zi = 2 * zr * zi + ci;
                    zr = t;
                }
                const auto v = static_cast<std::uint32_t>(k * 5);
                rows[r * tw + col] = ((v * 3) & 0xFF) << 16 | ((v * 7 + col / 3) & 0xFF) << 8 | ((v + (band + r) / 4) & 0xFF);
            }
        }
        // In slices of 16 rows: a request stays far below the server's size limit.
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, tile, gc, static_cast<std::uint16_t>(tw),
                      static_cast<std::uint16_t>(n), 0, static_cast<std::int16_t>(band), 0, screen->root_depth,
                      n * tw * 4, reinterpret_cast<const std::uint8_t*>(rows.data()));
    }

    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                      values);
    xcb_map_window(c, window);
    xcb_flush(c);
    bool told = false;

    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    auto next = std::chrono::steady_clock::now();
    unsigned offset = 0;
    std::uint64_t drawn = 0;
    auto next_count = next + std::chrono::seconds(1);
    for (;;) {
        // The view: columns [offset, offset + w) of the tile, wrapping.
        const unsigned first = std::min(w, tw - offset);
        xcb_copy_area(c, tile, window, gc, static_cast<std::int16_t>(offset), 0, 0, 0,
                      static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(h));
        if (first < w) {
            xcb_copy_area(c, tile, window, gc, 0, 0, static_cast<std::int16_t>(first), 0,
                          static_cast<std::uint16_t>(w - first), static_cast<std::uint16_t>(h));
        }
        // Waits for the server: the frame is on screen before the next one is drawn.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c)) return 0;
        ++drawn;
        if (const auto now = std::chrono::steady_clock::now(); now >= next_count) {
            std::printf("drawn %llu\n", static_cast<unsigned long long>(drawn));
            std::fflush(stdout);
            next_count = now + std::chrono::seconds(1);
        }
        if (!told) {
            // On screen: whoever waits for the picture may go on.
            std::puts("ready");
            std::fflush(stdout);
            told = true;
        }
        if (step == 0) {
            // A still picture is drawn again only when the server lost it.
            for (;;) {
                xcb_generic_event_t* e = xcb_wait_for_event(c);
                if (!e) return 0;
                const bool exposed = (e->response_type & 0x7F) == XCB_EXPOSE;
                free(e);
                if (exposed) break;
            }
            continue;
        }
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) free(e);
        offset = (offset + step) % tw;
        next += interval;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
}
