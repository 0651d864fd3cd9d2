/*
 * Exercises FrameSlot, which hands the latest stored picture to readers. A store copies pixels
 * into a pooled buffer and bumps the sequence. A take through a FrameSlotReader returns that
 * picture only if the reader has not yet seen it, and each reader keeps its own place. A buffer is
 * reused only once no Picture refers to it; when all POOL_CAPACITY buffers are held, stores fail
 * instead of allocating. A BufferPool handed to successive slots carries both its buffers and its
 * picture numbering across them. Also checks reader_resting and output_size.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "recorder_capture/stream.hpp"

namespace {

using namespace recorder_capture::stream;

// The default 16 bytes is a 2x2 picture at 4 bytes per pixel, which matches the 8-byte rows that
// store uses.
std::vector<std::uint8_t> pixels(std::uint8_t value, std::size_t n = 16) { return std::vector<std::uint8_t>(n, value); }

void store(FrameSlot& slot, std::uint8_t value) {
    auto p = pixels(value);
    slot.store(2, 2, 8, p.data(), p.size());
}

// Fails the test unless the take succeeded and held a picture, then returns that picture.
Picture take_picture(FrameSlot& slot, FrameSlotReader& reader) {
    auto taken = slot.take(reader);
    EXPECT_TRUE(taken.ok());
    EXPECT_TRUE(taken.value().has_value());
    return *taken.value();
}

TEST(FrameSlot, TakesOnlyWhatIsNewToTheReader) {
    FrameSlot slot;
    FrameSlotReader reader;
    // On a slot that has never been stored into, a take succeeds but carries no picture; it is not
    // an error.
    auto none = slot.take(reader);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());

    store(slot, 7);
    const Picture p = take_picture(slot, reader);
    EXPECT_EQ(p.width, 2u);
    EXPECT_EQ(p.height, 2u);
    EXPECT_EQ(p.bytes_per_row, 8u);
    // A plain store labels its pixels Bgra.
    EXPECT_EQ(p.format, recorder_core::PixelFormat::Bgra);
    EXPECT_EQ(*p.data, pixels(7));
    EXPECT_FALSE(slot.take(reader).value().has_value());

    // Two stores between takes: only the latest is seen.
    store(slot, 8);
    store(slot, 9);
    EXPECT_EQ(*take_picture(slot, reader).data, pixels(9));
    // The sequence counts every store, including 8, which no reader ever took: stores of 7, 8 and
    // 9 give 3.
    EXPECT_EQ(slot.sequence(), 3u);

    // Each reader keeps its own place.
    FrameSlotReader other;
    EXPECT_EQ(*take_picture(slot, other).data, pixels(9));
}

TEST(FrameSlot, ReusesOnlyBuffersNobodyHolds) {
    FrameSlot slot;
    FrameSlotReader reader;
    store(slot, 1);
    Picture held = take_picture(slot, reader);
    const auto* held_buffer = held.data.get();

    store(slot, 2);  // the first buffer is held: a new one
    Picture second = take_picture(slot, reader);
    EXPECT_NE(second.data.get(), held_buffer);
    EXPECT_EQ(*held.data, pixels(1));  // never overwritten while held

    held = {};
    store(slot, 3);  // the first buffer is free again (the second is still the latest)
    Picture third = take_picture(slot, reader);
    EXPECT_EQ(third.data.get(), held_buffer);
    EXPECT_EQ(*third.data, pixels(3));
    EXPECT_EQ(*second.data, pixels(2));
    // Two buffers in all: the first one reused here, and the second, still held by second.
    EXPECT_EQ(slot.pooled(), 2u);

    // A picture of another size grows or shrinks the reused buffer.
    second = {};
    auto big = pixels(4, 64);
    // 4x4 pixels at 16 bytes per row need 64 bytes, four times the buffer's earlier 16.
    slot.store(4, 4, 16, big.data(), big.size());
    Picture grown = take_picture(slot, reader);
    EXPECT_EQ(grown.data->size(), 64u);
    EXPECT_EQ(grown.width, 4u);
}

TEST(FrameSlot, WithEveryBufferHeldAStoreWaitsInsteadOfAllocating) {
    FrameSlot slot;
    FrameSlotReader reader;
    std::vector<Picture> held;
    // Every picture taken is kept in held, so each store must take a new buffer until the pool is
    // full.
    for (std::size_t i = 0; i < FrameSlot::POOL_CAPACITY; ++i) {
        ASSERT_TRUE(slot.can_store());
        auto p = pixels(static_cast<std::uint8_t>(i));
        ASSERT_TRUE(slot.store(2, 2, 8, p.data(), p.size()));
        held.push_back(take_picture(slot, reader));
    }
    // All of them are read somewhere: nothing is stored, nothing new is made.
    EXPECT_FALSE(slot.can_store());
    auto late = pixels(99);
    // The refused store gets no number: the sequence stays at POOL_CAPACITY.
    EXPECT_FALSE(slot.store(2, 2, 8, late.data(), late.size()));
    EXPECT_EQ(slot.pooled(), FrameSlot::POOL_CAPACITY);
    EXPECT_EQ(slot.sequence(), FrameSlot::POOL_CAPACITY);
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(*held[i].data, pixels(static_cast<std::uint8_t>(i)));

    // One released: the next store reuses it.
    const auto* released = held[3].data.get();
    // Erasing that Picture drops the only reference to its buffer, so the pool may hand the buffer
    // out again.
    held.erase(held.begin() + 3);
    ASSERT_TRUE(slot.can_store());
    ASSERT_TRUE(slot.store(2, 2, 8, late.data(), late.size()));
    const Picture reused = take_picture(slot, reader);
    EXPECT_EQ(reused.data.get(), released);
    EXPECT_EQ(*reused.data, late);
}

TEST(FrameSlot, SuccessiveCapturesShareOnePool) {
    auto pool = std::make_shared<BufferPool>();
    const std::vector<std::uint8_t>* first_buffer = nullptr;
    {
        FrameSlot preview(pool);
        FrameSlotReader reader;
        store(preview, 1);
        first_buffer = take_picture(preview, reader).data.get();
    }
    // The first slot has been destroyed, but its buffer stayed in the shared pool and is reused
    // here; first_buffer is compared only as an address and never read.
    FrameSlot take(pool);
    FrameSlotReader reader;
    store(take, 2);
    const Picture p = take_picture(take, reader);
    EXPECT_EQ(p.data.get(), first_buffer);
    EXPECT_EQ(pool->size(), 1u);
    // Numbered after the first capture's picture, not from 1 again.
    EXPECT_EQ(p.number, 2u);
}

TEST(FrameSlot, APictureCarriesItsNumberAndTheRowsThatChanged) {
    FrameSlot slot;
    FrameSlotReader reader;
    auto p = pixels(1);
    slot.store(2, 2, 8, p.data(), p.size());
    // Only the latest store is taken, so the picture is number 2 and carries the span of rows 1 to
    // 2 as changed.
    slot.store(2, 2, 8, p.data(), p.size(), RowSpan{1, 2});
    const Picture second = take_picture(slot, reader);
    EXPECT_EQ(second.number, 2u);
    EXPECT_EQ(second.changed_top, 1u);
    EXPECT_EQ(second.changed_bottom, 2u);
}

TEST(FrameSlot, APictureCarriesWhenTheScreenWasReadAndTheReaderTellsItsNextTick) {
    FrameSlot slot;
    FrameSlotReader reader;
    auto p = pixels(1);
    const auto read_at = std::chrono::steady_clock::now() - std::chrono::milliseconds(300);
    // store_with lets a filler write straight into the buffer and records when the screen was
    // read; a plain store leaves grabbed empty.
    slot.store_with(2, 2, 8, p.size(), [&](std::uint8_t* out, std::uint64_t) { std::copy(p.begin(), p.end(), out); },
                    {}, nullptr, read_at);
    EXPECT_EQ(take_picture(slot, reader).grabbed, read_at);
    slot.store(2, 2, 8, p.data(), p.size());
    EXPECT_EQ(take_picture(slot, reader).grabbed, std::nullopt);

    // next_tick is empty until it is set, and afterwards returns exactly the time that was set.
    EXPECT_EQ(slot.next_tick(), std::nullopt);
    const auto tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    slot.set_next_tick(tick);
    EXPECT_EQ(slot.next_tick(), tick);
}

// A filler may rewrite only what changed since the picture its buffer still holds: it must be
// told that picture truly, and nothing for a new or resized buffer.
TEST(FrameSlot, TheFillerIsToldWhichPictureItsBufferStillHolds) {
    FrameSlot slot;
    FrameSlotReader reader;
    std::vector<std::uint64_t> told;
    // Records which picture each filler call is told its buffer holds, and returns the stored
    // picture's number through the out pointer.
    auto store_size = [&](std::size_t length) {
        std::uint64_t number = 0;
        EXPECT_TRUE(slot.store_with(
            2, 2, 8, length, [&](std::uint8_t*, std::uint64_t holds) { told.push_back(holds); }, {}, &number));
        return number;
    };
    const std::uint64_t first = store_size(16);  // a new buffer
    Picture held = take_picture(slot, reader);
    store_size(16);                              // the first is held: another new one
    held = {};
    const std::uint64_t third = store_size(16);  // the first buffer again, still holding picture 1
    store_size(16);                              // the second buffer, holding picture 2
    store_size(32);                              // the first buffer, resized: nothing known
    // Traced: a new buffer holds nothing (0); the first buffer is held, so another new one (0);
    // the first buffer is free again and still holds picture first; the second buffer holds
    // first+1; at 32 bytes the first buffer is resized, so its contents no longer count (0).
    EXPECT_EQ(told, (std::vector<std::uint64_t>{0, 0, first, first + 1, 0}));
    EXPECT_EQ(third, first + 2);
}

TEST(FrameSlot, StopsAcceptingAndReportsTheStreamError) {
    FrameSlot slot;
    FrameSlotReader reader;
    // While the slot is not accepting, a store is dropped without taking a number, so the sequence
    // stays 0.
    slot.set_accepting(false);
    store(slot, 1);
    EXPECT_EQ(slot.sequence(), 0u);
    EXPECT_FALSE(slot.take(reader).value().has_value());

    slot.set_accepting(true);
    store(slot, 2);
    slot.set_error("fenêtre fermée");
    // The error comes back on every take, not just once, and a later set_error replaces its text.
    for (int i = 0; i < 2; ++i) {
        auto taken = slot.take(reader);
        ASSERT_FALSE(taken.ok());
        EXPECT_EQ(taken.error(), recorder_capture::CaptureError::stream("fenêtre fermée"));
        EXPECT_EQ(taken.error().display(), "capture en flux : fenêtre fermée");
    }
    slot.set_error("autre");
    EXPECT_EQ(slot.take(reader).error().text, "autre");
}

TEST(FrameSlot, ConcurrentStoresAndTakesSeeWholePictures) {
    FrameSlot slot;
    std::atomic<std::uint64_t> seen{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // generous
        // Stops once the reader has seen 500 pictures or the deadline passes; a refused store,
        // with all buffers held, yields instead of spinning.
        for (int i = 0; seen < 500 && std::chrono::steady_clock::now() < deadline; ++i) {
            auto p = pixels(static_cast<std::uint8_t>(i), 4096);
            if (!slot.store(32, 32, 128, p.data(), p.size())) std::this_thread::yield();
        }
        done = true;
    });
    FrameSlotReader reader;
    while (!done) {
        auto taken = slot.take(reader);
        // A failed or empty take just loops until the writer finishes.
        if (!taken.ok() || !taken.value()) continue;
        const auto& data = *taken.value()->data;
        ASSERT_EQ(data.size(), 4096u);
        // Buffers are reused only when nobody holds them: a held picture never changes.
        for (std::uint8_t b : data) ASSERT_EQ(b, data[0]);
        ++seen;
    }
    writer.join();
    EXPECT_GE(seen, 500u);
    // However the threads interleave, the pool never grows past its capacity.
    EXPECT_LE(slot.pooled(), FrameSlot::POOL_CAPACITY);
}

// The cases bracket the cutoff: on a 33 ms interval, 400 ms without a take is not resting but 600
// ms is; on 1000 ms, 2000 ms is not but 2600 ms is. A reader that has never taken anything never
// counts as resting.
TEST(FrameSlot, AReaderRestsOnlyWellPastItsOwnInterval) {
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        std::optional<std::chrono::milliseconds> since_take;
        std::chrono::milliseconds interval;
        bool resting;
    } cases[] = {
        {std::nullopt, 33ms, false},  // no take yet: the stream is starting
        {33ms, 33ms, false},
        {400ms, 33ms, false},  // a late reader on a loaded machine
        {600ms, 33ms, true},
        {2000ms, 1000ms, false},  // one picture a second: two intervals are no rest
        {2600ms, 1000ms, true},
    };
    for (const auto& c : cases) {
        std::optional<std::chrono::steady_clock::time_point> last;
        if (c.since_take) last = now - *c.since_take;
        EXPECT_EQ(reader_resting(last, now, c.interval), c.resting)
            << (c.since_take ? c.since_take->count() : -1) << " ms since the take, interval " << c.interval.count();
    }
}

// Shrinks to fit the box, keeps the aspect, never scales up, then rounds each side to an even
// number of at least 2. For example, 4000x10 fits by width at 1920/4000, which makes the height
// 4.8; that rounds to 5 and is made even as 4. 1001x701 already fits and only loses a pixel on
// each side to become even, and 1x1 grows to 2x2.
TEST(OutputSize, FitsTheBoxNeverUpEvenSides) {
    struct Case {
        PictureSize source;
        std::uint32_t max_w, max_h;
        PictureSize expected;
    };
    const Case cases[] = {
        {{3840, 2160}, 1920, 1080, {1920, 1080}},
        {{1920, 1080}, 1920, 1080, {1920, 1080}},
        {{2000, 1400}, 1920, 1080, {1542, 1080}},  // 1542.86 rounds to 1543, made even
        {{1000, 700}, 1920, 1080, {1000, 700}},    // never scaled up
        {{1001, 701}, 1920, 1080, {1000, 700}},
        {{640, 480}, 320, 240, {320, 240}},
        {{1, 1}, 1920, 1080, {2, 2}},
        {{4000, 10}, 1920, 1080, {1920, 4}},
        {{10, 4000}, 1920, 1080, {2, 1080}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(output_size(c.source, c.max_w, c.max_h), c.expected)
            << c.source.width << "x" << c.source.height << " in " << c.max_w << "x" << c.max_h;
    }
}

}  // namespace
