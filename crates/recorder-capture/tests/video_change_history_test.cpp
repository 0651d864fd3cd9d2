/*
 * Tests ChangeHistory, which records changed rectangles between stored pictures so that an older
 * buffer can be brought up to date by copying only what changed. restart sets the picture's
 * rectangle and a mapping from mirror coordinates into the picture, and clears what was stored
 * before. add records changes, and stored(n, cursor, format) marks picture n as held with that
 * cursor drawn in that format. changed_since gives the rectangles to copy into a buffer holding
 * picture n, or nothing when the whole picture must be copied; changed_rows gives the row span
 * touched by pending changes and cursors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "recorder_capture/x11/change_history.hpp"

namespace {

using recorder_capture::stream::RowSpan;
using recorder_capture::x11::ChangeHistory;
using recorder_capture::x11::clip;
using recorder_capture::x11::Rect;
using recorder_core::PixelFormat;

// 100x100, so half the picture is 5000 pixels.
const Rect PICTURE{0, 0, 100, 100};

// A mirror stored at its own size: a change is what of it lies in the picture.
ChangeHistory same_size() {
    ChangeHistory h;
    h.restart(PICTURE, [](const Rect& r) { return clip(r, PICTURE); });
    return h;
}

// Picture 1 needs the changes made after it, the cursor drawn into it at (50, 50) and the new
// cursor at (60, 60). Only the count and membership are checked, not the order. Picture 2, with no
// cursor on either side, needs just the pending change.
TEST(ChangeHistory, APictureStillHeldGetsWhatChangedSinceAndTheCursorBothWhereItWasAndWhereItGoes) {
    ChangeHistory h = same_size();
    h.add({Rect{0, 0, 10, 10}});
    h.stored(1, Rect{50, 50, 4, 4}, PixelFormat::Bgra);
    h.add({Rect{20, 0, 10, 10}});
    h.stored(2, std::nullopt, PixelFormat::Bgra);
    h.add({Rect{40, 0, 10, 10}});  // not stored yet

    const auto since_1 = h.changed_since(1, Rect{60, 60, 4, 4}, PixelFormat::Bgra);
    ASSERT_TRUE(since_1);
    // Picture 1's own changes are in its buffer already; the cursor drawn into it is painted over.
    const std::vector<Rect> want{Rect{20, 0, 10, 10}, Rect{40, 0, 10, 10}, Rect{50, 50, 4, 4}, Rect{60, 60, 4, 4}};
    EXPECT_EQ(since_1->size(), want.size());
    for (const Rect& r : want) EXPECT_NE(std::find(since_1->begin(), since_1->end(), r), since_1->end());

    const auto since_2 = h.changed_since(2, std::nullopt, PixelFormat::Bgra);
    ASSERT_TRUE(since_2);
    EXPECT_EQ(*since_2, (std::vector<Rect>{Rect{40, 0, 10, 10}}));
}

TEST(ChangeHistory, ABufferItCannotBringUpToDateIsCopiedWhole) {
    struct Case {
        const char* name;
        std::uint64_t holds;
        PixelFormat format;
    };
    ChangeHistory h = same_size();
    // KEPT + 1 pictures are stored, the last one in I420.
    for (std::uint64_t n = 1; n <= ChangeHistory::KEPT + 1; ++n) {
        h.add({Rect{0, 0, 2, 2}});
        h.stored(n, std::nullopt, n == ChangeHistory::KEPT + 1 ? PixelFormat::I420 : PixelFormat::Bgra);
    }
    const Case cases[] = {
        {"nothing known", 0, PixelFormat::Bgra},
        {"not ours", 999, PixelFormat::Bgra},
        {"older than what is kept", 1, PixelFormat::Bgra},
        {"another format", ChangeHistory::KEPT, PixelFormat::I420},
        {"the latest, in another format", ChangeHistory::KEPT + 1, PixelFormat::Bgra},
    };
    // Nothing is returned for a zero number, an unknown number, picture 1 (which fell out of the
    // kept ones), or a format that differs from the one stored with that picture.
    for (const Case& c : cases) EXPECT_FALSE(h.changed_since(c.holds, std::nullopt, c.format)) << c.name;
    EXPECT_TRUE(h.changed_since(2, std::nullopt, PixelFormat::Bgra)) << "the oldest kept";
}

// MAX_RECTS separate rectangles can still be copied, but one more cannot. A change covering 100x50
// = 5000 pixels, exactly half, is accepted, and one more pixel tips it over.
TEST(ChangeHistory, CopyingEverythingWinsOverTooManyOrTooLargeRectangles) {
    ChangeHistory many = same_size();
    many.stored(1, std::nullopt, PixelFormat::Bgra);
    std::vector<Rect> dots;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(ChangeHistory::MAX_RECTS); ++i) dots.push_back(Rect{i, i, 1, 1});
    many.add(dots);
    EXPECT_TRUE(many.changed_since(1, std::nullopt, PixelFormat::Bgra));
    many.add({Rect{99, 0, 1, 1}});
    EXPECT_FALSE(many.changed_since(1, std::nullopt, PixelFormat::Bgra)) << "one rectangle too many";

    ChangeHistory large = same_size();
    large.stored(1, std::nullopt, PixelFormat::Bgra);
    large.add({Rect{0, 0, 100, 50}});
    EXPECT_TRUE(large.changed_since(1, std::nullopt, PixelFormat::Bgra)) << "half the picture";
    large.add({Rect{0, 50, 1, 1}});
    EXPECT_FALSE(large.changed_since(1, std::nullopt, PixelFormat::Bgra)) << "more than half";
}

// The same 30x20 area changed over four pictures appears once, and the 5x5 change inside it adds
// nothing. The 30x30 change at (90, 90) is clipped to 10x10 inside the picture.
TEST(ChangeHistory, AnAreaChangingPictureAfterPictureIsCopiedOnceAndOnlyInsideThePicture) {
    ChangeHistory h = same_size();
    h.stored(1, std::nullopt, PixelFormat::Bgra);
    for (std::uint64_t n = 2; n < 6; ++n) {
        h.add({Rect{10, 10, 30, 20}});
        h.stored(n, std::nullopt, PixelFormat::Bgra);
    }
    h.add({Rect{12, 12, 5, 5}, Rect{90, 90, 30, 30}});
    const auto rects = h.changed_since(1, std::nullopt, PixelFormat::Bgra);
    ASSERT_TRUE(rects);
    EXPECT_EQ(*rects, (std::vector<Rect>{Rect{10, 10, 30, 20}, Rect{90, 90, 10, 10}}));
}

TEST(ChangeHistory, ChangesOfTheMirrorAreMappedIntoAScaledPicture) {
    ChangeHistory h;
    // The mirror is twice the picture's size.
    h.restart(PICTURE, [](const Rect& r) { return Rect{r.x / 2, r.y / 2, r.width / 2, r.height / 2}; });
    h.stored(1, std::nullopt, PixelFormat::Bgra);
    h.add({Rect{100, 40, 20, 20}});
    EXPECT_EQ(h.changed_since(1, std::nullopt, PixelFormat::Bgra), (std::vector<Rect>{Rect{50, 20, 10, 10}}));
    EXPECT_EQ(h.changed_rows(std::nullopt, std::nullopt), (RowSpan{20, 30}));
}

TEST(ChangeHistory, ChangedRowsCoverThePendingChangesAndTheCursorWithinThePicture) {
    struct Case {
        const char* name;
        std::vector<Rect> changes;
        std::optional<Rect> cursor, last_cursor;
        RowSpan rows;
    };
    // With nothing pending, the span is empty at {100, 100}. Two changes give rows 10 to 45. The
    // old and new cursors together give rows 30 to 78. A cursor straddling an edge is clipped to
    // rows 0 to 4 at the top, or to row 100 at the bottom.
    const Case cases[] = {
        {"nothing", {}, std::nullopt, std::nullopt, RowSpan{100, 100}},
        {"two changes", {Rect{0, 10, 5, 5}, Rect{0, 40, 5, 5}}, std::nullopt, std::nullopt, RowSpan{10, 45}},
        {"the cursor moved down", {}, Rect{0, 70, 8, 8}, Rect{0, 30, 8, 8}, RowSpan{30, 78}},
        {"a cursor half above the top", {}, Rect{0, -4, 8, 8}, std::nullopt, RowSpan{0, 4}},
        {"a cursor half below the bottom", {Rect{0, 50, 5, 5}}, Rect{0, 96, 8, 8}, std::nullopt, RowSpan{50, 100}},
    };
    for (const Case& c : cases) {
        ChangeHistory h = same_size();
        h.stored(1, std::nullopt, PixelFormat::Bgra);
        h.add(c.changes);
        EXPECT_EQ(h.changed_rows(c.cursor, c.last_cursor), c.rows) << c.name;
    }
}

TEST(ChangeHistory, ANewFitForgetsEveryStoredPictureAndItsFirstPictureDiffersEverywhere) {
    ChangeHistory h = same_size();
    // Before any picture is stored, and again after restart, changed_rows gives the default
    // RowSpan.
    EXPECT_EQ(h.changed_rows(std::nullopt, std::nullopt), RowSpan{}) << "the first picture";
    h.stored(1, std::nullopt, PixelFormat::Bgra);
    h.add({Rect{0, 0, 1, 1}});
    h.restart(PICTURE, [](const Rect& r) { return clip(r, PICTURE); });
    EXPECT_FALSE(h.changed_since(1, std::nullopt, PixelFormat::Bgra));
    EXPECT_EQ(h.changed_rows(std::nullopt, std::nullopt), RowSpan{});
    h.stored(2, std::nullopt, PixelFormat::Bgra);
    // After restart and a new stored picture 2, the change added before restart is not carried
    // over.
    EXPECT_EQ(h.changed_since(2, std::nullopt, PixelFormat::Bgra), std::vector<Rect>{}) << "the change before the fit";
}

}  // namespace
