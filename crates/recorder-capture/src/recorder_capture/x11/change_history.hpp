#pragma once
// What changed in the stream's mirror of the screen since each of its latest stored pictures: a
// pooled buffer that comes back still holding one of them is brought up to date with only what
// changed since, and each new picture says which of its rows differ from the one before.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "recorder_capture/stream.hpp"
#include "recorder_capture/x11/pixels.hpp"
#include "recorder_core/frame.hpp"

namespace recorder_capture::x11 {

class ChangeHistory {
public:
    // What a change of the mirror (source coordinates) alters in the stored picture; none when
    // nothing (outside it).
    using ToPicture = std::function<std::optional<Rect>(const Rect&)>;

    // Stored pictures remembered; a buffer that comes back holding an older one is copied whole.
    static constexpr std::size_t KEPT = 32;
    // A buffer that needs more separate rectangles than this is copied whole.
    static constexpr std::size_t MAX_RECTS = 64;

    // A new fit of the mirror into pictures of `picture`'s size: no picture stored before is of
    // use, and the next one differs everywhere.
    void restart(const Rect& picture, ToPicture to_picture);

    // The mirror changed there (source coordinates) since the last stored picture.
    void add(const std::vector<Rect>& changes);
    // The mirror changed everywhere: `whole` is its rectangle.
    void replace_all(const Rect& whole);

    // The picture numbered `number` was stored with the changes added since the one before, the
    // cursor drawn into it at `cursor` (in the picture).
    void stored(std::uint64_t number, std::optional<Rect> cursor, recorder_core::PixelFormat format);

    // What differs between the stored picture numbered `holds` and the one being stored, in the
    // picture's coordinates: the changes stored since and those not stored yet, and the cursor
    // where it was drawn into it and where it goes now (`cursor`, in the picture). None when that
    // picture is not one of ours, too old or of another format, or when copying everything
    // costs about as much.
    std::optional<std::vector<Rect>> changed_since(std::uint64_t holds, const std::optional<Rect>& cursor,
                                                   recorder_core::PixelFormat format) const;

    // The rows of the picture being stored that may differ from the one stored before: the
    // changes not stored yet and where the cursor was and is (both in the picture); all of them
    // for the first picture of a fit.
    stream::RowSpan changed_rows(const std::optional<Rect>& cursor, const std::optional<Rect>& last_cursor) const;

private:
    struct Stored {
        std::uint64_t number = 0;
        std::vector<Rect> changes;    // in the mirror, since the picture stored before
        std::optional<Rect> cursor;   // where it was drawn, in the picture
        recorder_core::PixelFormat format = recorder_core::PixelFormat::Bgra;
    };

    Rect picture_;
    ToPicture to_picture_;
    bool first_ = true;             // nothing stored since the fit
    std::vector<Rect> pending_;     // changes of the mirror not yet in a stored picture
    std::deque<Stored> stored_;     // our latest stored pictures, oldest first
};

}  // namespace recorder_capture::x11
