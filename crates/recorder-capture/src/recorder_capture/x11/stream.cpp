#include "recorder_capture/x11/stream.hpp"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "recorder_capture/pacing.hpp"
#include "recorder_capture/x11/change_history.hpp"
#include "recorder_capture/x11/connection.hpp"
#include "recorder_capture/x11/enumeration.hpp"
#include "recorder_capture/x11/pixels.hpp"
#include "recorder_capture/x11/resources.hpp"
#include "recorder_capture/x11/planar.hpp"
#include "recorder_capture/x11/scale.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/thread_name.hpp"

namespace recorder_capture::x11 {

using Instant = std::chrono::steady_clock::time_point;

struct X11Stream::Control {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool cut = false;
    int connection_fd = -1;  // the thread's X connection while it is open

    // Ends any wait of the thread on an X server that does not answer: the socket's reading
    // side is shut down (no SIGPIPE from a write), so the wait and every later request fail at once.
    void cut_connection() {
        request_stop();
        std::lock_guard lock(mutex);
        cut = true;
        if (connection_fd >= 0) ::shutdown(connection_fd, SHUT_RD);
    }
    // Called by the thread once the connection is open (its socket) and before it closes (-1).
    void set_connection(int fd) {
        std::lock_guard lock(mutex);
        connection_fd = fd;
        if (cut && fd >= 0) ::shutdown(fd, SHUT_RD);
    }

    void request_stop() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
    }
    bool stopped() {
        std::lock_guard lock(mutex);
        return stop;
    }
    // Sleeps until the deadline; true when a stop was asked meanwhile.
    bool sleep_until(Instant deadline) {
        std::unique_lock lock(mutex);
        return wake.wait_until(lock, deadline, [this] { return stop; });
    }
};

namespace {

namespace log = recorder_core::log;
using recorder_core::Err;
using recorder_core::Result;
using recorder_core::VideoSource;
using stream::PictureSize;

constexpr const char* TARGET = "recorder_capture::sck";

constexpr std::string_view STEP_CONNECT = "connexion à l'affichage";
constexpr std::string_view STEP_EXTENSIONS = "extensions";
constexpr std::string_view STEP_CONTENT = "liste des contenus partageables";
constexpr std::string_view STEP_START = "démarrage du flux";
constexpr std::string_view STEP_STOP = "arrêt du flux";
constexpr const char* TIMED_OUT = "délai dépassé";
// More damaged rectangles than this are grabbed as one whole picture.
constexpr std::size_t MAX_RECT_GRABS = 16;
// A watch for damage between two grabs looks at the stop flag at least this often.
constexpr std::chrono::milliseconds WATCH_SLICE{10};

CaptureError step_error(std::string_view step, std::string_view text) {
    return CaptureError::stream(fmt::format("X11, {} : {}", step, text));
}

// First report: the source was found (no size); second: the stream runs at this size.
using Report = Result<std::optional<PictureSize>, CaptureError>;

void free_pixmap(xcb_connection_t* c, std::uint32_t id) { xcb_free_pixmap(c, id); }
void destroy_damage(xcb_connection_t* c, std::uint32_t id) { xcb_damage_destroy(c, id); }
void destroy_region(xcb_connection_t* c, std::uint32_t id) { xcb_xfixes_destroy_region(c, id); }
void unredirect(xcb_connection_t* c, std::uint32_t window) {
    xcb_composite_unredirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(c);
}

class StreamWorker {
public:
    StreamWorker(VideoSource source, std::uint32_t fps, std::uint32_t max_width, std::uint32_t max_height,
                 std::shared_ptr<stream::FrameSlot> slot, std::shared_ptr<X11Stream::Control> control,
                 recorder_core::channel::Sender<Report> reports)
        : source_(source),
          fps_(fps),
          max_width_(max_width),
          max_height_(max_height),
          slot_(std::move(slot)),
          control_(std::move(control)),
          reports_(std::move(reports)) {}

    // The owner can no longer cut a socket that is about to be closed (and its number reused).
    ~StreamWorker() { control_->set_connection(-1); }

    StreamWorker(const StreamWorker&) = delete;
    StreamWorker& operator=(const StreamWorker&) = delete;

    void run() {
        auto opened = Connection::open();
        if (!opened.ok()) {
            report(Err(step_error(STEP_CONNECT, opened.error())));
            return;
        }
        c_.emplace(std::move(opened).value());
        control_->set_connection(xcb_get_file_descriptor(xc()));
        if (auto missing = query_extensions()) {
            report(Err(step_error(STEP_EXTENSIONS, *missing)));
            return;
        }
        if (auto failed = find_source()) {
            report(Err(std::move(*failed)));
            return;
        }
        if (!report(std::optional<PictureSize>{})) return;
        if (auto failed = prepare()) {
            report(Err(step_error(STEP_START, *failed)));
            return;
        }
        if (!report(std::optional<PictureSize>{out_})) return;
        reports_ = {};
        loop();
    }

private:
    bool report(Report r) {
        return reports_.send(std::move(r)) == recorder_core::channel::SendStatus::Ok && !control_->stopped();
    }

    xcb_connection_t* xc() const { return c_->get(); }
    bool is_window() const { return source_.is_window(); }

    std::optional<std::string> query_extensions() {
        struct Needed {
            xcb_extension_t* id;
            const char* name;
        };
        std::vector<Needed> needed{{&xcb_shm_id, "MIT-SHM"}, {&xcb_damage_id, "DAMAGE"}, {&xcb_xfixes_id, "XFIXES"}};
        if (is_window()) needed.push_back({&xcb_composite_id, "Composite"});
        for (const auto& n : needed) xcb_prefetch_extension_data(xc(), n.id);
        for (const auto& n : needed) {
            const auto* data = xcb_get_extension_data(xc(), n.id);
            if (data == nullptr || !data->present) return fmt::format("{} absente", n.name);
        }
        damage_event_ = xcb_get_extension_data(xc(), &xcb_damage_id)->first_event;
        xfixes_event_ = xcb_get_extension_data(xc(), &xcb_xfixes_id)->first_event;
        // Each extension answers only once told which version the client speaks.
        auto shm = wait_reply(xc(), xcb_shm_query_version_reply, xcb_shm_query_version(xc()));
        auto damage = wait_reply(xc(), xcb_damage_query_version_reply, xcb_damage_query_version(xc(), 1, 1));
        auto fixes = wait_reply(xc(), xcb_xfixes_query_version_reply, xcb_xfixes_query_version(xc(), 4, 0));
        if (!shm.ok()) return fmt::format("MIT-SHM : {}", shm.error());
        if (!damage.ok()) return fmt::format("DAMAGE : {}", damage.error());
        if (!fixes.ok()) return fmt::format("XFIXES : {}", fixes.error());
        if (fixes.value()->major_version < 2) return std::string("XFIXES 2 requise");
        if (is_window()) {
            auto comp = wait_reply(xc(), xcb_composite_query_version_reply, xcb_composite_query_version(xc(), 0, 4));
            if (!comp.ok()) return fmt::format("Composite : {}", comp.error());
            if (comp.value()->major_version == 0 && comp.value()->minor_version < 2) {
                return std::string("Composite 0.2 requise");
            }
        }
        return std::nullopt;
    }

    std::optional<CaptureError> find_source() {
        if (source_.is_monitor()) {
            auto monitors = list_monitors(*c_);
            if (!monitors.ok()) return step_error(STEP_CONTENT, monitors.error());
            for (const auto& m : monitors.value()) {
                if (m.id == source_.id) {
                    area_ = Rect{m.x, m.y, m.width, m.height};
                    return std::nullopt;
                }
            }
            return CaptureError::source_not_found(source_);
        }
        auto windows = list_windows(*c_);
        if (!windows.ok()) return step_error(STEP_CONTENT, windows.error());
        if (std::find(windows.value().begin(), windows.value().end(), source_.id) == windows.value().end()) {
            return CaptureError::source_not_found(source_);
        }
        window_ = source_.id;
        return std::nullopt;
    }

    std::optional<std::string> prepare() {
        std::uint8_t depth = c_->screen().root_depth;
        if (is_window()) {
            // Our own interest in its size, mapping and end; the application's masks are its own.
            const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            if (auto e = check(xc(), xcb_change_window_attributes_checked(xc(), window_, XCB_CW_EVENT_MASK, &mask))) {
                return e;
            }
            auto attributes = wait_reply(xc(), xcb_get_window_attributes_reply, xcb_get_window_attributes(xc(), window_));
            if (!attributes.ok()) return attributes.error();
            if (attributes.value()->map_state != XCB_MAP_STATE_VIEWABLE) return std::string("fenêtre non affichée");
            auto geometry = wait_reply(xc(), xcb_get_geometry_reply, xcb_get_geometry(xc(), window_));
            if (!geometry.ok()) return geometry.error();
            depth = geometry.value()->depth;
            border_ = geometry.value()->border_width;
            area_ = Rect{0, 0, geometry.value()->width, geometry.value()->height};
            if (auto e = check(xc(), xcb_composite_redirect_window_checked(xc(), window_,
                                                                           XCB_COMPOSITE_REDIRECT_AUTOMATIC))) {
                return fmt::format("redirection : {}", *e);
            }
            redirect_ = ServerId(xc(), window_, unredirect);
            mapped_ = true;
            if (auto e = name_pixmap()) return fmt::format("image de la fenêtre : {}", *e);
        }
        if (c_->bits_per_pixel(depth) != 32) {
            return fmt::format("format de pixels non géré (profondeur {}, {} bits par pixel)", depth,
                               c_->bits_per_pixel(depth));
        }
        msb_first_ = c_->msb_first();

        const xcb_damage_damage_t damage = xcb_generate_id(xc());
        const xcb_drawable_t watched = is_window() ? window_ : c_->root();
        if (auto e = check(xc(), xcb_damage_create_checked(xc(), damage, watched,
                                                           XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
            return fmt::format("DAMAGE : {}", *e);
        }
        damage_ = ServerId(xc(), damage, destroy_damage);
        if (!is_window()) {
            const xcb_xfixes_region_t region = xcb_generate_id(xc());
            if (auto e = check(xc(), xcb_xfixes_create_region_checked(xc(), region, 0, nullptr))) {
                return fmt::format("XFIXES : {}", *e);
            }
            region_ = ServerId(xc(), region, destroy_region);
        }
        xcb_xfixes_select_cursor_input(xc(), c_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        fetch_cursor();

        source_size_ = PictureSize{static_cast<std::uint32_t>(area_.width), static_cast<std::uint32_t>(area_.height)};
        out_ = stream::output_size(source_size_, max_width_, max_height_);
        if (auto e = fit_buffers()) return e;
        return std::nullopt;
    }

    // Names the window's current image; needed again after a resize or a new mapping.
    std::optional<std::string> name_pixmap() {
        pixmap_.reset();
        const xcb_pixmap_t pixmap = xcb_generate_id(xc());
        if (auto e = check(xc(), xcb_composite_name_window_pixmap_checked(xc(), window_, pixmap))) return e;
        pixmap_ = ServerId(xc(), pixmap, free_pixmap);
        need_pixmap_ = false;
        return std::nullopt;
    }

    std::size_t frame_bytes() const { return static_cast<std::size_t>(source_size_.width) * source_size_.height * 4; }
    std::size_t row_bytes() const { return static_cast<std::size_t>(source_size_.width) * 4; }
    std::uint8_t* mirror() const { return shm_.data() + mirror_half_ * frame_bytes(); }
    std::uint8_t* scratch() const { return shm_.data() + (1 - mirror_half_) * frame_bytes(); }
    std::uint32_t scratch_offset() const { return static_cast<std::uint32_t>((1 - mirror_half_) * frame_bytes()); }

    // The shared segment for the source's size, two pictures: the mirror of the screen as last
    // grabbed, and the scratch a new grab lands in (the whole source, or the damaged rectangles
    // one after the other), so that a repaint of the same pixels is told from a real change.
    // When the source differs from the output, how it is scaled.
    std::optional<std::string> fit_buffers() {
        const std::size_t bytes = 2 * frame_bytes();
        mirror_valid_ = false;
        history_.restart(picture_bounds(), [this](const Rect& r) { return in_picture(r); });
        if (shm_.size() < bytes) {
            shm_.reset();
            auto created = ShmSegment::create(xc(), bytes);
            if (!created.ok()) return created.error();
            shm_ = std::move(created).value();
        }
        scale_.reset();
        if (source_size_ == out_) return std::nullopt;
        scale_ = ScaleGeometry::fitted(source_size_.width, source_size_.height, out_.width, out_.height);
        return std::nullopt;
    }

    void fetch_cursor() {
        auto reply = wait_reply(xc(), xcb_xfixes_get_cursor_image_reply, xcb_xfixes_get_cursor_image(xc()));
        if (!reply.ok()) {
            cursor_.reset();
            return;
        }
        const auto& r = reply.value();
        CursorImage image;
        image.width = r->width;
        image.height = r->height;
        image.xhot = r->xhot;
        image.yhot = r->yhot;
        const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(r.get());
        const int count = xcb_xfixes_get_cursor_image_cursor_image_length(r.get());
        if (pixels != nullptr && count > 0) image.argb.assign(pixels, pixels + count);
        cursor_ = std::move(image);
    }

    // The cursor's rectangle in source coordinates, when the pointer is on this screen.
    std::optional<Rect> cursor_rect() {
        if (!cursor_) return std::nullopt;
        const xcb_window_t relative_to = is_window() ? window_ : c_->root();
        auto pointer = wait_reply(xc(), xcb_query_pointer_reply, xcb_query_pointer(xc(), relative_to));
        if (!pointer.ok() || !pointer.value()->same_screen) return std::nullopt;
        std::int64_t x = pointer.value()->win_x, y = pointer.value()->win_y;
        if (!is_window()) {
            x = pointer.value()->root_x - area_.x;
            y = pointer.value()->root_y - area_.y;
        }
        return Rect{x - cursor_->xhot, y - cursor_->yhot, cursor_->width, cursor_->height};
    }

    // Reads the queued events; a text when the stream cannot go on.
    std::optional<std::string> drain_events() {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(xc())) {
            Reply<xcb_generic_event_t> event(raw);
            const std::uint8_t type = event->response_type & 0x7F;
            if (type == 0) continue;  // an error of a request sent without waiting; its effect shows elsewhere
            if (type == damage_event_ + XCB_DAMAGE_NOTIFY) {
                damaged_ = true;
            } else if (type == xfixes_event_ + XCB_XFIXES_CURSOR_NOTIFY) {
                cursor_shape_changed_ = true;
            } else if (is_window()) {
                switch (type) {
                    case XCB_CONFIGURE_NOTIFY: {
                        const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(raw);
                        if (e->window != window_) break;
                        if (e->width != area_.width || e->height != area_.height || e->border_width != border_) {
                            area_.width = e->width;
                            area_.height = e->height;
                            border_ = e->border_width;
                            resized_ = true;
                        }
                        break;
                    }
                    case XCB_MAP_NOTIFY:
                        if (reinterpret_cast<const xcb_map_notify_event_t*>(raw)->window == window_) {
                            mapped_ = true;
                            need_pixmap_ = true;
                            damaged_ = true;
                        }
                        break;
                    case XCB_UNMAP_NOTIFY:
                        if (reinterpret_cast<const xcb_unmap_notify_event_t*>(raw)->window == window_) mapped_ = false;
                        break;
                    case XCB_REPARENT_NOTIFY:
                        if (reinterpret_cast<const xcb_reparent_notify_event_t*>(raw)->window == window_) {
                            need_pixmap_ = true;
                            damaged_ = true;
                        }
                        break;
                    case XCB_DESTROY_NOTIFY:
                        if (reinterpret_cast<const xcb_destroy_notify_event_t*>(raw)->window == window_) {
                            return std::string("fenêtre fermée");
                        }
                        break;
                    default: break;
                }
            }
        }
        if (c_->broken()) return std::string(CONNECTION_LOST);
        return std::nullopt;
    }

    // Clears the accumulated damage; true when some of it touches what we capture. The damaged
    // rectangles (in source coordinates, clipped) are left in `damage_rects_`.
    bool take_damage() {
        damage_rects_.clear();
        if (!damaged_) return false;
        damaged_ = false;
        const Rect whole{0, 0, source_size_.width, source_size_.height};
        if (is_window()) {
            xcb_damage_subtract(xc(), damage_.get(), XCB_NONE, XCB_NONE);
            damage_rects_.push_back(whole);
            return true;
        }
        xcb_damage_subtract(xc(), damage_.get(), XCB_NONE, region_.get());
        auto rects = wait_reply(xc(), xcb_xfixes_fetch_region_reply, xcb_xfixes_fetch_region(xc(), region_.get()));
        if (!rects.ok()) {
            damage_rects_.push_back(whole);
            return true;
        }
        const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(rects.value().get());
        const int n = xcb_xfixes_fetch_region_rectangles_length(rects.value().get());
        for (int i = 0; i < n; ++i) {
            const Rect rect{r[i].x - area_.x, r[i].y - area_.y, r[i].width, r[i].height};
            if (auto clipped = clip(rect, whole)) damage_rects_.push_back(*clipped);
        }
        return !damage_rects_.empty();
    }

    std::size_t at(std::int64_t x, std::int64_t y) const {
        return static_cast<std::size_t>(y) * row_bytes() + static_cast<std::size_t>(x) * 4;
    }

    // Whether a whole grab (in the scratch) holds, in its damaged rectangles, the mirror's pixels.
    bool whole_grab_same() const {
        if (!mirror_valid_) return false;
        for (const Rect& r : damage_rects_) {
            const auto span = static_cast<std::size_t>(r.width) * 4;
            for (std::int64_t y = r.y; y < r.y + r.height; ++y) {
                if (std::memcmp(scratch() + at(r.x, y), mirror() + at(r.x, y), span) != 0) return false;
            }
        }
        return true;
    }

    // The same for the damaged rectangles grabbed one after the other into the scratch.
    bool rects_grab_same() const {
        const std::uint8_t* packed = scratch();
        for (const Rect& r : damage_rects_) {
            const auto span = static_cast<std::size_t>(r.width) * 4;
            for (std::int64_t y = r.y; y < r.y + r.height; ++y, packed += span) {
                if (std::memcmp(packed, mirror() + at(r.x, y), span) != 0) return false;
            }
        }
        return true;
    }

    // The damaged rectangles, grabbed into the scratch, put in place in the mirror.
    void patch_mirror() {
        const std::uint8_t* packed = scratch();
        for (const Rect& r : damage_rects_) {
            const auto span = static_cast<std::size_t>(r.width) * 4;
            for (std::int64_t y = r.y; y < r.y + r.height; ++y, packed += span) {
                std::memcpy(mirror() + at(r.x, y), packed, span);
            }
        }
    }

    // Whether to grab the whole source rather than its damaged rectangles: nothing to patch
    // yet, a window (its damage is always whole), a big-endian server (its pixels are
    // reordered in place), or damage so large or scattered that one grab costs less.
    bool grab_whole() const {
        if (!mirror_valid_ || is_window() || msb_first_) return true;
        if (damage_rects_.size() > MAX_RECT_GRABS) return true;
        std::int64_t area = 0;
        for (const Rect& r : damage_rects_) area += r.width * r.height;
        return 2 * area > std::int64_t{source_size_.width} * source_size_.height;
    }

    // The picture's size: the output's when scaled, else the source's.
    Rect picture_bounds() const { return Rect{0, 0, out_.width, out_.height}; }

    // What a change of the mirror's rectangle alters in the stored picture.
    std::optional<Rect> in_picture(const Rect& r) const {
        if (scale_) return scaled_rect(*scale_, r);
        return clip(r, picture_bounds());
    }

    // Where the cursor at `cursor` (source coordinates) is drawn in the stored picture: at its
    // scaled place, in its own size.
    Rect cursor_in_picture(const Rect& cursor) const {
        if (!scale_) return cursor;
        const double sx = static_cast<double>(scale_->fit.width) / source_size_.width;
        const double sy = static_cast<double>(scale_->fit.height) / source_size_.height;
        const std::int64_t hot_x = cursor_ ? cursor_->xhot : 0, hot_y = cursor_ ? cursor_->yhot : 0;
        return Rect{scale_->fit.x + static_cast<std::int64_t>((cursor.x + hot_x) * sx) - hot_x,
                    scale_->fit.y + static_cast<std::int64_t>((cursor.y + hot_y) * sy) - hot_y, cursor.width,
                    cursor.height};
    }

    bool grab() {
        const xcb_drawable_t drawable = is_window() ? pixmap_.get() : c_->root();
        const std::int64_t x = is_window() ? border_ : area_.x;
        const std::int64_t y = is_window() ? border_ : area_.y;
        auto reply = wait_reply(
            xc(), xcb_shm_get_image_reply,
            xcb_shm_get_image(xc(), drawable, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                              static_cast<std::uint16_t>(source_size_.width),
                              static_cast<std::uint16_t>(source_size_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              shm_.id(), scratch_offset()));
        if (!reply.ok()) {
            // A window being resized or remapped: its image comes back with the next events.
            if (is_window()) need_pixmap_ = true;
            return false;
        }
        return true;
    }

    // The damaged rectangles of the display, one after the other into the scratch: all the
    // requests first, then their replies, so that they cost one round trip.
    bool grab_rects() {
        std::vector<xcb_shm_get_image_cookie_t> cookies;
        cookies.reserve(damage_rects_.size());
        std::size_t offset = scratch_offset();
        for (const Rect& r : damage_rects_) {
            cookies.push_back(xcb_shm_get_image(
                xc(), c_->root(), static_cast<std::int16_t>(area_.x + r.x), static_cast<std::int16_t>(area_.y + r.y),
                static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height), ~0u,
                XCB_IMAGE_FORMAT_Z_PIXMAP, shm_.id(), static_cast<std::uint32_t>(offset)));
            offset += static_cast<std::size_t>(r.width) * r.height * 4;
        }
        bool ok = true;
        for (const auto& cookie : cookies) ok = wait_reply(xc(), xcb_shm_get_image_reply, cookie).ok() && ok;
        return ok;
    }

    // The grabbed picture goes into the slot's buffer in one copy (B,G,R,X as the server gives
    // it; only a big-endian server's pixels need reordering), scaled into it, or converted to
    // 4:2:0 when only the encoder takes it (`format` tells which).
    // A pooled buffer that still holds one of our recent pictures gets only what changed since.
    bool publish(const std::optional<Rect>& cursor, stream::RowSpan changed, std::uint64_t& number, Instant grabbed,
                 recorder_core::PixelFormat& format) {
        const std::uint32_t w = source_size_.width, h = source_size_.height;
        std::uint8_t* pixels = mirror();
        const std::size_t row = static_cast<std::size_t>(w) * 4;
        format = recorder_core::PixelFormat::Bgra;
        if (!scale_ && !msb_first_ && w % 2 == 0 && h % 2 == 0 && slot_->i420_taken()) {
            // Only the encoder takes the picture: converted here, from the mirror, instead of
            // copied here and converted there.
            format = recorder_core::PixelFormat::I420;
            const std::size_t length = *recorder_core::picture_bytes(format, w, h, w);
            return slot_->store_with(
                w, h, w, length,
                [&](std::uint8_t* out, std::uint64_t holds) {
                    const CursorImage* shown = cursor ? &*cursor_ : nullptr;
                    const std::int64_t cx = cursor ? cursor->x : 0, cy = cursor ? cursor->y : 0;
                    if (auto rects = history_.changed_since(holds, cursor, format)) {
                        for (const Rect& r : *rects) {
                            convert_area_to_i420(pixels, row, out, w, h, even_area(r, w, h), shown, cx, cy, cursor_area_);
                        }
                    } else {
                        convert_area_to_i420(pixels, row, out, w, h, Rect{0, 0, w, h}, shown, cx, cy, cursor_area_);
                    }
                },
                changed, &number, grabbed, format);
        }
        if (!scale_) {
            return slot_->store_with(
                w, h, row, row * h,
                [&](std::uint8_t* out, std::uint64_t holds) {
                    if (msb_first_) {
                        copy_opaque_bgra(pixels, row, w, h, msb_first_, out);
                    } else if (auto rects = history_.changed_since(holds, cursor, format)) {
                        for (const Rect& r : *rects) {
                            const auto span = static_cast<std::size_t>(r.width) * 4;
                            for (std::int64_t y = r.y; y < r.y + r.height; ++y) {
                                std::memcpy(out + at(r.x, y), pixels + at(r.x, y), span);
                            }
                        }
                    } else {
                        std::memcpy(out, pixels, row * h);
                    }
                    if (cursor) draw_cursor(out, row, w, h, *cursor_, cursor->x, cursor->y);
                },
                changed, &number, grabbed);
        }
        if (msb_first_) make_opaque_bgra(pixels, row, w, h, msb_first_);
        const std::size_t out_row = static_cast<std::size_t>(out_.width) * 4;
        const std::optional<Rect> drawn = cursor ? std::optional(cursor_in_picture(*cursor)) : std::nullopt;
        return slot_->store_with(
            out_.width, out_.height, out_row, out_row * out_.height,
            [&](std::uint8_t* out, std::uint64_t holds) {
                if (auto rects = history_.changed_since(holds, drawn, format)) {
                    for (const Rect& r : *rects) scale_part(*scale_, pixels, row, out, out_row, r);
                } else {
                    // A pooled buffer may hold an older picture of another fit.
                    fill_bars(*scale_, out, out_row);
                    scale_part(*scale_, pixels, row, out, out_row, scale_->fit);
                }
                if (drawn) draw_cursor(out, out_row, out_.width, out_.height, *cursor_, drawn->x, drawn->y);
            },
            changed, &number, grabbed);
    }

    // Waits until `deadline` for an event that may change the picture (damage, a new cursor
    // shape, a resize, a mapping); true when one came. The events are read (a fatal text when
    // the stream cannot go on); a stop ends the wait within WATCH_SLICE.
    bool watch_until(Instant deadline, std::optional<std::string>& fatal) {
        const int fd = xcb_get_file_descriptor(xc());
        for (;;) {
            if ((fatal = drain_events())) return false;
            if (damaged_ || cursor_shape_changed_ || resized_ || need_pixmap_) return true;
            const Instant now = std::chrono::steady_clock::now();
            if (now >= deadline || control_->stopped()) return false;
            const auto wait = std::min<std::chrono::nanoseconds>(deadline - now, WATCH_SLICE);
            const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                                   static_cast<long>(wait.count() % 1'000'000'000)};
            pollfd readable{fd, POLLIN, 0};
            (void)::ppoll(&readable, 1, &timeout, nullptr);
        }
    }

    void loop() {
        const auto interval = pacing::tick_interval(fps_);
        const Instant started = std::chrono::steady_clock::now();
        const Instant first_due = is_window() ? started + FIRST_REDRAW_WAIT : started;
        Instant next = started;
        bool published = false;
        // The last look found nothing new: a change that lands after it, still in time for its
        // picture to be stored by the reader's tick (content drawn at our own rate, a hair after
        // our grab instant), is grabbed when its damage arrives rather than a whole interval
        // later, when the picture after it may have replaced it. A later change waits for the
        // next look, so that no two pictures are stored for one tick and none is replaced unseen.
        bool watching = false;
        Instant watch_end = started;       // the last look's picture must be stored by then
        Instant next_watch_end = started;  // the same for the next look
        std::optional<Rect> last_cursor;
        std::optional<Rect> cursor;

        for (;;) {
            bool early = false;
            if (watching) {
                std::optional<std::string> fatal;
                early = watch_until(std::min(watch_end, next), fatal);
                if (fatal) return die(*fatal);
                if (control_->stopped()) return;
            }
            if (!early && control_->sleep_until(next)) return;
            watching = false;
            const Instant now = std::chrono::steady_clock::now();
            if (!early) {
                if (stream::reader_resting(slot_->last_take(), now, interval)) {
                    next = now + stream::STREAM_REST_CHECK;
                    continue;
                }
                next += interval;
                if (next <= now) next = now + interval;
                // In step with the reader: grab just before its next tick rather than at a phase
                // of our own, which would add up to one more interval between screen and file,
                // early enough that the picture is stored by the tick: one stored after it waits
                // a tick, and the next look's may replace it before it is taken.
                const auto storing = store_times_.longest();
                const auto lead = std::min<std::chrono::nanoseconds>(stream::GRAB_LEAD + storing, interval * 3 / 4);
                std::optional<Instant> due;
                if (const auto tick = slot_->next_tick()) {
                    due = *tick - lead;
                } else if (const auto taken = slot_->last_take()) {
                    due = *taken + interval - lead;
                }
                if (due) {
                    while (*due <= now) *due += interval;
                    next = *due;
                }
                watch_end = next_watch_end;
                // Without a reader's tick, up to the look after it.
                next_watch_end = due ? *due + (lead - storing) : next + interval;
            }

            if (auto fatal = drain_events()) return die(*fatal);
            if (cursor_shape_changed_) fetch_cursor();

            if (resized_) {
                resized_ = false;
                source_size_ = PictureSize{static_cast<std::uint32_t>(std::max<std::int64_t>(area_.width, 1)),
                                           static_cast<std::uint32_t>(std::max<std::int64_t>(area_.height, 1))};
                need_pixmap_ = true;
                damaged_ = true;
                if (auto e = fit_buffers()) return die(*e);
            }
            if (is_window() && (!mapped_ || (need_pixmap_ && name_pixmap()))) continue;
            // Every buffer still held downstream: the damage waits for the next tick rather
            // than a new buffer being made.
            if (!slot_->can_store()) {
                slot_->set_behind(damaged_);
                continue;
            }

            const bool content_changed = take_damage();
            cursor = cursor_rect();
            const Rect bounds{0, 0, source_size_.width, source_size_.height};
            const bool cursor_shown = cursor && cursor->intersects(bounds);
            const bool was_shown = last_cursor && last_cursor->intersects(bounds);
            const bool cursor_changed = cursor_shape_changed_ || cursor != last_cursor;
            cursor_shape_changed_ = false;

            bool wanted;
            if (!published) {
                wanted = content_changed || now >= first_due;
            } else {
                wanted = content_changed || (cursor_changed && (cursor_shown || was_shown));
            }
            if (!wanted) {
                slot_->set_behind(false);
                watching = published;
                continue;
            }
            // Only the damaged rectangles are grabbed and patched into the mirror when that is
            // cheaper; a cursor that moved over an unchanged screen needs no grab at all.
            const bool whole = grab_whole();
            // The screen as it is now: a picture stored or taken late still shows this instant.
            const Instant grabbed = std::chrono::steady_clock::now();
            if (whole ? !grab() : !grab_rects()) continue;
            // A repaint of the same pixels (the window showing this very screen again) is no
            // new picture: storing it would wake the window to paint it once more.
            const bool same = whole ? whole_grab_same() : rects_grab_same();
            if (published && !cursor_changed && same) {
                slot_->set_behind(false);
                watching = true;
                continue;
            }
            // A change is on its way to the slot; only now, so that a window repainting the same
            // pixels never makes a reader's tick late.
            slot_->set_behind(true);
            if (whole) {
                if (mirror_valid_) {
                    history_.add(damage_rects_);
                } else {
                    history_.replace_all(bounds);
                }
                mirror_half_ = 1 - mirror_half_;
                mirror_valid_ = true;
            } else if (!same) {
                patch_mirror();
                history_.add(damage_rects_);
            }
            const auto shown = cursor_shown ? cursor : std::nullopt;
            const auto drawn = shown ? std::optional(cursor_in_picture(*shown)) : std::nullopt;
            const auto drawn_before =
                was_shown && last_cursor ? std::optional(cursor_in_picture(*last_cursor)) : std::nullopt;
            const stream::RowSpan changed = published ? history_.changed_rows(drawn, drawn_before) : stream::RowSpan{};
            std::uint64_t number = 0;
            recorder_core::PixelFormat format = recorder_core::PixelFormat::Bgra;
            if (!publish(shown, changed, number, grabbed, format)) continue;
            store_times_.add(std::chrono::steady_clock::now() - now);
            slot_->set_behind(false);
            history_.stored(number, drawn, format);
            published = true;
            last_cursor = cursor;
        }
    }

    void die(const std::string& text) {
        log::warn(TARGET, fmt::format("X11 : flux arrêté : {}", text));
        slot_->set_error(text);
    }

    const VideoSource source_;
    const std::uint32_t fps_, max_width_, max_height_;
    std::shared_ptr<stream::FrameSlot> slot_;
    std::shared_ptr<X11Stream::Control> control_;
    recorder_core::channel::Sender<Report> reports_;

    // Declared first among the X objects so that it closes last.
    std::optional<Connection> c_;
    std::uint8_t damage_event_ = 0;
    std::uint8_t xfixes_event_ = 0;
    bool msb_first_ = false;

    Rect area_;  // a display's rectangle in root coordinates, or the window's size at (0, 0)
    xcb_window_t window_ = XCB_NONE;
    std::int64_t border_ = 0;
    ServerId redirect_;
    ServerId pixmap_;
    ServerId damage_;
    ServerId region_;
    ShmSegment shm_;

    PictureSize source_size_;
    PictureSize out_;
    std::optional<ScaleGeometry> scale_;  // none when the source is stored at its own size
    std::vector<std::uint8_t> cursor_area_;  // where a 4:2:0 picture's cursor is drawn first
    std::optional<CursorImage> cursor_;

    // How long the latest looks took from waking to a stored picture (a 4K grab, compared and
    // scaled, takes longer than the lead a small screen needs).
    class StoreTimes {
    public:
        void add(std::chrono::nanoseconds took) {
            times_[next_++ % times_.size()] = took;
        }
        std::chrono::nanoseconds longest() const { return *std::max_element(times_.begin(), times_.end()); }

    private:
        std::array<std::chrono::nanoseconds, 30> times_{};
        std::size_t next_ = 0;
    };
    StoreTimes store_times_;

    std::size_t mirror_half_ = 0;  // which half of the segment holds the mirror
    bool mirror_valid_ = false;    // the mirror holds the whole source as last grabbed
    std::vector<Rect> damage_rects_;
    ChangeHistory history_;

    bool mapped_ = true;
    bool need_pixmap_ = false;
    bool damaged_ = false;
    bool resized_ = false;
    bool cursor_shape_changed_ = false;
};

}  // namespace

X11Stream::X11Stream(std::shared_ptr<stream::FrameSlot> slot, std::shared_ptr<Control> control,
                     recorder_core::OwnedThread thread,
                     recorder_core::channel::Receiver<int> alive, stream::PictureSize size)
    : slot_(std::move(slot)),
      control_(std::move(control)),
      thread_(std::move(thread)),
      alive_(std::move(alive)),
      size_(size) {}

Result<std::unique_ptr<X11Stream>, CaptureError> X11Stream::start(const VideoSource& source, std::uint32_t fps,
                                                                   std::uint32_t max_width, std::uint32_t max_height,
                                                                   std::shared_ptr<stream::BufferPool> pool) {
    auto slot = pool ? std::make_shared<stream::FrameSlot>(std::move(pool)) : std::make_shared<stream::FrameSlot>();
    auto control = std::make_shared<Control>();
    // Not a structured binding: wait_step captures the receiver, which clang 14 refuses for bindings.
    auto [report_tx, report_rx_bound] = recorder_core::channel::bounded<Report>(2);
    auto report_rx = std::move(report_rx_bound);
    auto [alive_tx, alive_rx] = recorder_core::channel::bounded<int>(1);

    auto started = recorder_core::OwnedThread::start(
        "capture-stream",
        [source, fps, max_width, max_height, slot, control, reports = std::move(report_tx),
         alive = std::move(alive_tx)]() mutable {
            const auto alive_until_return = std::move(alive);
            recorder_core::set_current_thread_name("capture-stream");
            pacing::use_small_timer_slack();
            try {
                StreamWorker worker(source, fps, max_width, max_height, slot, control, std::move(reports));
                worker.run();
            } catch (const std::exception& e) {
                slot->set_error(e.what());
            } catch (...) {
                slot->set_error("erreur inattendue");
            }
        },
        [control] { control->request_stop(); });
    if (!started.ok()) return Err(step_error(STEP_START, started.error().code.message()));
    recorder_core::OwnedThread thread = std::move(started).value();

    // Waits for one step; on a time-out the thread's connection is cut so that it ends now.
    auto wait_step = [&](std::string_view step) -> Report {
        auto received = report_rx.recv_timeout(STREAM_STEP_WAIT);
        if (received.ok()) {
            if (!received->ok()) thread.join();
            return std::move(*received.value);
        }
        slot->set_accepting(false);
        if (received.disconnected()) {
            thread.stop_and_join();
            return Err(step_error(step, "flux interrompu"));
        }
        control->cut_connection();
        thread.join();
        return Err(step_error(step, TIMED_OUT));
    };

    auto found = wait_step(STEP_CONTENT);
    if (!found.ok()) return Err(std::move(found).error());
    auto running = wait_step(STEP_START);
    if (!running.ok()) return Err(std::move(running).error());
    const PictureSize size = running.value().value_or(PictureSize{});

    log::info(TARGET, "capture X11 démarrée",
              {log::Field::raw("source", source.debug()), {"width", size.width}, {"height", size.height}, {"fps", fps}});
    return std::unique_ptr<X11Stream>(
        new X11Stream(std::move(slot), std::move(control), std::move(thread), std::move(alive_rx), size));
}

X11Stream::~X11Stream() {
    slot_->set_accepting(false);
    control_->request_stop();
    auto ended = alive_.recv_timeout(STREAM_STEP_WAIT);
    if (ended.disconnected()) {
        thread_.join();
        return;
    }
    // The server does not answer: the thread's wait on it is cut short.
    log::debug(TARGET, step_error(STEP_STOP, TIMED_OUT).display());
    control_->cut_connection();
    thread_.join();
}

}  // namespace recorder_capture::x11
