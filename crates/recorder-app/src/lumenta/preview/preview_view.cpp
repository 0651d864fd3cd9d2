// The live preview: the newest captured picture letterboxed in the central area, with its badge
// and frame, the no-preview caption, and the pause note while the window is in the background.
#define IMGUI_DEFINE_MATH_OPERATORS
#include "lumenta/preview/preview_view.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "lumenta/app/panels.hpp"
#include "lumenta/app/recorder_app.hpp"
#include "lumenta/theme/widgets.hpp"
#include "lumenta/window/repaint.hpp"
#include "recorder_core/log.hpp"

namespace lumenta::preview {

namespace {

using theme::Rgba;

constexpr std::string_view TARGET = "lumenta::preview";
constexpr Rgba BACKGROUND = Rgba::opaque(13, 8, 9);
constexpr Rgba STRIPE{6, 6, 6, 6};
constexpr Rgba BADGE_FILL{0, 0, 0, 178};
constexpr Rgba FRAME = Rgba::opaque(46, 30, 35);

// Rounds to the nearest multiple of 1/32: 10.3 → 329.6 → 330 / 32 = 10.3125.
float to_32nd(float v) { return std::round(v * 32.0f) / 32.0f; }

}  // namespace

bool window_paused(bool iconified, bool focused) { return iconified || !focused; }

// Pause takes precedence over the source check, so a paused window with a source chosen still
// shows the pause caption.
const char* empty_preview_caption(bool paused, bool source_chosen) {
    if (paused) return "Aperçu en pause · la fenêtre n'a pas le focus";
    if (source_chosen) return "Aperçu en attente de la première image";
    return "Aucun aperçu · sélectionnez une source";
}

// True with no texture yet, and on any change of width, height or format alone; an identical shape
// keeps the texture.
bool needs_new_texture(const std::optional<TextureShape>& current, const TextureShape& picture) {
    return !current || *current != picture;
}

// Scale is the smaller of the two ratios, so the picture fits both ways and may grow past 1:1. For
// example, a 404x304 region gives a 400x300 inner area; a 1920x1080 picture gives scale
// min(0.2083, 0.2778), so w=400, h=225 and min.y = 2 + (300−225)/2 = 39.5 before snapping. A
// zero-sized picture or a region narrower than 4 points collapses to an empty rect at inner_min.
PictureRect fit_picture(ImVec2 region_min, ImVec2 region_max, std::uint32_t width, std::uint32_t height,
                        float pixels_per_point) {
    const ImVec2 inner_min = region_min + ImVec2(2, 2);
    const ImVec2 inner_max = region_max - ImVec2(2, 2);
    const double inner_w = std::max(0.0f, inner_max.x - inner_min.x);
    const double inner_h = std::max(0.0f, inner_max.y - inner_min.y);
    if (width == 0 || height == 0) return {inner_min, inner_min};
    const double scale = std::min(inner_w / width, inner_h / height);
    // A hair of slack so that an exact fit is not lost to rounding.
    const auto w = static_cast<float>(std::floor(width * scale + 1e-6));
    const auto h = static_cast<float>(std::floor(height * scale + 1e-6));
    const ImVec2 min(inner_min.x + (static_cast<float>(inner_w) - w) / 2,
                     inner_min.y + (static_cast<float>(inner_h) - h) / 2);
    return {theme::snap(min, pixels_per_point), theme::snap(min + ImVec2(w, h), pixels_per_point)};
}

PictureRect round_region(ImVec2 min, ImVec2 max, float pixels_per_point) {
    return {theme::snap(ImVec2(to_32nd(min.x), to_32nd(min.y)), pixels_per_point),
            theme::snap(ImVec2(to_32nd(max.x), to_32nd(max.y)), pixels_per_point)};
}

// Each stripe slants `height` to the right across the full height, so starting at left − height
// covers the bottom-left corner. For left=0, right=100, height=50 the starts are −50, −18, 14, 46
// and 78.
std::vector<float> stripe_starts(float left, float right, float height) {
    std::vector<float> out;
    for (float x = left - height; x < right; x += 32.0f) out.push_back(x);
    return out;
}

bool picture_uploadable(const recorder_core::VideoFrame& frame) {
    // The texture takes packed pixels only; a 4:2:0 picture is the encoder's.
    if (frame.format == recorder_core::PixelFormat::I420) return false;
    // A frame with no buffer is refused, and so is a size `picture_bytes` cannot compute
    // (nullopt).
    if (!frame.data || frame.width == 0 || frame.height == 0) return false;
    const auto needed = recorder_core::picture_bytes(frame.format, frame.width, frame.height, frame.stride);
    return needed && frame.data->size() >= *needed;
}

std::pair<std::uint32_t, std::uint32_t> rows_to_upload(const PreviewTexture& texture,
                                                       const recorder_core::VideoFrame& frame) {
    // Only a direct successor of the texture's picture can rely on its changed rows; after a
    // skipped picture, or with no known picture, every row goes. For example, texture 7 and frame
    // 9 give [0, height). An inverted range such as changed 100..50 clamps to the empty [50, 50).
    if (texture.picture == 0 || frame.picture != texture.picture + 1) return {0, frame.height};
    const std::uint32_t bottom = std::min(frame.changed_bottom, frame.height);
    return {std::min(frame.changed_top, bottom), bottom};
}

// Window points become desktop pixels (origin + points·ppp), then are shifted to the display
// origin and scaled to picture pixels. For example, a 3840-wide display filmed at 1920 gives
// sx=0.5, and window x 100 plus 10 points at ppp 2 gives pixel 60. Min edges floor and max edges
// ceil, so partly covered pixels count as inside. The result is clamped to the picture, and none
// is returned when it is empty.
std::optional<PixelArea> own_area_in_picture(const OwnPlacement& placement, const PictureRect& area,
                                          float pixels_per_point, std::uint32_t width, std::uint32_t height) {
    const auto& d = placement.display;
    if (d.x1 <= d.x0 || d.y1 <= d.y0 || width == 0 || height == 0) return std::nullopt;
    const double sx = static_cast<double>(width) / static_cast<double>(d.x1 - d.x0);
    const double sy = static_cast<double>(height) / static_cast<double>(d.y1 - d.y0);
    auto at = [&](float origin, float points, std::int64_t display_origin, double scale, bool up) {
        const double v = (origin + points * pixels_per_point - static_cast<double>(display_origin)) * scale;
        return static_cast<std::int64_t>(up ? std::ceil(v) : std::floor(v));
    };
    PixelArea a{at(placement.window_origin.x, area.min.x, d.x0, sx, false),
                at(placement.window_origin.y, area.min.y, d.y0, sy, false),
                at(placement.window_origin.x, area.max.x, d.x0, sx, true),
                at(placement.window_origin.y, area.max.y, d.y0, sy, true)};
    a.x0 = std::max<std::int64_t>(a.x0, 0);
    a.y0 = std::max<std::int64_t>(a.y0, 0);
    a.x1 = std::min<std::int64_t>(a.x1, width);
    a.y1 = std::min<std::int64_t>(a.y1, height);
    if (a.x1 <= a.x0 || a.y1 <= a.y0) return std::nullopt;
    return a;
}

bool differs_outside(const recorder_core::VideoFrame& now, const recorder_core::VideoFrame& before,
                     std::uint32_t top, std::uint32_t bottom, const PixelArea& inside) {
    // Any mismatch in layout, or a buffer too short for its rows, counts as a difference, so the
    // caller uploads.
    if (now.width != before.width || now.height != before.height || now.stride != before.stride ||
        now.format != before.format || !picture_uploadable(now) || !picture_uploadable(before)) {
        return true;
    }
    // The same buffer holds the same bytes, so no comparison is needed.
    if (now.data == before.data) return false;
    // Four bytes per pixel, padding past width·4 ignored; I420 is already refused by
    // `picture_uploadable`.
    const std::size_t row = static_cast<std::size_t>(now.width) * 4;
    const auto left = static_cast<std::size_t>(std::clamp<std::int64_t>(inside.x0, 0, now.width)) * 4;
    const auto right = static_cast<std::size_t>(std::clamp<std::int64_t>(inside.x1, 0, now.width)) * 4;
    for (std::uint32_t y = top; y < std::min(bottom, now.height); ++y) {
        const std::uint8_t* a = now.data->data() + static_cast<std::size_t>(y) * now.stride;
        const std::uint8_t* b = before.data->data() + static_cast<std::size_t>(y) * before.stride;
        // Rows outside the area, or an area with no columns, are compared whole; other rows are
        // compared only left of x0 and right of x1.
        if (y < inside.y0 || y >= inside.y1 || right <= left) {
            if (std::memcmp(a, b, row) != 0) return true;
            continue;
        }
        if (std::memcmp(a, b, left) != 0 || std::memcmp(a + right, b + right, row - right) != 0) return true;
    }
    return false;
}

void draw_preview(app::RecorderApp& app, bool paused, PreviewGpu& gpu, const std::optional<OwnPlacement>& own) {
    // Pause is forwarded before the `ItemAdd` return below, so it takes effect even when the item
    // is clipped away.
    auto* slot = app.engine.preview.get();
    if (slot != nullptr) {
        slot->set_paused(paused);
        slot->set_repaint_interval(std::chrono::nanoseconds(0));
    }

    const float ppp = theme::pixels_per_point();
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    const auto region = round_region(cursor, cursor + ImGui::GetContentRegionAvail(), ppp);
    const ImRect bb(region.min, region.max);
    ImGui::ItemSize(bb.GetSize());
    if (!ImGui::ItemAdd(bb, 0)) return;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Stripes start left of the region and run past its right edge; clipping trims them.
    dl->PushClipRect(bb.Min, bb.Max, true);

    dl->AddRectFilled(bb.Min, bb.Max, BACKGROUND.packed());
    const float height = bb.GetHeight();
    // Each parallelogram is 16 points wide and spaced 32 apart, giving equal filled and empty
    // bands.
    for (const float x : stripe_starts(bb.Min.x, bb.Max.x, height)) {
        const ImVec2 pts[4] = {ImVec2(x, bb.Min.y), ImVec2(x + 16, bb.Min.y), ImVec2(x + 16 + height, bb.Max.y),
                               ImVec2(x + height, bb.Max.y)};
        dl->AddConvexPolyFilled(pts, 4, STRIPE.packed());
    }

    if (!paused && slot != nullptr) {
        if (auto taken = slot->latest_since(app.preview_generation)) {
            // Storing the returned generation means the next call only asks for pictures after
            // this one.
            app.preview_generation = taken->first;
            const auto& frame = taken->second;
            // A picture that is refused still consumes its generation, and the texture keeps the
            // last good picture.
            if (picture_uploadable(frame)) {
                const TextureShape shape{frame.width, frame.height, frame.format};
                std::optional<TextureShape> current;
                if (app.preview) current = app.preview->shape();
                bool ready = true;
                // A new texture gets picture 0 and no held picture, so `rows_to_upload` sends
                // every row and the own-window test is skipped. When allocation fails, `ready`
                // stays false and the picture is not retried.
                if (needs_new_texture(current, shape)) {
                    ready = gpu.allocate(app.preview, shape);
                    if (ready) {
                        app.preview->picture = 0;
                        app.preview->taken.reset();
                        app.preview->stale_top = app.preview->stale_bottom = 0;
                        recorder_core::log::debug(TARGET, "texture de preview (re)créée",
                                                  {{"width", shape.width}, {"height", shape.height}});
                    }
                }
                if (ready) {
                    PreviewTexture& texture = *app.preview;
                    const auto [top, bottom] = rows_to_upload(texture, frame);
                    bool own_only = false;
                    // The test needs the window's placement, a previous picture to compare with,
                    // and a non-empty row range.
                    if (own && texture.taken && bottom > top) {
                        // Only where the picture itself is drawn: a change anywhere else in the
                        // window (a button, the timer) is the present the preview must show.
                        const auto drawn = fit_picture(bb.Min, bb.Max, frame.width, frame.height, ppp);
                        if (const auto area = own_area_in_picture(*own, drawn, ppp, frame.width, frame.height)) {
                            // When the window is not on the filmed display (no area), `own_only`
                            // stays false and the upload goes ahead.
                            own_only = !differs_outside(frame, *texture.taken, top, bottom, *area);
                        }
                    }
                    // These are updated even when nothing is uploaded, so the next picture's
                    // changed rows are measured against this one. That is why the skipped rows
                    // must be remembered as stale.
                    texture.picture = frame.picture;
                    texture.taken = frame;
                    if (own_only) {
                        // The texture keeps the older picture in these rows until a real change.
                        texture.stale_top = texture.stale_bottom > texture.stale_top ? std::min(texture.stale_top, top) : top;
                        texture.stale_bottom = std::max(texture.stale_bottom, bottom);
                    } else {
                        // A real change also sends the stale rows, as one span covering both. For
                        // example, stale 10..20 with changed 300..310 sends 10..310. With no
                        // changed rows, only the stale span goes.
                        std::uint32_t first = top, last = bottom;
                        if (texture.stale_bottom > texture.stale_top) {
                            first = bottom > top ? std::min(top, texture.stale_top) : texture.stale_top;
                            last = std::max(bottom, texture.stale_bottom);
                        }
                        texture.stale_top = texture.stale_bottom = 0;
                        // An empty span uploads nothing and forces no present.
                        if (last > first) {
                            gpu.upload(texture, frame, first, last);
                            // Same draw lists, new pixels: the shell must still show this frame.
                            window::force_present();
                        }
                    }
                }
            }
        }  // the picture is released here
    }

    if (app.preview) {
        // Uses the texture's own size rather than the new frame's. A paused window, or one with no
        // new picture, still shows the last uploaded picture.
        const auto pic = fit_picture(bb.Min, bb.Max, app.preview->width, app.preview->height, ppp);
        const auto id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(app.preview->texture.name()));
        dl->AddImage(id, pic.min, pic.max);
        if (paused) {
            ImFont* font = theme::font(theme::FontName::Saira400, 12);
            const char* note = PAUSED_NOTE;
            const float text_h = font->CalcTextSizeA(12, FLT_MAX, 0, note).y;
            // Placed 10 points in from the picture's bottom-left corner.
            dl->AddText(font, 12, ImVec2(pic.min.x + 10, pic.max.y - 10 - text_h), theme::TEXT_MUTED.packed(), note);
        }
    } else {
        const auto caption =
            theme::caption_galley(empty_preview_caption(paused, app.model.config.video_source.has_value()), theme::TEXT_DIM, 14);
        const ImVec2 c = bb.GetCenter();
        // Centred, and rounded to whole points.
        caption.paint(dl, ImVec2(std::round(c.x - caption.size.x / 2), std::round(c.y - caption.size.y / 2)));
    }

    const auto badge_caption = theme::caption_galley("Aperçu", theme::TEXT, 12);
    // The badge is 24 points tall, with 10 points of padding either side of the caption; the width
    // is rounded up.
    const ImVec2 badge_max(bb.Min.x + std::ceil(badge_caption.size.x + 20), bb.Min.y + 24);
    dl->AddRectFilled(bb.Min, badge_max, BADGE_FILL.packed());
    badge_caption.paint(dl, ImVec2(bb.Min.x + 10, std::round(bb.Min.y + (24 - badge_caption.size.y) / 2)));

    // Filled rows and columns of whole pixels: a stroke is centred on its path, and ImGui's own
    // half-pixel shift would spread it over two rows at half strength.
    const float line = std::max(1.0f, std::round(ppp)) / ppp;
    // The frame is four filled strips. Example: at ppp 1.5, line = 2 / 1.5 ≈ 1.33 points = 2
    // physical pixels. The side strips skip the top and bottom rows, so each corner is filled
    // once.
    dl->AddRectFilled(bb.Min, ImVec2(bb.Max.x, bb.Min.y + line), FRAME.packed());
    dl->AddRectFilled(ImVec2(bb.Min.x, bb.Max.y - line), bb.Max, FRAME.packed());
    dl->AddRectFilled(ImVec2(bb.Min.x, bb.Min.y + line), ImVec2(bb.Min.x + line, bb.Max.y - line), FRAME.packed());
    dl->AddRectFilled(ImVec2(bb.Max.x - line, bb.Min.y + line), ImVec2(bb.Max.x, bb.Max.y - line), FRAME.packed());
    dl->PopClipRect();
}

namespace {

// Where the window stands on the display the preview films; none for a window source.
std::optional<OwnPlacement> own_placement(const app::RecorderApp& app, const window::Frame& frame) {
    const auto& source = app.model.config.video_source;
    // Only a monitor source can show the window itself; a source missing from the list also gives
    // none.
    if (!source || !source->is_monitor()) return std::nullopt;
    for (const auto& info : app.model.sources.video) {
        if (info.source != *source) continue;
        const auto [x, y] = frame.position();
        return OwnPlacement{ImVec2(static_cast<float>(x), static_cast<float>(y)),
                            PixelArea{info.x, info.y, info.x + static_cast<std::int64_t>(info.width),
                                      info.y + static_cast<std::int64_t>(info.height)}};
    }
    return std::nullopt;
}

}  // namespace

void PreviewView::show(app::RecorderApp& app, window::Frame& frame) {
    // The GPU object has no fields; all texture state lives in `app.preview`, so one made per call
    // loses nothing.
    GlPreviewGpu gpu;
    draw_preview(app, window_paused(frame.iconified(), frame.focused()), gpu, own_placement(app, frame));
}

}  // namespace lumenta::preview
