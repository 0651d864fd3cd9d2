/*
 * Tests VideoCapture on a FakePlatform, covering both the stream path and the screenshot grabber.
 * On the stream path, pictures are stored into a FrameSlot, and these tests expect them as Bgra.
 * The grabber gives Rgba and is used when CAPTURE_VARIABLE is exactly "fake" or when the stream
 * fails to start. Each test fixes the variable through ScopedEnv, spawns with spawn_on, and polls
 * a RecordingSink's shared record. It then ends the capture through the stop flag and join, by
 * letting failures end the thread, or by dropping the handle, and checks the stats and log lines.
 * Frame indices must run 0, 1, 2… with no gap, since missed ticks are filled with copies.
 */
#include <gtest/gtest.h>

#include <thread>

#include "recorder_capture/video.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/testing/log_lines.hpp"
#include "recorder_core/testing/scoped_env.hpp"
#include "video_fakes.hpp"

namespace {

using namespace recorder_capture::video;
using namespace std::chrono_literals;
using recorder_capture::CaptureError;
using recorder_capture::stream::FrameSlot;
using recorder_core::VideoFrame;
using recorder_core::VideoSource;
using recorder_core::testing::ScopedEnv;
using video_test::FakeGrabber;
using video_test::FakePlatform;
using video_test::RecordingSink;
using video_test::solid_picture;

// Builds a configuration for monitor 1 starting now, at `fps` frames per second (30 by default),
// with 1920 and 1080 passed as they are.
VideoCaptureConfig config(std::uint32_t fps = 30) {
    return VideoCaptureConfig{VideoSource::monitor(1), std::chrono::steady_clock::now(), fps, 1920, 1080};
}

Sinks recording(const std::shared_ptr<RecordingSink::Shared>& seen) {
    Sinks sinks;
    sinks.push_back(std::make_unique<RecordingSink>(seen));
    return sinks;
}

// Polls every 5 ms for up to 30 s. A failed ASSERT inside this void helper ends only the helper,
// so the calling test goes on afterwards.
void wait_for_frames(const std::shared_ptr<RecordingSink::Shared>& seen, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (seen->size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GE(seen->size(), n);
}

// New pictures among the frames: a frame that repeats the one before shares its buffer.
std::size_t new_pictures(const std::vector<VideoFrame>& frames) {
    std::size_t n = 0;
    // The first frame always counts, and every later frame counts when its buffer pointer differs
    // from the one before. For example, buffers A A B B A give 3.
    for (std::size_t i = 0; i < frames.size(); ++i) n += i == 0 || frames[i].data.get() != frames[i - 1].data.get();
    return n;
}

// Until the sinks got `n` new pictures, however many ticks a loaded machine made them repeat.
void wait_for_pictures(const std::shared_ptr<RecordingSink::Shared>& seen, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (new_pictures(seen->snapshot()) < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(new_pictures(seen->snapshot()), n);
}

// Every tick from 0 on, in order: missed ticks are filled with copies, however long the stall.
void expect_consecutive(const std::vector<VideoFrame>& frames) {
    // An empty record passes.
    if (frames.empty()) return;
    ASSERT_EQ(frames[0].index, 0u);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].index, frames[i - 1].index + 1)
            << "frame " << i << ": tick " << frames[i - 1].index << " then " << frames[i].index;
    }
}

void store_picture(FrameSlot& slot, std::uint8_t value) {
    // 32 bytes make a 4x2 picture whose rows are 16 bytes apart, that is 4 pixels of 4 bytes each.
    std::vector<std::uint8_t> p(32, value);
    slot.store(4, 2, 16, p.data(), p.size());
}

// The stream stores a single picture at start and nothing more. Every frame must therefore share
// the first frame's buffer, only one is counted as captured, and all the others are duplicates.
// The grabber is never opened, and the stream is released once the thread has been joined.
TEST(VideoCapture, StreamRepeatsAnUnchangedPictureSharingItsBuffer) {
    const recorder_core::testing::LogLines logged;
    ScopedEnv env;
    env.unset(CAPTURE_VARIABLE);
    auto platform = std::make_shared<FakePlatform>();
    platform->on_stream_start = [](FrameSlot& slot) { store_picture(slot, 9); };
    auto seen = std::make_shared<RecordingSink::Shared>();
    // The thread stalls once among the repeats released after their hold: the ticks it missed
    // then are filled after repeats dated later than the picture.
    seen->stall_at = 4;
    seen->stall = 120ms;

    auto capture = VideoCapture::spawn_on(platform, config(100), recording(seen));
    ASSERT_TRUE(capture.ok()) << capture.error().display();
    wait_for_frames(seen, 120);
    capture->stop_flag()->store(true);
    auto stats = capture->join();
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(platform->grabber_opens, 0);
    EXPECT_EQ(*platform->streams_alive, 0);  // dropped with the thread

    const auto frames = seen->snapshot();
    expect_consecutive(frames);
    for (const auto& f : frames) {
        EXPECT_EQ(f.format, recorder_core::PixelFormat::Bgra);
        EXPECT_EQ(f.data.get(), frames[0].data.get());
        EXPECT_EQ(f.width, 4u);
        EXPECT_EQ(f.stride, 16u);
    }
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i].timestamp, frames[i - 1].timestamp);
    EXPECT_EQ(stats->captured, 1u);
    EXPECT_EQ(stats->captured + stats->duplicated, frames.size());
    EXPECT_EQ(logged.containing("capture vidéo terminée").size(), 1u);
    // The end-of-capture log line appears once and carries the stats' debug text.
    EXPECT_EQ(logged.containing(stats->debug()).size(), 1u);
}

// After three frames, the test stores a second picture in the slot and waits up to 5 s for a frame
// whose first byte is 2. The stats must count exactly two captured pictures.
TEST(VideoCapture, NewStreamPicturesReachTheSinks) {
    ScopedEnv env;
    env.unset(CAPTURE_VARIABLE);
    auto platform = std::make_shared<FakePlatform>();
    platform->on_stream_start = [](FrameSlot& slot) { store_picture(slot, 1); };
    auto seen = std::make_shared<RecordingSink::Shared>();
    auto capture = VideoCapture::spawn_on(platform, config(100), recording(seen));
    ASSERT_TRUE(capture.ok());
    wait_for_frames(seen, 3);
    store_picture(*platform->slot, 2);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto frames = seen->snapshot();
        if ((*frames.back().data)[0] == 2) break;
        std::this_thread::sleep_for(5ms);
    }
    capture->stop_flag()->store(true);
    auto stats = capture->join();
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(stats->captured, 2u);
    const auto frames = seen->snapshot();
    expect_consecutive(frames);
    EXPECT_EQ((*frames.back().data)[0], 2);
}

// Only the exact value "fake" forces the grabber: it is opened once, no stream starts, and frames
// are Rgba. Changing the case, adding a space on either side or leaving the value empty keeps the
// stream, with Bgra frames. In neither case is a fallback warning logged. The count is read before
// each spawn because the log record is shared by every pass of the loop.
TEST(VideoCapture, CaptureVariableForcesTheGrabberOnlyWhenExact) {
    const recorder_core::testing::LogLines logged;
    struct Case {
        const char* value;
        bool forced;
    };
    for (const Case c : {Case{"fake", true}, Case{"Fake", false}, Case{" fake", false}, Case{"fake ", false},
                         Case{"", false}}) {
        ScopedEnv env;
        env.set(CAPTURE_VARIABLE, c.value);
        auto platform = std::make_shared<FakePlatform>();
        platform->on_stream_start = [](FrameSlot& slot) { store_picture(slot, 1); };
        auto seen = std::make_shared<RecordingSink::Shared>();
        const auto warnings_before = logged.containing("repli sur").size();
        auto capture = VideoCapture::spawn_on(platform, config(100), recording(seen));
        ASSERT_TRUE(capture.ok());
        wait_for_frames(seen, 2);
        capture->stop_flag()->store(true);
        ASSERT_TRUE(capture->join().ok());
        EXPECT_EQ(platform->stream_starts, c.forced ? 0 : 1) << c.value;
        EXPECT_EQ(platform->grabber_opens, c.forced ? 1 : 0) << c.value;
        EXPECT_EQ(seen->snapshot()[0].format,
                  c.forced ? recorder_core::PixelFormat::Rgba : recorder_core::PixelFormat::Bgra);
        EXPECT_EQ(logged.containing("repli sur").size(), warnings_before) << "no warning when forced";
    }
}

// When the stream fails to start, spawn falls back to the grabber and logs one WARN line from
// recorder_capture::video, with the stream error appended.
TEST(VideoCapture, StreamFailureFallsBackWithOneWarning) {
    const recorder_core::testing::LogLines logged;
    ScopedEnv env;
    env.unset(CAPTURE_VARIABLE);
    auto platform = std::make_shared<FakePlatform>();
    platform->stream_error = CaptureError::stream("X11, extensions : MIT-SHM absente");
    auto seen = std::make_shared<RecordingSink::Shared>();
    auto capture = VideoCapture::spawn_on(platform, config(100), recording(seen));
    ASSERT_TRUE(capture.ok());
    // The wait counts new pictures rather than frames, because repeats that fill missed ticks
    // would reach a frame count early.
    wait_for_pictures(seen, 5);
    capture->stop_flag()->store(true);
    auto stats = capture->join();
    ASSERT_TRUE(stats.ok());

    const auto warnings = logged.containing("capture en flux indisponible");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("WARN"), std::string::npos);
    EXPECT_NE(warnings[0].find("recorder_capture::video"), std::string::npos);
    EXPECT_NE(warnings[0].find("capture en flux indisponible, repli sur fake : capture en flux : X11, extensions : "
                               "MIT-SHM absente"),
              std::string::npos);

    // Every grab is a new picture: no repeats except for missed ticks.
    const auto frames = seen->snapshot();
    expect_consecutive(frames);
    EXPECT_EQ(frames[0].format, recorder_core::PixelFormat::Rgba);
    EXPECT_EQ(stats->captured + stats->duplicated, frames.size());
    // Every successful grab is a new buffer, so the captured count equals the number of distinct
    // pictures.
    EXPECT_EQ(stats->captured, new_pictures(frames));
    EXPECT_GE(stats->captured, 5u);
}

// Here the stream never receives a picture. spawn itself blocks for at least FIRST_PICTURE_WAIT,
// then drops the stream before opening the grabber, and logs the fallback once.
TEST(VideoCapture, StreamWithoutFirstPictureFallsBackAfterThreeSeconds) {
    const recorder_core::testing::LogLines logged;
    ScopedEnv env;
    env.unset(CAPTURE_VARIABLE);
    auto platform = std::make_shared<FakePlatform>();
    auto seen = std::make_shared<RecordingSink::Shared>();
    const auto started = std::chrono::steady_clock::now();
    auto capture = VideoCapture::spawn_on(platform, config(), recording(seen));
    ASSERT_TRUE(capture.ok());
    EXPECT_GE(std::chrono::steady_clock::now() - started, FIRST_PICTURE_WAIT);
    EXPECT_EQ(*platform->streams_alive, 0);  // the stream was dropped before the fallback
    EXPECT_EQ(platform->grabber_opens, 1);
    const auto warnings = logged.containing("repli sur fake : ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("repli sur fake : capture en flux : aucune image reçue"), std::string::npos);
}

// With the grabber forced, an open error is returned by spawn itself. A grabber whose first grab
// fails makes spawn fail with that grab's error.
TEST(VideoCapture, GrabberStartFailuresAreReturned) {
    ScopedEnv env;
    env.set(CAPTURE_VARIABLE, "fake");
    {
        auto platform = std::make_shared<FakePlatform>();
        platform->open_grabber_fn = [] {
            return FakePlatform::GrabberResult(recorder_core::Err(CaptureError::source_not_found(VideoSource::window(7))));
        };
        auto capture = VideoCapture::spawn_on(platform, config(), {});
        ASSERT_FALSE(capture.ok());
        EXPECT_EQ(capture.error().display(), "source vidéo introuvable : Window(7)");
    }
    {
        auto platform = std::make_shared<FakePlatform>();
        platform->open_grabber_fn = [] {
            return FakePlatform::GrabberResult(std::unique_ptr<ScreenshotGrabber>(std::make_unique<FakeGrabber>(
                [] { return recorder_core::Result<recorder_capture::stream::Picture, CaptureError>(
                         recorder_core::Err(CaptureError::screenshot("X11, image : erreur X BadMatch (requête 73.0)"))); })));
        };
        auto capture = VideoCapture::spawn_on(platform, config(), {});
        ASSERT_FALSE(capture.ok());
        EXPECT_EQ(capture.error(), CaptureError::screenshot("X11, image : erreur X BadMatch (requête 73.0)"));
    }
}

// The first grab succeeds and every later one fails. At 500 fps the thread ends on its own, and
// join is called without setting the stop flag. The result is too_many_failures with 90 and the
// last error, and no end-of-capture line is logged.
TEST(VideoCapture, NinetyFailedGrabsEndTheThreadWithoutTheEndLog) {
    const recorder_core::testing::LogLines logged;
    ScopedEnv env;
    env.set(CAPTURE_VARIABLE, "fake");
    auto platform = std::make_shared<FakePlatform>();
    auto grabs = std::make_shared<std::atomic<int>>(0);
    platform->open_grabber_fn = [grabs] {
        return FakePlatform::GrabberResult(std::unique_ptr<ScreenshotGrabber>(std::make_unique<FakeGrabber>(
            [grabs]() -> recorder_core::Result<recorder_capture::stream::Picture, CaptureError> {
                if ((*grabs)++ == 0) return solid_picture(1);
                return recorder_core::Err(CaptureError::screenshot("fenêtre disparue"));
            })));
    };
    auto seen = std::make_shared<RecordingSink::Shared>();
    auto capture = VideoCapture::spawn_on(platform, config(500), recording(seen));
    ASSERT_TRUE(capture.ok());
    auto result = capture->join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), CaptureError::too_many_failures(90, "capture d'écran : fenêtre disparue"));
    EXPECT_TRUE(logged.containing("capture vidéo terminée").empty());
    const auto frames = seen->snapshot();
    expect_consecutive(frames);
    // The first picture, then 89 repeats while failing (more when ticks were missed).
    EXPECT_GE(frames.size(), 90u);
}

// The slot is given an error after three frames. The running thread then ends with
// too_many_failures(90, …), and no fallback to the grabber happens once capture has started.
TEST(VideoCapture, StreamThatDiesWhileRunningEndsWithItsError) {
    ScopedEnv env;
    env.unset(CAPTURE_VARIABLE);
    auto platform = std::make_shared<FakePlatform>();
    platform->on_stream_start = [](FrameSlot& slot) { store_picture(slot, 1); };
    auto seen = std::make_shared<RecordingSink::Shared>();
    auto capture = VideoCapture::spawn_on(platform, config(500), recording(seen));
    ASSERT_TRUE(capture.ok());
    wait_for_frames(seen, 3);
    platform->slot->set_error("fenêtre fermée");
    auto result = capture->join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), CaptureError::too_many_failures(90, "capture en flux : fenêtre fermée"));
    EXPECT_EQ(platform->grabber_opens, 0);  // no fallback once running
    expect_consecutive(seen->snapshot());
}

TEST(VideoCapture, ThreadThatDiesBeforeReportingIsThreadDied) {
    ScopedEnv env;
    env.unset(CAPTURE_VARIABLE);
    auto platform = std::make_shared<FakePlatform>();
    // The platform throws when the stream starts, and spawn reports thread_died.
    platform->throw_on_start = true;
    auto capture = VideoCapture::spawn_on(platform, config(), {});
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(capture.error(), CaptureError::thread_died());
}

// At 1 fps, a stop set just after frame 0 takes effect only after the tick the thread is sleeping
// towards. Exactly two frames are therefore recorded, and the end line is still logged once.
TEST(VideoCapture, StopDuringALongTickEndsAfterIt) {
    const recorder_core::testing::LogLines logged;
    ScopedEnv env;
    env.set(CAPTURE_VARIABLE, "fake");
    auto platform = std::make_shared<FakePlatform>();
    auto seen = std::make_shared<RecordingSink::Shared>();
    auto capture = VideoCapture::spawn_on(platform, config(1), recording(seen));
    ASSERT_TRUE(capture.ok());
    wait_for_frames(seen, 1);
    const auto stopped_at = std::chrono::steady_clock::now();
    capture->stop_flag()->store(true);
    auto stats = capture->join();
    ASSERT_TRUE(stats.ok());
    // Generous (a loaded machine wakes the thread late): the count below tells the ticks.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s);
    EXPECT_EQ(seen->size(), 2u);  // tick 0, then the tick it was sleeping towards
    EXPECT_EQ(logged.containing("capture vidéo terminée").size(), 1u);
}

// A sink whose want of frames the test switches, as a preview is paused and resumed.
class SwitchedSink final : public VideoSink {
public:
    SwitchedSink(std::shared_ptr<RecordingSink::Shared> seen, std::shared_ptr<std::atomic<bool>> wants)
        : inner_(std::move(seen)), wants_(std::move(wants)) {}
    bool push(const VideoFrame& frame) override { return inner_.push(frame); }
    bool wants_frames() const override { return wants_->load(); }

private:
    RecordingSink inner_;
    std::shared_ptr<std::atomic<bool>> wants_;
};

// While no sink wants frames, the capture neither takes from the stream nor pushes anything. When
// frames are wanted again, the latest picture is shown, and indices stay consecutive across the
// rest because the ticks missed meanwhile are filled.
TEST(VideoCapture, RestsWhileNoSinkWantsFramesAndShowsWhatChangedMeanwhileAfter) {
    ScopedEnv env;
    env.unset(CAPTURE_VARIABLE);
    auto platform = std::make_shared<FakePlatform>();
    platform->on_stream_start = [](FrameSlot& slot) { store_picture(slot, 1); };
    auto seen = std::make_shared<RecordingSink::Shared>();
    auto wants = std::make_shared<std::atomic<bool>>(true);
    Sinks sinks;
    sinks.push_back(std::make_unique<SwitchedSink>(seen, wants));
    auto capture = VideoCapture::spawn_on(platform, config(100), std::move(sinks));
    ASSERT_TRUE(capture.ok());
    wait_for_frames(seen, 3);

    wants->store(false);
    // Once the tick under way is done, nothing is taken from the stream and nothing pushed.
    auto settled = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto before = std::make_pair(seen->size(), platform->slot->last_take());
            std::this_thread::sleep_for(300ms);
            if (std::make_pair(seen->size(), platform->slot->last_take()) == before) return before;
        }
        return std::make_pair(std::size_t{0}, std::optional<std::chrono::steady_clock::time_point>{});
    };
    const auto resting = settled();
    ASSERT_GT(resting.first, 0u) << "the capture never rested";
    // Another 400 ms with nothing pushed and nothing taken confirms the rest.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(seen->size(), resting.first);
    EXPECT_EQ(platform->slot->last_take(), resting.second);

    store_picture(*platform->slot, 2);
    wants->store(true);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && (*seen->snapshot().back().data)[0] != 2) {
        std::this_thread::sleep_for(5ms);
    }
    capture->stop_flag()->store(true);
    auto stats = capture->join();
    ASSERT_TRUE(stats.ok());
    const auto frames = seen->snapshot();
    EXPECT_EQ((*frames.back().data)[0], 2);
    expect_consecutive(frames);
}

TEST(VideoCapture, DroppingTheHandleStopsTheThreadAndClosesTheEncoderInput) {
    ScopedEnv env;
    env.set(CAPTURE_VARIABLE, "fake");
    auto platform = std::make_shared<FakePlatform>();
    // A bounded channel holding 8 frames feeds a FrameChannelSink, in the way an encoder would
    // receive frames.
    auto [tx, rx] = recorder_core::channel::bounded<VideoFrame>(8);
    Sinks sinks;
    sinks.push_back(std::make_unique<FrameChannelSink>(std::move(tx)));
    {
        auto capture = VideoCapture::spawn_on(platform, config(100), std::move(sinks));
        ASSERT_TRUE(capture.ok());
        auto first = rx.recv_timeout(5s);
        ASSERT_TRUE(first.ok());
        EXPECT_EQ(first->index, 0u);
    }
    // The thread ended and dropped its sinks: the encoder side drains and then sees the end.
    for (;;) {
        auto r = rx.recv_timeout(1s);
        if (r.status != recorder_core::channel::RecvStatus::Ok) {
            EXPECT_TRUE(r.disconnected());
            break;
        }
    }
}

}  // namespace
