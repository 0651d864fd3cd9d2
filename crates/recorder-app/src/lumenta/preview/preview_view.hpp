#pragma once
// The live preview's pieces: the pure decisions (pause, fitting, stripes, texture re-creation) and
// the drawing over a GPU seam, so that tests drive it without a GL context.

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lumenta/preview/preview_texture.hpp"
#include "recorder_core/frame.hpp"

namespace lumenta::app {
class RecorderApp;
}

namespace lumenta::preview {

// A background window takes no pictures and is not woken by captured frames.
bool window_paused(bool iconified, bool focused);

// Over the last picture while the window is in the background.
inline constexpr const char* PAUSED_NOTE = "Aperçu en pause (fenêtre inactive)";
// What the preview says before its first picture: why there is none yet.
const char* empty_preview_caption(bool paused, bool source_chosen);

// A texture is made for the first picture and again only when size or format change.
bool needs_new_texture(const std::optional<TextureShape>& current, const TextureShape& picture);

struct PictureRect {
    ImVec2 min;
    ImVec2 max;
};
// The picture inside the region shrunk by 2 points a side, aspect kept, enlarged when smaller,
// whole points, centred, corners on physical pixels.
PictureRect fit_picture(ImVec2 region_min, ImVec2 region_max, std::uint32_t width, std::uint32_t height,
                        float pixels_per_point);

// The region's rectangle to 1/32 point, then to physical pixels.
PictureRect round_region(ImVec2 min, ImVec2 max, float pixels_per_point);

// Left ends of the stripes' top edges: left − height, then every 32 points while left of `right`.
std::vector<float> stripe_starts(float left, float right, float height);

// Picture bytes GL may read: a picture whose buffer is shorter than its rows say is refused.
bool picture_uploadable(const recorder_core::VideoFrame& frame);

// Rows of `frame` the texture lacks: only those that changed when it holds the picture just
// before; all of them otherwise. [first, second), possibly empty.
std::pair<std::uint32_t, std::uint32_t> rows_to_upload(const PreviewTexture& texture,
                                                       const recorder_core::VideoFrame& frame);

// A rectangle of picture pixels: columns [x0, x1), rows [y0, y1).
struct PixelArea {
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;
    std::int64_t x1 = 0;
    std::int64_t y1 = 0;
    friend bool operator==(const PixelArea&, const PixelArea&) = default;
};

// Where the window stands on the captured display, both in desktop pixels.
struct OwnPlacement {
    ImVec2 window_origin;  // the window's top-left corner
    PixelArea display;
};

// A rectangle of the window (`area`, in window points) among the pixels of a captured
// `width` x `height` picture of the display; none when it is not on that display.
std::optional<PixelArea> own_area_in_picture(const OwnPlacement& placement, const PictureRect& area,
                                          float pixels_per_point, std::uint32_t width, std::uint32_t height);

// Whether `now` differs from `before` in rows [top, bottom) anywhere outside `inside`. Pictures
// of another size or layout differ everywhere.
bool differs_outside(const recorder_core::VideoFrame& now, const recorder_core::VideoFrame& before,
                     std::uint32_t top, std::uint32_t bottom, const PixelArea& inside);

// The GPU side: the window's GL context, or a test double.
class PreviewGpu {
public:
    virtual ~PreviewGpu() = default;
    // Makes `texture` hold pictures of `shape`, keeping its name when it has one; false when
    // the GPU refused.
    virtual bool allocate(std::optional<PreviewTexture>& texture, const TextureShape& shape) = 0;
    // Rows [top, bottom) of the frame into the texture.
    virtual void upload(PreviewTexture& texture, const recorder_core::VideoFrame& frame, std::uint32_t top,
                        std::uint32_t bottom) = 0;
};

class GlPreviewGpu final : public PreviewGpu {
public:
    bool allocate(std::optional<PreviewTexture>& texture, const TextureShape& shape) override;
    void upload(PreviewTexture& texture, const recorder_core::VideoFrame& frame, std::uint32_t top,
                std::uint32_t bottom) override;
};

// Every step of one preview frame in the current ImGui region; `PreviewView::show` gives it the
// window's state, the GL context and, when the preview films the display the window stands on,
// where it stands: a picture that changed only inside the window is then not uploaded. The
// window shows itself already; uploading its own change would present it again inside the
// preview, that present would be filmed, and so on, a picture of a picture each time.
void draw_preview(app::RecorderApp& app, bool paused, PreviewGpu& gpu,
                  const std::optional<OwnPlacement>& own = std::nullopt);

}  // namespace lumenta::preview
