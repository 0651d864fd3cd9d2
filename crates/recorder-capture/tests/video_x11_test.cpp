// Capture of real displays and windows on a private Xvfb, through both paths.

#include <X11/Xauth.h>
#include <gtest/gtest.h>

#include <libyuv/convert.h>
#include <xcb/xcb.h>

#include <deque>
#include <functional>
#include <thread>

#include "recorder_capture/video.hpp"
#include "recorder_capture/x11/connection.hpp"
#include "recorder_capture/x11/stream.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/testing/log_lines.hpp"
#include "recorder_core/testing/threads.hpp"
#include "video_fakes.hpp"
#include "video_test_display.hpp"

namespace {

using namespace recorder_capture::video;
using namespace std::chrono_literals;
using namespace video_test;
using recorder_capture::CaptureError;
using recorder_core::PixelFormat;
using recorder_core::VideoFrame;
using recorder_core::VideoSource;
using recorder_core::testing::ScopedEnv;

struct CaptureRun {
    std::shared_ptr<RecordingSink::Shared> seen = std::make_shared<RecordingSink::Shared>();
    std::optional<VideoCapture> capture;
    std::optional<CaptureError> start_error;

    CaptureRun(VideoSource source, std::uint32_t max_w = 1920, std::uint32_t max_h = 1080) {
        Sinks sinks;
        sinks.push_back(std::make_unique<RecordingSink>(seen));
        auto spawned = VideoCapture::spawn(
            VideoCaptureConfig{source, std::chrono::steady_clock::now(), 30, max_w, max_h}, std::move(sinks));
        if (spawned.ok()) {
            capture.emplace(std::move(spawned).value());
        } else {
            start_error = spawned.error();
        }
    }

    // Waits for a frame that satisfies `wanted`; the last frame seen otherwise.
    // Looks at frames from the `from`-th on.
    std::optional<VideoFrame> wait_for(const std::function<bool(const VideoFrame&)>& wanted, std::size_t min_frames = 1,
                                       std::size_t from = 0, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::size_t looked = from;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto frames = seen->snapshot();
            for (; looked < frames.size(); ++looked) {
                if (frames.size() >= min_frames && wanted(frames[looked])) return frames[looked];
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    VideoStats stop() {
        capture->stop_flag()->store(true);
        auto stats = capture->join();
        EXPECT_TRUE(stats.ok()) << (stats.ok() ? "" : stats.error().display());
        return stats.ok() ? stats.value() : VideoStats{};
    }
};

// Consecutive indices and timestamps that follow the 30 fps ticks: never stamped before an
// earlier frame, never long after its own tick (generous: the ticks filled before the first
// picture carry its tick's time, late when a loaded machine starts the stream slowly), and the
// last tick's own frame at or after it. A grab that stalls (under a sanitizer, or on a loaded
// machine) leaves a copy at every tick it missed.
void expect_steady(const std::vector<VideoFrame>& frames) {
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames[0].index, 0u);
    const auto interval = std::chrono::nanoseconds(33'333'333);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_LT(frames[i].timestamp, interval * static_cast<std::int64_t>(frames[i].index + 1) + 5s);
        if (i > 0) {
            ASSERT_EQ(frames[i].index, frames[i - 1].index + 1)
                << "frame " << i << ": tick " << frames[i - 1].index << " then " << frames[i].index;
            ASSERT_GE(frames[i].timestamp, frames[i - 1].timestamp);
        }
    }
    EXPECT_GE(frames.back().timestamp, interval * static_cast<std::int64_t>(frames.back().index));
}

class X11Capture : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = std::make_unique<PrivateDisplay>(640, 480);
        ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
        display_->set_root_colour(BLUE);
        // Keep the pointer in a corner, away from the colours checked.
        display_->warp_pointer(639, 479);
    }

    std::unique_ptr<PrivateDisplay> display_;
};

TEST_F(X11Capture, DisplayStreamDeliversAStaticScreenOnceThenRepeatsIt) {
    const recorder_core::testing::LogLines logged;
    ScopedEnv env;
    env.unset(CAPTURE_VARIABLE);
    TestWindow window(*display_, {.x = 100, .y = 50, .width = 200, .height = 100, .colour = RED});
    CaptureRun run(VideoSource::monitor(display_->monitor_id()));
    ASSERT_TRUE(run.capture) << run.start_error->display();
    ASSERT_TRUE(run.wait_for([](const VideoFrame&) { return true; }, 20));
    const VideoStats stats = run.stop();

    const auto frames = run.seen->snapshot();
    expect_steady(frames);
    const VideoFrame& last = frames.back();
    EXPECT_EQ(last.width, 640u);
    EXPECT_EQ(last.height, 480u);
    EXPECT_EQ(last.format, PixelFormat::Bgra);
    EXPECT_GE(last.stride, 4u * 640);
    EXPECT_EQ(pixel_at(last, 150, 100), RED);
    EXPECT_EQ(pixel_at(last, 10, 10), BLUE);
    // The fourth byte is left as the server gives it: consumers read the picture as opaque.
    // Nothing changes on screen: no new pictures after the first, only repeats of one buffer.
    EXPECT_LE(stats.captured, 2u);
    EXPECT_EQ(frames[frames.size() - 1].data.get(), frames[frames.size() - 10].data.get());
    EXPECT_EQ(logged.count("capture X11 démarrée"), 1u);
    EXPECT_EQ(logged.count("repli sur"), 0u);
}

TEST_F(X11Capture, ARepaintOfTheSamePixelsIsNoNewPicture) {
    ScopedEnv env;
    env.unset(CAPTURE_VARIABLE);
    TestWindow window(*display_, {.x = 100, .y = 50, .width = 200, .height = 100, .colour = RED});
    CaptureRun run(VideoSource::monitor(display_->monitor_id()));
    ASSERT_TRUE(run.capture) << run.start_error->display();
    ASSERT_TRUE(run.wait_for([](const VideoFrame&) { return true; }, 5));
    // The window paints itself again and again with the same colour: damage, same pixels.
    for (int i = 0; i < 20; ++i) {
        window.set_colour(RED);
        std::this_thread::sleep_for(20ms);
    }
    // Then a real change, which is a new picture whose changed rows cover the window.
    window.set_colour(GREEN);
    auto green = run.wait_for([](const VideoFrame& f) { return pixel_at(f, 150, 100) == GREEN; });
    const VideoStats stats = run.stop();
    ASSERT_TRUE(green && pixel_at(*green, 150, 100) == GREEN);
    EXPECT_LE(stats.captured, 3u) << stats.debug();
    EXPECT_LE(green->changed_top, 50u);
    EXPECT_GE(green->changed_bottom, 150u);
    EXPECT_LT(green->changed_bottom - green->changed_top, 480u) << "only the window's rows changed";
}

TEST_F(X11Capture, DisplayStreamScalesDownToTheBoundingBox) {
    ScopedEnv env;
    env.unset(CAPTURE_VARIABLE);
    TestWindow window(*display_, {.x = 100, .y = 50, .width = 200, .height = 100, .colour = RED});
    CaptureRun run(VideoSource::monitor(display_->monitor_id()), 320, 240);
    ASSERT_TRUE(run.capture) << run.start_error->display();
    auto frame = run.wait_for([](const VideoFrame&) { return true; });
    run.stop();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 320u);
    EXPECT_EQ(frame->height, 240u);
    // The window at 100,50 200x100 lands at 50,25 100x50.
    EXPECT_EQ(pixel_at(*frame, 60, 30), RED);
    EXPECT_EQ(pixel_at(*frame, 140, 70), RED);
    EXPECT_EQ(pixel_at(*frame, 5, 5), BLUE);
    EXPECT_EQ(pixel_at(*frame, 200, 100), BLUE);
}

TEST_F(X11Capture, DisplayStreamFollowsChangesAndTheCursor) {
    ScopedEnv env;
    env.unset(CAPTURE_VARIABLE);
    TestWindow window(*display_, {.x = 100, .y = 50, .width = 200, .height = 100, .colour = RED});
    CaptureRun run(VideoSource::monitor(display_->monitor_id()));
    ASSERT_TRUE(run.capture) << run.start_error->display();
    ASSERT_TRUE(run.wait_for([](const VideoFrame& f) { return pixel_at(f, 150, 100) == RED; }));

    window.set_colour(GREEN);
    ASSERT_TRUE(run.wait_for([](const VideoFrame& f) { return pixel_at(f, 150, 100) == GREEN; }))
        << "a change on screen makes a new picture";

    // The pointer moves onto the window: a new picture with the cursor drawn over the green.
    const std::size_t before = run.seen->size();
    display_->warp_pointer(200, 100);
    auto with_cursor = run.wait_for([](const VideoFrame& f) {
        for (std::uint32_t y = 90; y < 130; ++y) {
            for (std::uint32_t x = 190; x < 230; ++x) {
                if (pixel_at(f, x, y) != GREEN) return true;
            }
        }
        return false;
    }, 1, before);
    const VideoStats stats = run.stop();
    EXPECT_TRUE(with_cursor) << "the cursor is drawn into the picture";
    EXPECT_GE(stats.captured, 3u);
    expect_steady(run.seen->snapshot());
}

// The stream grabs only the damaged rectangles and brings a reused pool buffer up to date with
// what changed since the picture it held: every picture must still be the whole screen as a
// full grab shows it. Changes in several places and pointer moves, with pictures held a while
// as the encoder's queue holds them, so that buffers come back several pictures old. In BGRA
// (a preview takes the pictures), in 4:2:0 (the encoder alone: converted by the stream), where
// every sample must be the one converting the full grab gives, and switching between the two
// every few pictures, as the window's preview pauses and comes back while a take goes on (the
// player's game focused, then the window), so that buffers come back holding the other format.
enum class Formats { Bgra, I420, Switching };

class X11DamagedRectangles : public X11Capture, public ::testing::WithParamInterface<Formats> {};

TEST_P(X11DamagedRectangles, PicturesMatchAFullGrabOfTheScreen) {
    const Formats formats = GetParam();
    bool planar = formats == Formats::I420;
    using recorder_capture::x11::X11Stream;
    namespace stream = recorder_capture::stream;
    const std::array<WindowOptions, 4> places{{{.x = 20, .y = 20, .width = 60, .height = 40, .colour = RED},
                                               {.x = 500, .y = 30, .width = 90, .height = 30, .colour = GREEN},
                                               {.x = 40, .y = 380, .width = 50, .height = 70, .colour = YELLOW},
                                               {.x = 300, .y = 200, .width = 120, .height = 80, .colour = BLACK}}};
    std::vector<std::unique_ptr<TestWindow>> windows;
    for (const auto& options : places) windows.push_back(std::make_unique<TestWindow>(*display_, options));
    auto started = X11Stream::start(VideoSource::monitor(display_->monitor_id()), 30, 640, 480);
    ASSERT_TRUE(started.ok()) << started.error().display();
    auto slot = started.value()->slot();
    slot->set_i420_taken(planar);
    stream::FrameSlotReader reader;
    std::deque<stream::Picture> held;
    std::int16_t pointer_x = 639, pointer_y = 479;

    // The next picture that satisfies `wanted`, the last three kept.
    auto next_picture = [&](const std::function<bool(const stream::Picture&)>& wanted) -> std::optional<stream::Picture> {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto taken = slot->take(reader);
            if (!taken.ok()) return std::nullopt;
            if (auto picture = taken.value()) {
                // The first picture may come before the stream was told; a switch takes effect
                // from the next picture stored.
                if (picture->number > 1 && formats != Formats::Switching) {
                    EXPECT_EQ(picture->format, planar ? PixelFormat::I420 : PixelFormat::Bgra);
                }
                held.push_back(*picture);
                if (held.size() > 3) held.pop_front();
                if (wanted(*picture)) return picture;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    };
    // 4:2:0 samples of a full picture, as libyuv converts it.
    auto to_i420 = [](const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3 / 2);
        std::uint8_t* u = out.data() + static_cast<std::size_t>(w) * h;
        std::uint8_t* v = u + static_cast<std::size_t>(w / 2) * (h / 2);
        libyuv::ARGBToI420(bgra, static_cast<int>(w * 4), out.data(), static_cast<int>(w), u, static_cast<int>(w / 2), v,
                           static_cast<int>(w / 2), static_cast<int>(w), static_cast<int>(h));
        return out;
    };
    // The luma of a colour, to find it in a 4:2:0 picture (the test colours all differ in it).
    auto luma = [&](const Rgb& c) {
        const std::uint8_t block[16] = {c.b, c.g, c.r, 255, c.b, c.g, c.r, 255, c.b, c.g, c.r, 255, c.b, c.g, c.r, 255};
        return to_i420(block, 2, 2)[0];
    };
    auto colour_is = [&](const stream::Picture& p, std::int64_t x, std::int64_t y, const Rgb& colour) {
        if (p.format == PixelFormat::I420) return p.data->data()[y * p.bytes_per_row + x] == luma(colour);
        const std::uint8_t* px = p.data->data() + y * p.bytes_per_row + x * 4;
        return Rgb{px[2], px[1], px[0]} == colour;
    };
    // Every pixel but those under the pointer's image against the server's own full picture.
    auto expect_whole_screen = [&](const stream::Picture& p, int step) {
        xcb_connection_t* c = display_->connection();
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, display_->root(), 0, 0, 640, 480, ~0u), nullptr);
        ASSERT_NE(reply, nullptr);
        const std::uint8_t* full = xcb_get_image_data(reply);
        auto near_pointer = [&](std::int64_t x, std::int64_t y) {
            return x >= pointer_x - 32 && x < pointer_x + 32 && y >= pointer_y - 32 && y < pointer_y + 32;
        };
        std::size_t wrong = 0;
        if (p.format == PixelFormat::I420) {
            ASSERT_EQ(p.bytes_per_row, 640u);
            ASSERT_EQ(p.data->size(), 640u * 480 * 3 / 2);
            const auto expected = to_i420(full, 640, 480);
            const std::uint8_t* got = p.data->data();
            for (std::int64_t y = 0; y < 480; ++y) {
                for (std::int64_t x = 0; x < 640; ++x) {
                    if (!near_pointer(x, y)) wrong += got[y * 640 + x] != expected[y * 640 + x];
                }
            }
            // U then V, a sample for each 2x2 block.
            for (std::int64_t plane = 0; plane < 2; ++plane) {
                const std::size_t base = 640 * 480 + static_cast<std::size_t>(plane) * 320 * 240;
                for (std::int64_t y = 0; y < 240; ++y) {
                    for (std::int64_t x = 0; x < 320; ++x) {
                        if (near_pointer(2 * x, 2 * y) || near_pointer(2 * x + 1, 2 * y + 1)) continue;
                        const std::size_t i = base + static_cast<std::size_t>(y * 320 + x);
                        wrong += got[i] != expected[i];
                    }
                }
            }
        } else {
            for (std::int64_t y = 0; y < 480; ++y) {
                for (std::int64_t x = 0; x < 640; ++x) {
                    if (near_pointer(x, y)) continue;
                    const std::uint8_t* a = full + (y * 640 + x) * 4;
                    const std::uint8_t* b = p.data->data() + y * p.bytes_per_row + x * 4;
                    wrong += a[0] != b[0] || a[1] != b[1] || a[2] != b[2];
                }
            }
        }
        std::free(reply);
        EXPECT_EQ(wrong, 0u) << "step " << step;
    };

    ASSERT_TRUE(next_picture([](const stream::Picture&) { return true; }));
    const std::array<Rgb, 4> colours{GREEN, BLUE, RED, YELLOW};
    std::array<Rgb, 4> shown{RED, GREEN, YELLOW, BLACK};
    for (int step = 0; step < 24; ++step) {
        if (formats == Formats::Switching && step % 3 == 0) {
            planar = !planar;
            slot->set_i420_taken(planar);
        }
        std::optional<stream::Picture> picture;
        if (step % 6 == 5) {
            // The pointer moves over a window: the cursor is drawn there and gone from where it was.
            const std::uint64_t seen = held.back().number;
            pointer_x = static_cast<std::int16_t>(places[step % 4].x + 10);
            pointer_y = static_cast<std::int16_t>(places[step % 4].y + 10);
            display_->warp_pointer(pointer_x, pointer_y);
            picture = next_picture([&](const stream::Picture& p) { return p.number > seen; });
        } else {
            const std::size_t w = static_cast<std::size_t>(step) % windows.size();
            Rgb colour = colours[static_cast<std::size_t>(step) % colours.size()];
            if (colour == shown[w]) colour = colours[(static_cast<std::size_t>(step) + 1) % colours.size()];
            shown[w] = colour;
            windows[w]->set_colour(colour);
            const auto& o = places[w];
            picture = next_picture([&](const stream::Picture& p) {
                return colour_is(p, o.x + o.width - 3, o.y + o.height - 3, colour);
            });
        }
        ASSERT_TRUE(picture) << "step " << step;
        expect_whole_screen(*picture, step);
    }
}

INSTANTIATE_TEST_SUITE_P(EachFormat, X11DamagedRectangles,
                         ::testing::Values(Formats::Bgra, Formats::I420, Formats::Switching),
                         [](const ::testing::TestParamInfo<Formats>& info) {
                             return info.param == Formats::Bgra ? "Bgra" : info.param == Formats::I420 ? "I420" : "Switching";
                         });

// A change drawn just after a look that found none is grabbed when its damage arrives, not at
// the next look: content drawn at the capture's own rate lands there, and the picture after it
// would otherwise replace it unseen. One picture a second, so that a loaded machine's lateness
// stays far below the look it must not wait for.
TEST_F(X11Capture, AChangeJustAfterALookIsGrabbedWithoutWaitingForTheNext) {
    using recorder_capture::x11::X11Stream;
    TestWindow window(*display_, {.x = 100, .y = 100, .width = 80, .height = 60, .colour = RED});
    window.sync();
    auto started = X11Stream::start(VideoSource::monitor(display_->monitor_id()), 1, 640, 480);
    ASSERT_TRUE(started.ok()) << started.error().display();
    auto slot = started.value()->slot();
    auto stored_after = [&](std::uint64_t sequence, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (slot->sequence() <= sequence && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return std::chrono::steady_clock::now();
    };
    // The first look stores the screen; the next one, a second later, finds nothing new.
    const auto first = stored_after(0, 5s);
    ASSERT_EQ(slot->sequence(), 1u);
    std::this_thread::sleep_until(first + 1300ms);
    ASSERT_EQ(slot->sequence(), 1u);
    window.set_colour(GREEN);
    window.sync();
    const auto drawn = std::chrono::steady_clock::now();
    const auto stored = stored_after(1, 5s);
    ASSERT_EQ(slot->sequence(), 2u);
    EXPECT_LT(stored - drawn, 500ms) << "stored " << (stored - first) / 1ms << " ms after the first picture";
}

TEST_F(X11Capture, DisplayThroughTheGrabber) {
    const recorder_core::testing::LogLines logged;
    ScopedEnv env;
    env.set(CAPTURE_VARIABLE, "x11");
    TestWindow window(*display_, {.x = 100, .y = 50, .width = 200, .height = 100, .colour = RED});
    CaptureRun run(VideoSource::monitor(display_->monitor_id()));
    ASSERT_TRUE(run.capture) << run.start_error->display();
    ASSERT_TRUE(run.wait_for([](const VideoFrame&) { return true; }, 10));
    const VideoStats stats = run.stop();
    const auto frames = run.seen->snapshot();
    expect_steady(frames);
    const VideoFrame& last = frames.back();
    EXPECT_EQ(last.format, PixelFormat::Rgba);
    EXPECT_EQ(last.width, 640u);
    EXPECT_EQ(last.height, 480u);
    EXPECT_EQ(last.stride, 4u * 640);
    EXPECT_EQ(pixel_at(last, 150, 100), RED);
    EXPECT_EQ(pixel_at(last, 10, 10), BLUE);
    EXPECT_EQ(last.data->at(3), 0xFF);
    // Every grab is a new picture: only the repeats of missed ticks share the one before's buffer.
    std::uint64_t new_pictures = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        new_pictures += i == 0 || frames[i].data.get() != frames[i - 1].data.get();
    }
    EXPECT_EQ(stats.captured, new_pictures);
    EXPECT_EQ(stats.captured + stats.duplicated, frames.size());
    EXPECT_EQ(logged.count("capture X11 démarrée"), 0u);
}

class X11WindowCapture : public X11Capture, public ::testing::WithParamInterface<bool> {};

// The window's own picture, whole although another window covers half of it and it moves.
TEST_P(X11WindowCapture, WindowImageWhileCoveredAndMoved) {
    const bool grabber = GetParam();
    ScopedEnv env;
    if (grabber) {
        env.set(CAPTURE_VARIABLE, "x11");
    } else {
        env.unset(CAPTURE_VARIABLE);
    }
    TestWindow target(*display_, {.x = 40, .y = 40, .width = 200, .height = 120, .colour = BLACK,
                                  .title = "cible", .quadrants = std::array{RED, GREEN, BLUE, YELLOW}});
    TestWindow cover(*display_, {.x = 120, .y = 90, .width = 300, .height = 200, .colour = BLACK});
    CaptureRun run(VideoSource::window(target.id()));
    ASSERT_TRUE(run.capture) << run.start_error->display();

    auto whole = [](const VideoFrame& f) {
        return pixel_at(f, 50, 30) == RED && pixel_at(f, 150, 30) == GREEN && pixel_at(f, 50, 90) == BLUE &&
               pixel_at(f, 150, 90) == YELLOW;
    };
    auto first = run.wait_for(whole);
    ASSERT_TRUE(first) << "covered quadrants are captured from the window itself";
    EXPECT_EQ(first->width, 200u);
    EXPECT_EQ(first->height, 120u);
    EXPECT_EQ(first->format, grabber ? PixelFormat::Rgba : PixelFormat::Bgra);

    target.move(300, 250);
    cover.raise();
    const std::size_t before = run.seen->size();
    EXPECT_TRUE(run.wait_for(whole, before + 10, before + 9));
    run.stop();
    expect_steady(run.seen->snapshot());
}

INSTANTIATE_TEST_SUITE_P(BothPaths, X11WindowCapture, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Grabber" : "Stream"; });

TEST_F(X11Capture, ResizedWindowKeepsTheStreamSize) {
    ScopedEnv env;
    env.unset(CAPTURE_VARIABLE);
    TestWindow target(*display_, {.x = 40, .y = 40, .width = 200, .height = 120, .colour = RED, .title = "cible"});
    CaptureRun run(VideoSource::window(target.id()));
    ASSERT_TRUE(run.capture) << run.start_error->display();
    ASSERT_TRUE(run.wait_for([](const VideoFrame& f) { return pixel_at(f, 10, 60) == RED; }));

    target.resize(100, 120);  // half as wide: fitted in the middle, black at the sides
    auto fitted = run.wait_for([](const VideoFrame& f) { return pixel_at(f, 10, 60) == BLACK; });
    run.stop();
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->width, 200u);
    EXPECT_EQ(fitted->height, 120u);
    EXPECT_EQ(pixel_at(*fitted, 100, 60), RED);
    EXPECT_EQ(pixel_at(*fitted, 190, 60), BLACK);
}

TEST_F(X11Capture, ClosedWindowStopsTheStreamWithItsError) {
    const recorder_core::testing::LogLines logged;
    TestWindow target(*display_, {.x = 40, .y = 40, .width = 200, .height = 120, .colour = RED, .title = "cible"});
    auto started = recorder_capture::x11::X11Stream::start(VideoSource::window(target.id()), 30, 1920, 1080);
    ASSERT_TRUE(started.ok()) << started.error().display();
    auto slot = started.value()->slot();
    recorder_capture::stream::FrameSlotReader reader;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    bool pictured = false;
    while (!pictured && std::chrono::steady_clock::now() < deadline) {
        auto taken = slot->take(reader);
        pictured = taken.ok() && taken.value().has_value();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(pictured);

    target.destroy();
    std::optional<CaptureError> error;
    while (!error && std::chrono::steady_clock::now() < deadline + 2s) {
        auto taken = slot->take(reader);
        if (!taken.ok()) error = taken.error();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), "capture en flux : fenêtre fermée");
    EXPECT_EQ(logged.count("X11 : flux arrêté : fenêtre fermée"), 1u);
}

// The recorded window closing mid-capture is its source lost, told with the time it closed in
// the capture, whether the capture was stopped soon after or had ended on its failures; a
// window still open at the stop is no loss.
TEST_F(X11Capture, ClosedWindowIsTheSourceLostAtTheTimeItClosed) {
    ScopedEnv env;
    env.unset(CAPTURE_VARIABLE);
    struct Case {
        const char* name;
        bool close;
        std::chrono::milliseconds then_wait;  // before the stop
    };
    for (const Case& c : {Case{"open at the stop", false, 300ms}, Case{"stopped soon after", true, 300ms},
                          Case{"ended on its failures", true, 5000ms}}) {
        SCOPED_TRACE(c.name);
        TestWindow target(*display_, {.x = 40, .y = 40, .width = 200, .height = 120, .colour = RED, .title = "cible"});
        const auto start = std::chrono::steady_clock::now();
        Sinks sinks;
        auto seen = std::make_shared<RecordingSink::Shared>();
        sinks.push_back(std::make_unique<RecordingSink>(seen));
        auto spawned =
            VideoCapture::spawn(VideoCaptureConfig{VideoSource::window(target.id()), start, 30, 1920, 1080}, std::move(sinks));
        ASSERT_TRUE(spawned.ok()) << spawned.error().display();
        VideoCapture capture = std::move(spawned).value();
        std::this_thread::sleep_for(500ms);
        const auto closed_at = std::chrono::steady_clock::now() - start;
        if (c.close) target.destroy();
        std::this_thread::sleep_for(c.then_wait);
        const auto stopped_at = std::chrono::steady_clock::now() - start;
        const auto lost = capture.stop_noting_loss();
        if (!c.close) {
            EXPECT_FALSE(lost) << lost->reason;
            continue;
        }
        ASSERT_TRUE(lost);
        EXPECT_EQ(lost->source, recorder_capture::SourceLoss::Source::Video);
        EXPECT_GE(lost->at, closed_at);
        EXPECT_LE(lost->at, stopped_at);
        EXPECT_NE(lost->reason.find("fenêtre fermée"), std::string::npos) << lost->reason;
    }
}

TEST_F(X11Capture, UnknownSourcesAreNotFoundOnBothPaths) {
    const recorder_core::testing::LogLines logged;
    ScopedEnv env;
    env.unset(CAPTURE_VARIABLE);
    struct Case {
        VideoSource source;
        const char* text;
    };
    for (const Case c : {Case{VideoSource::window(0x7ffffff), "source vidéo introuvable : Window(134217727)"},
                         Case{VideoSource::monitor(99999), "source vidéo introuvable : Monitor(99999)"}}) {
        CaptureRun run(c.source);
        ASSERT_FALSE(run.capture);
        EXPECT_EQ(run.start_error->display(), c.text);
        // The stream did not find it either; the warning says so once.
        EXPECT_EQ(logged.count(std::string("repli sur x11 : ") + c.text), 1u);
    }
}

// A server that stops answering does not keep the stream's thread: dropping the stream cuts the
// thread's connection and joins it.
TEST_F(X11Capture, DroppingTheStreamOfAHungServerLeavesNoThread) {
    using recorder_capture::x11::STREAM_STEP_WAIT;
    using recorder_core::testing::thread_count;
    const std::size_t before = thread_count();
    auto started = recorder_capture::x11::X11Stream::start(VideoSource::monitor(display_->monitor_id()), 30, 640, 480);
    ASSERT_TRUE(started.ok()) << started.error().display();
    EXPECT_EQ(thread_count(), before + 1);
    display_->pause_server(true);
    // Each tick asks the server where the pointer is: the thread now waits for an answer.
    std::this_thread::sleep_for(300ms);
    const auto dropped_at = std::chrono::steady_clock::now();
    started.value().reset();
    const auto took = std::chrono::steady_clock::now() - dropped_at;
    const std::size_t after = recorder_core::testing::thread_count_settled(before);
    display_->pause_server(false);
    EXPECT_EQ(after, before);
    EXPECT_LT(took, STREAM_STEP_WAIT + 10s);
}

TEST(X11CaptureWithoutDisplay, IsAScreenshotError) {
    const recorder_core::testing::LogLines logged;
    ScopedEnv env;
    env.unset("DISPLAY").unset(CAPTURE_VARIABLE);
    CaptureRun run(VideoSource::monitor(1));
    ASSERT_FALSE(run.capture);
    EXPECT_EQ(run.start_error->display(),
              "capture d'écran : X11, connexion à l'affichage : affichage X inaccessible (DISPLAY n'est pas défini)");
    EXPECT_EQ(logged.count("repli sur x11 : capture en flux : X11, connexion à l'affichage : affichage X "
                          "inaccessible (DISPLAY n'est pas défini)"),
              1u);
}

// Connections opened from two threads at once must not share the authority library's static
// file name; naming the file up front must not change which file is read.
TEST(X11Authority, TheNamedFileIsTheOneTheLibraryWouldHavePicked) {
    for (const char* home : {"/home/ana", "/", "/tmp/joueur été"}) {
        SCOPED_TRACE(home);
        ScopedEnv env;
        env.unset("XAUTHORITY").set("HOME", home);
        const std::string picked = XauFileName();
        recorder_capture::x11::name_authority_file_before_threads();
        ASSERT_NE(std::getenv("XAUTHORITY"), nullptr);
        EXPECT_EQ(std::getenv("XAUTHORITY"), picked);
    }
    ScopedEnv env;
    env.set("XAUTHORITY", "/run/user/1000/gdm/Xauthority").set("HOME", "/home/ana");
    recorder_capture::x11::name_authority_file_before_threads();
    EXPECT_STREQ(std::getenv("XAUTHORITY"), "/run/user/1000/gdm/Xauthority");
}

}  // namespace
