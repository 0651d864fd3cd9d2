#include <gtest/gtest.h>

#include <algorithm>

#include "recorder_capture/video.hpp"
#include "video_fakes.hpp"

namespace {

using namespace recorder_capture::video;
using namespace std::chrono_literals;
using recorder_capture::CaptureError;
using recorder_capture::stream::Picture;
using recorder_core::Err;
using recorder_core::VideoFrame;
using video_test::RecordingSink;
using video_test::solid_picture;

using PictureResult = recorder_core::Result<std::optional<Picture>, CaptureError>;

struct Harness {
    std::shared_ptr<RecordingSink::Shared> seen = std::make_shared<RecordingSink::Shared>();
    FrameDispatcher dispatcher;

    Harness() : dispatcher(make_sinks(seen)) {}
    static Sinks make_sinks(std::shared_ptr<RecordingSink::Shared> seen) {
        Sinks sinks;
        sinks.push_back(std::make_unique<RecordingSink>(std::move(seen)));
        return sinks;
    }
    std::vector<std::uint64_t> indices() {
        std::vector<std::uint64_t> out;
        for (const auto& f : seen->snapshot()) out.push_back(f.index);
        return out;
    }
};

PictureResult fresh(std::uint8_t value) { return std::optional<Picture>(solid_picture(value)); }
PictureResult nothing() { return std::optional<Picture>(); }
PictureResult failed(const char* text) { return Err(CaptureError::screenshot(text)); }

TEST(FrameDispatcher, FirstPictureLateFillsTheTicksBeforeIt) {
    Harness h;
    EXPECT_FALSE(h.dispatcher.on_tick(5, 5, 170ms, fresh(1)));
    EXPECT_EQ(h.indices(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
    const auto frames = h.seen->snapshot();
    for (const auto& f : frames) {
        EXPECT_EQ(f.timestamp, 170ms);
        EXPECT_EQ(f.data.get(), frames.back().data.get());  // shared, never copied
    }
    EXPECT_EQ(h.dispatcher.stats(), (VideoStats{1, 5, 0, 0, 0, 5}));
}

TEST(FrameDispatcher, MissedTicksRepeatTheLastFrameWithItsOwnTimestamp) {
    Harness h;
    h.dispatcher.on_tick(0, 0, 1ms, fresh(1));
    h.dispatcher.on_tick(3, 2, 101ms, fresh(2));
    EXPECT_EQ(h.indices(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
    const auto frames = h.seen->snapshot();
    EXPECT_EQ(frames[1].timestamp, 1ms);
    EXPECT_EQ(frames[2].timestamp, 1ms);
    EXPECT_EQ(frames[1].data.get(), frames[0].data.get());
    EXPECT_EQ(frames[3].timestamp, 101ms);
    EXPECT_EQ((*frames[3].data)[0], 2);
    EXPECT_EQ(h.dispatcher.stats(), (VideoStats{2, 2, 0, 0, 0, 2}));
}

TEST(FrameDispatcher, EveryTickOfALongStallGetsACopyThatLeavesRoomForTheFramesAfterIt) {
    // The encoder's queue of 8: a stall of 150 ticks (the process stopped for 5 s) is filled
    // tick by tick, and the new pictures after it still find room.
    auto [tx, rx] = recorder_core::channel::bounded<VideoFrame>(8);
    Sinks sinks;
    sinks.push_back(std::make_unique<FrameChannelSink>(std::move(tx)));
    FrameDispatcher dispatcher(std::move(sinks));
    dispatcher.on_tick(0, 0, 0ms, fresh(1));
    dispatcher.on_tick(151, 150, 5034ms, fresh(2));
    dispatcher.on_tick(152, 0, 5067ms, fresh(3));
    std::vector<std::uint64_t> indices;
    std::vector<std::uint8_t> values;
    while (auto f = rx.try_recv()) {
        indices.push_back(f->index);
        values.push_back(f->data->at(0));
    }
    ASSERT_EQ(indices.size(), 153u);
    for (std::uint64_t i = 0; i < indices.size(); ++i) EXPECT_EQ(indices[i], i);
    EXPECT_EQ(std::count(values.begin(), values.begin() + 151, 1), 151);
    EXPECT_EQ(values[151], 2);
    EXPECT_EQ(values[152], 3);
    EXPECT_EQ(dispatcher.stats(), (VideoStats{3, 150, 0, 0, 0, 150}));
}

TEST(FrameDispatcher, TickWithoutPictureRepeatsTheLastOrPushesNothing) {
    Harness h;
    h.dispatcher.on_tick(0, 0, 0ms, nothing());
    EXPECT_TRUE(h.indices().empty());
    EXPECT_EQ(h.dispatcher.stats(), (VideoStats{}));

    h.dispatcher.on_tick(1, 0, 34ms, fresh(1));
    h.dispatcher.on_tick(2, 0, 67ms, nothing());
    h.dispatcher.on_tick(4, 1, 134ms, nothing());
    const auto frames = h.seen->snapshot();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(h.indices(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(frames[2].timestamp, 67ms);   // a repeat takes the tick's time
    EXPECT_EQ(frames[3].timestamp, 67ms);   // a filled tick keeps the last frame's
    EXPECT_EQ(frames[4].timestamp, 134ms);
    for (const auto& f : frames) EXPECT_EQ(f.data.get(), frames[0].data.get());
    EXPECT_EQ(h.dispatcher.stats(), (VideoStats{1, 4, 0, 0, 0, 1}));
}

TEST(FrameDispatcher, NinetyConsecutiveFailuresEndTheCapture) {
    Harness h;
    h.dispatcher.on_tick(0, 0, 0ms, fresh(1));
    std::uint64_t tick = 1;
    for (int i = 0; i < 89; ++i) ASSERT_FALSE(h.dispatcher.on_tick(tick++, 0, 0ms, failed("grab")));
    EXPECT_EQ(h.dispatcher.consecutive_failures(), 89u);
    // A success, even without a new picture, resets the count.
    ASSERT_FALSE(h.dispatcher.on_tick(tick++, 0, 0ms, nothing()));
    EXPECT_EQ(h.dispatcher.consecutive_failures(), 0u);
    for (int i = 0; i < 89; ++i) ASSERT_FALSE(h.dispatcher.on_tick(tick++, 0, 0ms, failed("grab")));
    auto ended = h.dispatcher.on_tick(tick++, 0, 0ms, failed("dernier"));
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, CaptureError::too_many_failures(90, "capture d'écran : dernier"));
    EXPECT_EQ(ended->display(),
              "trop d'échecs de capture consécutifs (90), dernier : capture d'écran : dernier");
    // Failed ticks still repeat the last frame so the cadence holds.
    EXPECT_EQ(h.indices().size(), 1u + 89 + 1 + 89);
    EXPECT_EQ(h.dispatcher.stats().failures, 89u + 90);
}

TEST(FrameDispatcher, RefusedPushesCountPerSinkWhileOthersGetEveryFrame) {
    auto [tx, rx] = recorder_core::channel::bounded<VideoFrame>(2);
    auto seen = std::make_shared<RecordingSink::Shared>();
    Sinks sinks;
    sinks.push_back(std::make_unique<FrameChannelSink>(tx));
    sinks.push_back(std::make_unique<RecordingSink>(seen));
    FrameDispatcher dispatcher(std::move(sinks));
    for (std::uint64_t i = 0; i < 5; ++i) dispatcher.on_tick(i, 0, 0ms, fresh(static_cast<std::uint8_t>(i)));
    EXPECT_EQ(dispatcher.stats().dropped, 3u);
    EXPECT_EQ(seen->size(), 5u);
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx.try_recv()->data.get(), seen->snapshot()[0].data.get());  // the channel shares the buffer too

    rx.close();  // the encoder went away
    dispatcher.on_tick(5, 0, 0ms, fresh(5));
    EXPECT_EQ(dispatcher.stats().dropped, 4u);
}

TEST(FrameDispatcher, TheKeptStartOfATakePassesAFullChannelThenTheChannelRefusesAgain) {
    auto [tx, rx] = recorder_core::channel::bounded<VideoFrame>(2);
    Sinks sinks;
    sinks.push_back(std::make_unique<FrameChannelSink>(tx, 1s));
    FrameDispatcher dispatcher(std::move(sinks));
    // The first picture comes at tick 40: the 40 ticks before it are filled at once, then the
    // encoder, still opening, takes nothing until 0.9 s.
    dispatcher.on_tick(40, 0, 400ms, fresh(0));
    for (std::uint64_t i = 41; i < 90; ++i) dispatcher.on_tick(i, 0, std::chrono::milliseconds(i * 10), fresh(1));
    EXPECT_EQ(dispatcher.stats().dropped, 0u);
    EXPECT_EQ(rx.size(), 90u);
    // Past the kept start (1 s from the first frame's 400 ms), a full channel refuses as before.
    dispatcher.on_tick(90, 0, 1400ms, fresh(2));
    dispatcher.on_tick(91, 0, 1410ms, fresh(3));
    EXPECT_EQ(dispatcher.stats().dropped, 2u);
    for (std::uint64_t i = 0; i < 90; ++i) EXPECT_EQ(rx.try_recv()->index, i);
    EXPECT_EQ(rx.try_recv().status, recorder_core::channel::RecvStatus::Empty);
}

// (index, first byte) of every frame a sink got, in order.
std::vector<std::pair<std::uint64_t, std::uint8_t>> placed(RecordingSink::Shared& seen) {
    std::vector<std::pair<std::uint64_t, std::uint8_t>> out;
    for (const auto& f : seen.snapshot()) out.emplace_back(f.index, f.data->at(0));
    return out;
}

// A picture is placed by the tick at which the screen was read, not the tick that took it: on a
// loaded machine the stream stores it, or this thread takes it, ticks later.
TEST(FrameDispatcher, APictureReadBeforeALateTickTakesItsPlaceFromTheTickItWasRead) {
    using Placed = std::vector<std::pair<std::uint64_t, std::uint8_t>>;
    {
        // The capture thread woke three ticks late; the picture was read at tick 2.
        Harness h;
        h.dispatcher.on_tick(0, 0, 0ms, fresh(1), 0);
        h.dispatcher.on_tick(4, 3, 134ms, fresh(2), 2);
        EXPECT_EQ(placed(*h.seen), (Placed{{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 2}}));
        EXPECT_EQ(h.dispatcher.stats(), (VideoStats{2, 3, 0, 0, 0, 3}));
    }
    {
        // Taken on time, but stored two ticks after it was read: the repeats held back since
        // are its own from the tick it was read; what went out already stays.
        auto seen = std::make_shared<RecordingSink::Shared>();
        FrameDispatcher dispatcher(Harness::make_sinks(seen), 3);
        dispatcher.on_tick(0, 0, 0ms, fresh(1), 0);
        for (std::uint64_t i = 1; i <= 5; ++i) dispatcher.on_tick(i, 0, i * 33ms, nothing());
        EXPECT_EQ(placed(*seen), (Placed{{0, 1}, {1, 1}, {2, 1}}));  // ticks 3-5 held
        dispatcher.on_tick(6, 0, 200ms, fresh(2), 4);
        EXPECT_EQ(placed(*seen), (Placed{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}}));
        // Read before what went out already: from the first tick still open.
        dispatcher.on_tick(7, 0, 233ms, fresh(3), 1);
        dispatcher.release_held();
        EXPECT_EQ(placed(*seen), (Placed{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 3}, {6, 3}, {7, 3}}));
        EXPECT_EQ(dispatcher.stats(), (VideoStats{3, 5, 0, 0}));
    }
}

// Held repeats go out dated when they are released; ticks missed after them (the thread woke
// late) must not carry an earlier time than what already reached the sinks.
TEST(FrameDispatcher, TimestampsNeverGoBackAfterHeldRepeats) {
    struct Case {
        const char* name;
        std::uint64_t index, skipped;
        bool picture;
    };
    for (const Case c : {Case{"a stall after held repeats", 12, 6, false},
                         Case{"a short wake-up lateness, then a new picture", 9, 3, true},
                         Case{"a stall, then a new picture", 14, 8, true}}) {
        auto seen = std::make_shared<RecordingSink::Shared>();
        FrameDispatcher dispatcher(Harness::make_sinks(seen), 3);
        dispatcher.on_tick(0, 0, 0ms, fresh(1), 0);
        for (std::uint64_t i = 1; i <= 5; ++i) dispatcher.on_tick(i, 0, i * 33ms, nothing());
        const auto at = c.index * 33ms;
        dispatcher.on_tick(c.index, c.skipped, at, c.picture ? fresh(2) : nothing(),
                           c.picture ? std::optional<std::uint64_t>(c.index) : std::nullopt);
        dispatcher.on_tick(c.index + 1, 0, at + 33ms, nothing());
        dispatcher.release_held(at + 40ms);
        const auto frames = seen->snapshot();
        ASSERT_GE(frames.size(), 2u) << c.name;
        for (std::size_t i = 1; i < frames.size(); ++i) {
            EXPECT_GT(frames[i].index, frames[i - 1].index) << c.name;
            EXPECT_GE(frames[i].timestamp, frames[i - 1].timestamp) << c.name << ", frame " << frames[i].index;
        }
        EXPECT_EQ(frames.back().index, c.index + 1) << c.name;
    }
}

// A dispatcher that holds repeats for 30 ticks, feeding an encoder's queue.
FrameDispatcher holding_into(recorder_core::channel::Sender<VideoFrame> queue) {
    Sinks sinks;
    sinks.push_back(std::make_unique<FrameChannelSink>(std::move(queue)));
    return FrameDispatcher(std::move(sinks), 30);
}

TEST(FrameDispatcher, RepeatsHeldAtTheEndReachAFullEncoderQueue) {
    auto [tx, rx] = recorder_core::channel::bounded<VideoFrame>(2);
    FrameDispatcher dispatcher = holding_into(std::move(tx));
    dispatcher.on_tick(0, 0, 0ms, fresh(1), 0);
    dispatcher.on_tick(1, 0, 33ms, fresh(2), 1);
    for (std::uint64_t i = 2; i < 20; ++i) dispatcher.on_tick(i, 0, i * 33ms, nothing());
    EXPECT_EQ(rx.size(), 2u);
    // The take lasts to its last tick, however full the queue is.
    dispatcher.release_held();
    EXPECT_EQ(dispatcher.stats().dropped, 0u);
    std::uint64_t expected = 0;
    while (auto f = rx.try_recv()) EXPECT_EQ(f->index, expected++);
    EXPECT_EQ(expected, 20u);
}

// A still screen for longer than the queue's bound, then a change: the repeats held meanwhile go
// out ahead of the new picture and must not crowd it out of the queue, or the change would reach
// the file a tick late (the next tick's repeat of it).
TEST(FrameDispatcher, ANewPictureAfterAStillSecondIsNotCrowdedOutByTheHeldRepeats) {
    auto [tx, rx] = recorder_core::channel::bounded<VideoFrame>(8);
    FrameDispatcher dispatcher = holding_into(std::move(tx));
    dispatcher.on_tick(0, 0, 0ms, fresh(1), 0);
    for (std::uint64_t i = 1; i < 20; ++i) dispatcher.on_tick(i, 0, i * 33ms, nothing());
    dispatcher.on_tick(20, 0, 20 * 33ms, fresh(2), 20);
    EXPECT_EQ(dispatcher.stats().dropped, 0u);
    std::vector<std::pair<std::uint64_t, int>> got;
    while (auto f = rx.try_recv()) got.emplace_back(f->index, f->data->front());
    ASSERT_EQ(got.size(), 21u);
    EXPECT_EQ(got.back(), (std::pair<std::uint64_t, int>{20, 2}));

    // The queue still bounds new pictures when the encoder takes none.
    for (std::uint64_t i = 21; i < 40; ++i) dispatcher.on_tick(i, 0, i * 33ms, fresh(static_cast<std::uint8_t>(i)), i);
    EXPECT_EQ(rx.size(), 8u);
    EXPECT_EQ(dispatcher.stats().dropped, 11u);
}

// A tick without a new picture repeats the last one either way; it is late when the screen had
// changed and its picture was not ready (the source was behind), a repeat when the screen was still.
TEST(FrameDispatcher, RepeatsOfAStillScreenAreDuplicatesAndThoseOfALateCaptureAreLate) {
    {
        Harness h;
        h.dispatcher.on_tick(0, 0, 0ms, fresh(1), 0);
        h.dispatcher.on_tick(1, 0, 33ms, nothing(), std::nullopt, true);   // late
        h.dispatcher.on_tick(2, 0, 67ms, nothing(), std::nullopt, false);  // still
        h.dispatcher.on_tick(5, 2, 167ms, nothing(), std::nullopt, true);  // 3, 4 missed and 5: late
        h.dispatcher.on_tick(6, 0, 200ms, fresh(2), 6);
        EXPECT_EQ(h.indices(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(h.dispatcher.stats(), (VideoStats{2, 1, 0, 0, 4, 2}));
    }
    {
        // Repeats held back: a late tick whose picture comes afterwards, read at that tick,
        // shows it and is not late; a late tick whose picture never came stays late.
        auto seen = std::make_shared<RecordingSink::Shared>();
        FrameDispatcher dispatcher(Harness::make_sinks(seen), 30);
        dispatcher.on_tick(0, 0, 0ms, fresh(1), 0);
        dispatcher.on_tick(1, 0, 33ms, nothing(), std::nullopt, true);
        dispatcher.on_tick(2, 0, 67ms, nothing(), std::nullopt, true);
        dispatcher.on_tick(3, 0, 100ms, fresh(2), 2);
        dispatcher.on_tick(4, 0, 133ms, nothing(), std::nullopt, false);
        dispatcher.release_held();
        EXPECT_EQ(dispatcher.stats(), (VideoStats{2, 2, 0, 0, 1}));
    }
}

TEST(VideoStats, KeptRateOnlyWhenTheCaptureFellBehind) {
    struct Case {
        std::uint64_t captured, late;
        std::optional<double> kept;
    };
    const Case cases[] = {
        {600, 0, std::nullopt},      // kept up
        {0, 0, std::nullopt},        // nothing moved
        {590, 25, std::nullopt},     // a few late ticks on a loaded machine
        {10, 29, std::nullopt},      // less than a second's worth late
        {319, 291, 30.0 * 319 / 610},
        {500, 100, 25.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.captured << " captured, " << c.late << " late");
        VideoStats stats;
        stats.captured = c.captured;
        stats.late = c.late;
        stats.duplicated = 1000;  // a still screen's repeats do not count against the capture
        EXPECT_EQ(kept_rate(stats, 30), c.kept);
    }
}

TEST(VideoStats, DebugForm) {
    EXPECT_EQ((VideoStats{1, 2, 3, 4, 5, 6}).debug(),
              "VideoStats { captured: 1, duplicated: 2, dropped: 3, failures: 4, late: 5, missed: 6 }");
}

TEST(CaptureError, Texts) {
    using recorder_core::VideoSource;
    struct Case {
        CaptureError error;
        const char* text;
    };
    const Case cases[] = {
        {CaptureError::screenshot("x"), "capture d'écran : x"},
        {CaptureError::stream("aucune image reçue"), "capture en flux : aucune image reçue"},
        {CaptureError::source_not_found(VideoSource::window(42)), "source vidéo introuvable : Window(42)"},
        {CaptureError::source_not_found(VideoSource::monitor(3)), "source vidéo introuvable : Monitor(3)"},
        {CaptureError::thread_died(), "le thread de capture s'est arrêté de façon inattendue"},
        {CaptureError::too_many_failures(90, "y"), "trop d'échecs de capture consécutifs (90), dernier : y"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// A sink that wants frames or not, and takes 4:2:0 or not.
class ShapedSink final : public VideoSink {
public:
    ShapedSink(bool wants, bool i420) : wants_(wants), i420_(i420) {}
    bool push(const VideoFrame&) override { return true; }
    bool wants_frames() const override { return wants_; }
    bool takes_i420() const override { return i420_; }

private:
    bool wants_, i420_;
};

// The stream may store 4:2:0 pictures only when everything that takes them now can: the
// encoder alone, or beside a preview nobody looks at; never for a shown preview or a test's sink.
TEST(FrameDispatcher, PicturesComeIn420OnlyWhenEverySinkThatWantsThemTakesIt) {
    struct Shape {
        bool wants, i420;
    };
    const struct {
        std::vector<Shape> sinks;
        bool i420;
    } cases[] = {
        {{}, false},
        {{{true, true}}, true},                  // the encoder alone
        {{{false, false}, {true, true}}, true},  // beside a paused preview
        {{{true, false}, {true, true}}, false},  // beside a shown preview
        {{{true, false}}, false},
        {{{false, true}}, false},  // nothing wants frames
    };
    for (const auto& c : cases) {
        Sinks sinks;
        for (const Shape& shape : c.sinks) sinks.push_back(std::make_unique<ShapedSink>(shape.wants, shape.i420));
        FrameDispatcher dispatcher(std::move(sinks));
        EXPECT_EQ(dispatcher.i420_taken(), c.i420) << c.sinks.size() << " sinks";
    }
    auto [tx, rx] = recorder_core::channel::bounded<VideoFrame>(4);
    EXPECT_TRUE(FrameChannelSink(tx).takes_i420());
}

}  // namespace
