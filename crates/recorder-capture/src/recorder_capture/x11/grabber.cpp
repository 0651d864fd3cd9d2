/*
 * Reads single frames from an X display as RGBA pictures, either a monitor's rectangle of the root
 * window or one top-level window. open checks the source against the same listings the enumerator
 * uses. For a window, it redirects the window offscreen through XComposite when the server allows,
 * then waits briefly for its first redraw through XDamage. Each grab then reads the area with
 * GetImage, from the root, the window's named pixmap or the window itself, and converts the 32-bit
 * pixels to RGBA.
 */
#include "recorder_capture/x11/grabber.hpp"

#include <poll.h>
#include <xcb/composite.h>
#include <xcb/damage.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "recorder_capture/x11/enumeration.hpp"
#include "recorder_capture/x11/stream.hpp"

namespace recorder_capture::x11 {

namespace {

using recorder_core::Err;
using recorder_core::Result;
using recorder_core::VideoSource;

// Wraps the text as a screenshot error prefixed with the step that failed, for example "X11, image
// : taille nulle".
CaptureError grab_error(std::string_view what, std::string_view text) {
    return CaptureError::screenshot(fmt::format("X11, {} : {}", what, text));
}

// Flushes so the request reaches the server without waiting for a later call.
void unredirect(xcb_connection_t* c, std::uint32_t window) {
    xcb_composite_unredirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(c);
}

bool composite_usable(const Connection& c) {
    const auto* ext = xcb_get_extension_data(c.get(), &xcb_composite_id);
    if (ext == nullptr || !ext->present) return false;
    auto version = wait_reply(c.get(), xcb_composite_query_version_reply, xcb_composite_query_version(c.get(), 0, 4));
    // Asks for version 0.4 and accepts any answer of 0.2 or later.
    return version.ok() && (version.value()->major_version > 0 || version.value()->minor_version >= 2);
}

}  // namespace

Result<std::unique_ptr<X11Grabber>, CaptureError> X11Grabber::open(const VideoSource& source) {
    auto opened = Connection::open();
    if (!opened.ok()) return Err(grab_error("connexion à l'affichage", opened.error()));
    std::unique_ptr<X11Grabber> grabber(new X11Grabber(std::move(opened).value()));
    const Connection& c = grabber->c_;

    if (source.is_monitor()) {
        auto monitors = list_monitors(c);
        if (!monitors.ok()) return Err(grab_error("liste des écrans", monitors.error()));
        const auto& list = monitors.value();
        // Monitor ids are RandR monitor name atoms, matched against the source id.
        const auto found = std::find_if(list.begin(), list.end(), [&](const Monitor& m) { return m.id == source.id; });
        if (found == list.end()) return Err(CaptureError::source_not_found(source));
        // The rectangle is fixed here at open, so grab does not see a later change of the monitor
        // layout.
        grabber->area_ = Rect{found->x, found->y, found->width, found->height};
        return grabber;
    }

    auto windows = list_windows(c);
    if (!windows.ok()) return Err(grab_error("liste des fenêtres", windows.error()));
    // The window must be one the enumerator would list; otherwise it is reported as not found.
    if (std::find(windows.value().begin(), windows.value().end(), source.id) == windows.value().end()) {
        return Err(CaptureError::source_not_found(source));
    }
    grabber->window_source_ = true;
    grabber->window_ = source.id;
    // Without XComposite only the window's visible part can be read.
    if (composite_usable(c) &&
        !check(c.get(), xcb_composite_redirect_window_checked(c.get(), source.id, XCB_COMPOSITE_REDIRECT_AUTOMATIC))) {
        grabber->redirect_ = ServerId(c.get(), source.id, unredirect);
        grabber->wait_first_redraw();
    }
    return grabber;
}

// After the redirect the window's image is whole only once the application redrew it.
void X11Grabber::wait_first_redraw() {
    // Any failure while setting up damage tracking returns without waiting.
    const auto* ext = xcb_get_extension_data(c_.get(), &xcb_damage_id);
    if (ext == nullptr || !ext->present) return;
    auto version = wait_reply(c_.get(), xcb_damage_query_version_reply, xcb_damage_query_version(c_.get(), 1, 1));
    if (!version.ok()) return;
    const xcb_damage_damage_t damage = xcb_generate_id(c_.get());
    if (check(c_.get(), xcb_damage_create_checked(c_.get(), damage, window_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) return;
    // Damage event codes are counted from the extension's first event code.
    const std::uint8_t notify = ext->first_event + XCB_DAMAGE_NOTIFY;
    const auto deadline = std::chrono::steady_clock::now() + FIRST_REDRAW_WAIT;
    bool redrawn = false;
    while (!redrawn && !c_.broken()) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c_.get())) {
            // The low seven bits hold the event code, and the top bit marks events sent by
            // clients. Events of any other kind are freed and dropped.
            if ((raw->response_type & 0x7F) == notify) redrawn = true;
            std::free(raw);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Stops on a redraw or once the deadline has passed. Otherwise it sleeps on the
        // connection's socket for at most the time left, and the loop also ends if the connection
        // breaks.
        if (redrawn || left.count() <= 0) break;
        pollfd fd{xcb_get_file_descriptor(c_.get()), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
    }
    // The damage object is destroyed whether or not a redraw came.
    xcb_damage_destroy(c_.get(), damage);
    xcb_flush(c_.get());
}

Result<stream::Picture, CaptureError> X11Grabber::grab() {
    xcb_connection_t* xc = c_.get();
    xcb_drawable_t drawable = c_.root();
    std::int64_t x = area_.x, y = area_.y, width = area_.width, height = area_.height;
    ServerId pixmap;
    if (window_source_) {
        // The window's size is read on every grab, so a resize is followed.
        auto geometry = wait_reply(xc, xcb_get_geometry_reply, xcb_get_geometry(xc, window_));
        if (!geometry.ok()) return Err(grab_error("taille de la fenêtre", geometry.error()));
        width = geometry.value()->width;
        height = geometry.value()->height;
        if (redirect_) {
            // Named anew each time: a resized or remapped window gets a new image.
            const xcb_pixmap_t id = xcb_generate_id(xc);
            if (auto e = check(xc, xcb_composite_name_window_pixmap_checked(xc, window_, id))) {
                return Err(grab_error("image de la fenêtre", *e));
            }
            pixmap = ServerId(xc, id, [](xcb_connection_t* c, std::uint32_t p) { xcb_free_pixmap(c, p); });
            drawable = id;
            // The named pixmap includes the border, so the read starts past it: a border of 2 with
            // a size of 800×600 reads from (2,2) to (801,601).
            x = y = geometry.value()->border_width;
        } else {
            drawable = window_;
            x = y = 0;
        }
    }
    // A zero width or height fails here, before any GetImage is sent.
    if (width <= 0 || height <= 0) return Err(grab_error("image", "taille nulle"));

    auto image = wait_reply(xc, xcb_get_image_reply,
                            xcb_get_image(xc, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x),
                                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                                          static_cast<std::uint16_t>(height), ~0u));
    if (!image.ok()) return Err(grab_error("image", image.error()));
    const auto& reply = image.value();
    const std::uint8_t bpp = c_.bits_per_pixel(reply->depth);
    const auto* data = xcb_get_image_data(reply.get());
    const std::size_t length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
    const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
    // The row stride comes from the reply's length. For example, a length of 8294400 at height
    // 1080 gives 7680 bytes, exactly 1920 × 4.
    const std::size_t row = length / h;
    // Only 32 bits per pixel with rows of at least 4 bytes per pixel are converted. Any other
    // format is an error that names the depth and bits per pixel.
    if (bpp != 32 || row < static_cast<std::size_t>(w) * 4) {
        return Err(grab_error("image", fmt::format("format de pixels non géré (profondeur {}, {} bits par pixel)",
                                                   reply->depth, bpp)));
    }
    auto rgba = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4);
    // Gets the server's row stride and byte order, and writes into a buffer sized for rows of
    // exactly width × 4 bytes.
    to_rgba(data, row, w, h, c_.msb_first(), rgba->data());
    // The stride is width × 4, matching the packed buffer.
    return stream::Picture{std::move(rgba), static_cast<std::uint64_t>(w) * 4, w, h, recorder_core::PixelFormat::Rgba};
}

}  // namespace recorder_capture::x11
