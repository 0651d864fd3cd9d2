#include <gtest/gtest.h>

#include <thread>

#include "recorder_engine/preview.hpp"

namespace {

using namespace recorder_engine::preview;
using namespace std::chrono_literals;
using recorder_core::VideoFrame;

VideoFrame frame_with(std::uint64_t index) {
    VideoFrame f;
    f.index = index;
    f.width = 2;
    f.height = 1;
    f.stride = 8;
    f.data = std::make_shared<const std::vector<std::uint8_t>>(8, static_cast<std::uint8_t>(index));
    return f;
}

struct Counter {
    int calls = 0;
    RepaintCallback callback() {
        return std::make_shared<const std::function<void()>>([this] { ++calls; });
    }
};

TEST(PreviewSlot, GenerationsAndLatestFrame) {
    auto slot = std::make_shared<PreviewSlot>();
    Counter repaints;
    PreviewSink sink(slot, repaints.callback());

    EXPECT_FALSE(slot->latest_since(0).has_value());

    const VideoFrame first = frame_with(1);
    EXPECT_TRUE(sink.push(first));
    auto got = slot->latest_since(0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 1u);
    EXPECT_EQ(got->second.index, 1u);
    EXPECT_EQ(got->second.data.get(), first.data.get());  // shared, not copied

    sink.push(frame_with(2));
    sink.push(frame_with(3));
    got = slot->latest_since(1);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 3u);
    EXPECT_EQ(got->second.index, 3u);
    EXPECT_FALSE(slot->latest_since(3).has_value());  // nothing newer, though a frame is stored

    slot->clear();
    EXPECT_EQ(slot->generation(), 4u);
    EXPECT_FALSE(slot->latest_since(3).has_value());
    EXPECT_FALSE(slot->latest_since(0).has_value());
    sink.push(frame_with(5));
    got = slot->latest_since(4);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second.index, 5u);
}

TEST(PreviewSink, WakesAtMostOncePerIntervalAndNeverWhilePaused) {
    auto slot = std::make_shared<PreviewSlot>();
    Counter repaints;
    slot->set_repaint_interval(std::chrono::hours(1));
    PreviewSink sink(slot, repaints.callback());

    sink.push(frame_with(1));  // the first push always wakes
    EXPECT_EQ(repaints.calls, 1);
    sink.push(frame_with(2));
    EXPECT_EQ(repaints.calls, 1);

    slot->set_repaint_interval(0ns);
    sink.push(frame_with(3));
    sink.push(frame_with(4));
    EXPECT_EQ(repaints.calls, 3);

    slot->set_paused(true);
    sink.push(frame_with(5));
    sink.push(frame_with(6));
    EXPECT_EQ(repaints.calls, 3);
    EXPECT_EQ(slot->latest_since(0)->second.index, 6u);  // still stored while paused
    slot->set_paused(false);
    sink.push(frame_with(7));
    EXPECT_EQ(repaints.calls, 4);

    slot->set_repaint_interval(20ms);
    sink.push(frame_with(8));
    EXPECT_EQ(repaints.calls, 4);
    std::this_thread::sleep_for(25ms);
    sink.push(frame_with(9));
    EXPECT_EQ(repaints.calls, 5);
}

// A paused preview is the capture's cue to rest while nothing else wants frames.
TEST(PreviewSink, WantsFramesOnlyWhileThePreviewIsNotPaused) {
    auto slot = std::make_shared<PreviewSlot>();
    PreviewSink sink(slot, Counter{}.callback());
    EXPECT_TRUE(sink.wants_frames());
    slot->set_paused(true);
    EXPECT_FALSE(sink.wants_frames());
    slot->set_paused(false);
    EXPECT_TRUE(sink.wants_frames());
}

// The capture's pacing repeats the last picture on ticks without a change: those repeats must not
// wake the window, or an idle window redraws at the capture's rate.
TEST(PreviewSink, ARepeatedPictureIsNeitherStoredNorWokenFor) {
    auto slot = std::make_shared<PreviewSlot>();
    Counter repaints;
    PreviewSink sink(slot, repaints.callback());
    VideoFrame picture = frame_with(1);
    sink.push(picture);
    for (std::uint64_t tick = 2; tick < 10; ++tick) {
        picture.index = tick;  // same pixels, next tick
        sink.push(picture);
    }
    EXPECT_EQ(repaints.calls, 1);
    EXPECT_EQ(slot->generation(), 1u);
    sink.push(frame_with(10));
    EXPECT_EQ(repaints.calls, 2);
    EXPECT_EQ(slot->generation(), 2u);
}

// While the preview is paused its sink does not count, and the stream may store 4:2:0 pictures
// for the encoder; those that still reach the sink as it is shown again are not kept: the
// window would take their planes for packed pixels. The packed picture before them stays.
TEST(PreviewSink, NeverStoresAFourTwoZeroPicture) {
    auto slot = std::make_shared<PreviewSlot>();
    Counter repaints;
    PreviewSink sink(slot, repaints.callback());
    EXPECT_FALSE(sink.takes_i420());
    sink.push(frame_with(1));
    VideoFrame planar = frame_with(2);
    planar.format = recorder_core::PixelFormat::I420;
    planar.stride = 2;
    EXPECT_TRUE(sink.push(planar));
    EXPECT_EQ(slot->generation(), 1u);
    EXPECT_EQ(repaints.calls, 1);
    const auto latest = slot->latest_since(0);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->second.index, 1u);
}

TEST(PreviewSlot, ConcurrentPushAndReadNeverGoBack) {
    auto slot = std::make_shared<PreviewSlot>();
    PreviewSink sink(slot, nullptr);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::uint64_t i = 1; i <= 20000; ++i) sink.push(frame_with(i));
        done = true;
    });
    std::uint64_t last_gen = 0, last_index = 0;
    while (!done) {
        if (auto got = slot->latest_since(last_gen)) {
            ASSERT_GE(got->second.index, last_index);
            last_gen = got->first;
            last_index = got->second.index;
        }
    }
    writer.join();
    EXPECT_EQ(slot->latest_since(0)->second.index, 20000u);
}

}  // namespace
