// The engine driven through its handle, with the real pipeline: the X display and the PulseAudio
// server that the test command starts, and FFmpeg.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "recorder_capture/video.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/testing/log_lines.hpp"
#include "recorder_core/testing/process.hpp"
#include "recorder_core/testing/sanitizers.hpp"
#include "recorder_engine/runtime.hpp"
#include "support/engine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace recorder_engine;
using recorder_engine::runtime::clamp_gain;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using recorder_core::testing::probe_media;
using recorder_core::testing::video_frame_indices;
using WallClock = std::chrono::system_clock;
using namespace engine_support;

// Threads that keep every core busy for as long as the object lives.
class BusyCores {
public:
    BusyCores() {
        const unsigned count = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~BusyCores() {
        stop_.store(true);
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The statistics of the last video capture that ended since `logged` began, from its end log line.
std::string last_capture_stats(const recorder_core::testing::LogLines& logged) {
    std::string stats;
    for (const auto& line : logged.lines()) {
        const auto at = line.find("capture vidéo terminée");
        if (at != std::string::npos) stats = line.substr(at);
    }
    return stats;
}

std::uint64_t stat_of(const std::string& stats, const std::string& name) {
    const auto at = stats.find(name + ": ");
    return at == std::string::npos ? 0 : std::stoull(stats.substr(at + name.size() + 2));
}

// The ticks a capture pushed: new pictures and repeats, a stalled thread's copies included.
std::uint64_t pushed_ticks(const std::string& stats) {
    return stat_of(stats, "captured") + stat_of(stats, "duplicated") + stat_of(stats, "late");
}

// What a take of `fps` frames a second must hold whatever the load, its capture being the last
// that ended: the capture's ticks cover the take from its start instant to the stop, within one
// frame, and no more than until the recording was seen finished; each tick is in the file or
// counted as dropped (only an encoder slower than real time drops, and never during the first
// 5 s, its kept start); the file's frames are ticks in order, without a gap in that kept start.
void expect_whole_take(const recorder_core::testing::LogLines& logged, const fs::path& file, std::uint64_t video_frames, WallClock::time_point start,
                       WallClock::time_point stop_sent, WallClock::time_point finished_seen, int fps = 30) {
    const auto indices = video_frame_indices(file.string(), fps);
    ASSERT_FALSE(indices.empty()) << file;
    EXPECT_EQ(indices.size(), video_frames);
    const std::string stats = last_capture_stats(logged);
    const std::uint64_t ticks = pushed_ticks(stats);
    EXPECT_EQ(indices.size() + stat_of(stats, "dropped"), ticks) << stats;
    // A frame lost between the capture and the file breaks the count above, and one lost inside
    // the capture (a stalled thread's missed ticks) leaves a gap.
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (i > 0) {
            ASSERT_GT(indices[i], indices[i - 1]);
        }
        if (indices[i] < 5 * fps) {
            ASSERT_TRUE(i == 0 ? indices[i] == 0 : indices[i] == indices[i - 1] + 1)
                << "a frame lost at the start: tick " << indices[i] << " at frame " << i;
        }
    }

    const auto frame = std::chrono::duration<double>(1.0 / fps);
    if (!recorder_core::testing::sanitized_build) {
        EXPECT_GE(frame * static_cast<double>(ticks), std::chrono::duration<double>(stop_sent - start) - frame)
            << stats;
    }
    EXPECT_LE(frame * static_cast<double>(indices.back() + 1),
              std::chrono::duration<double>(finished_seen - start) + frame);
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X display started by scripts/test.sh";
    }

    // What this test logged.
    const recorder_core::testing::LogLines logged;
};

TEST(EngineGain, ClampedToZeroToFour) {
    EXPECT_EQ(clamp_gain(5.5f), 4.0f);
    EXPECT_EQ(clamp_gain(-1.0f), 0.0f);
    EXPECT_EQ(clamp_gain(2.5f), 2.5f);
    EXPECT_EQ(clamp_gain(4.0f), 4.0f);
    EXPECT_TRUE(std::isnan(clamp_gain(std::nanf(""))));
}

TEST_F(EngineTest, FirstAnswerIsTheSourceListAndWrongStatesAreRefused) {
    TestEngine engine;
    auto sources = engine.handle.events.recv_timeout(15s);
    ASSERT_TRUE(sources.ok());
    auto* list = sources->get_if<EngineEvent::Sources>();
    ASSERT_NE(list, nullptr) << describe(*sources);
    EXPECT_FALSE(list->sources.video.empty());
    EXPECT_FALSE(list->sources.inputs.empty());
    EXPECT_FALSE(list->sources.outputs.empty());

    engine.send(EngineCommand::Start{});
    EXPECT_EQ(engine.wait<EngineEvent::Error>().text, "aucune configuration appliquée");
    engine.send(EngineCommand::Stop{});
    EXPECT_EQ(engine.wait<EngineEvent::Error>().text, "commande « stop » impossible dans l'état Idle");
    recorder_core::RecordingConfig bad = config_for(list->sources, fs::temp_directory_path());
    bad.fps = 0;
    engine.send(EngineCommand::Configure{bad});
    EXPECT_EQ(engine.wait<EngineEvent::Error>().text, "configuration invalide : fps invalide : 0 (1..=30)");
    EXPECT_EQ(engine.joined(),
              "Error(aucune configuration appliquée) Error(commande « stop » impossible dans l'état Idle) "
              "StateChanged(Configuring) StateChanged(Idle) "
              "Error(configuration invalide : fps invalide : 0 (1..=30)) ");
}

TEST_F(EngineTest, ConfigureRecordStopGivesEventsInOrderAndAPlayableFile) {
    TempDir dir;
    ConfiguredEngine engine(dir.path());
    const auto& configured = engine.configured;
    EXPECT_NE(std::find(configured.encoders.begin(), configured.encoders.end(), "libx264"), configured.encoders.end());
    engine.wait<EngineEvent::StateChanged>();

    engine.send(EngineCommand::SetGain{5.5f, recorder_core::AudioInputKind::System});
    engine.send(EngineCommand::Start{});
    auto started = engine.wait<EngineEvent::RecordingStarted>();
    EXPECT_EQ(started.path.parent_path(), dir.path());
    engine.send(EngineCommand::Configure{config_for(engine.list.sources, dir.path())});
    EXPECT_EQ(engine.wait<EngineEvent::Error>().text, "commande « configure » impossible dans l'état Recording");
    auto encoder = engine.wait<EngineEvent::EncoderStarted>();
    EXPECT_EQ(encoder.encoder, "libx264");
    std::this_thread::sleep_for(1s);
    // The recording's picture in the preview, held so that its buffer is not reused.
    const auto recording_picture = engine.handle.preview->latest_since(0);
    ASSERT_TRUE(recording_picture.has_value());
    const auto stop_sent = WallClock::now();
    engine.send(EngineCommand::Stop{});
    auto finished = engine.wait<EngineEvent::RecordingFinished>(60s);
    const auto finished_seen = WallClock::now();
    const auto idle = engine.wait<EngineEvent::StateChanged>();
    EXPECT_EQ(idle.state, EngineState::Idle);
    EXPECT_EQ(engine.joined(),
              "Sources StateChanged(Configuring) Configured StateChanged(Idle) StateChanged(Recording) "
              "RecordingStarted Error(commande « configure » impossible dans l'état Recording) EncoderStarted "
              "StateChanged(Stopping) RecordingFinished StateChanged(Idle) ");

    EXPECT_EQ(finished.path, started.path);
    EXPECT_EQ(finished.encoder, "libx264");
    EXPECT_EQ(finished.width, encoder.width);
    EXPECT_EQ(finished.height, encoder.height);
    expect_whole_take(logged, finished.path, finished.video_frames, started.wall_clock, stop_sent, finished_seen);
    EXPECT_GE(finished.duration, 1s);
    EXPECT_EQ(fs::file_size(finished.path), finished.bytes_written);

    auto media = probe_media(finished.path.string());
    EXPECT_EQ(media["streams.stream.0.codec_name"], "h264");
    EXPECT_EQ(media["streams.stream.0.width"], std::to_string(finished.width));
    EXPECT_EQ(media["streams.stream.0.nb_read_frames"], std::to_string(finished.video_frames));
    EXPECT_EQ(media["streams.stream.1.codec_name"], "aac");
    EXPECT_EQ(media["streams.stream.1.sample_rate"], "48000");
    EXPECT_EQ(media["streams.stream.1.channels"], "2");

    // Back to idle, the preview-only capture runs again: a picture of its own reaches the preview
    // (a repeated one wakes nobody, so only its first may come; generous for a loaded machine).
    auto from_another_capture = [&] {
        const auto latest = engine.handle.preview->latest_since(0);
        return latest && latest->second.data != recording_picture->second.data;
    };
    const auto deadline = Clock::now() + 30s;
    while (!from_another_capture() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(from_another_capture());
}

TEST_F(EngineTest, ScheduledStartWaitsForItsInstantOrLogsItsLateness) {
    TempDir dir;
    ConfiguredEngine engine(dir.path());

    const auto at = Clock::now() + 700ms;
    engine.send(EngineCommand::StartAt{at});
    auto started = engine.wait<EngineEvent::RecordingStarted>();
    EXPECT_GE(Clock::now(), at);
    EXPECT_GE(started.started_at, at);
    // The capture start itself; generous, for a loaded machine.
    EXPECT_LT(started.started_at - at, 20s);
    engine.send(EngineCommand::Stop{});
    engine.wait<EngineEvent::RecordingFinished>();

    const recorder_core::testing::LogLines late_start;
    engine.send(EngineCommand::StartAt{Clock::now() - 250ms});
    engine.wait<EngineEvent::RecordingStarted>();
    // This start's lateness (a loaded machine may have made the first late too).
    std::optional<long long> late_ms;
    for (const auto& line : late_start.lines()) {
        if (line.find("démarrage programmé en retard late_ms=") == std::string::npos) continue;
        late_ms = std::stoll(line.substr(line.find("late_ms=") + 8));
    }
    ASSERT_TRUE(late_ms.has_value());
    EXPECT_GE(*late_ms, 250);
    EXPECT_LT(*late_ms, 30000);  // after the preview's restart, however slow
    engine.send(EngineCommand::Stop{});
    engine.wait<EngineEvent::RecordingFinished>();
}

// This machine's wall-clock time at a monotonic instant, from the closest pair of readings.
WallClock::time_point wall_time_of(Clock::time_point instant) {
    Clock::duration best = Clock::duration::max();
    WallClock::time_point wall{};
    Clock::time_point middle{};
    for (int i = 0; i < 50; ++i) {
        const auto before = Clock::now();
        const auto w = WallClock::now();
        const auto after = Clock::now();
        if (after - before < best) {
            best = after - before;
            wall = w;
            middle = before + (after - before) / 2;
        }
    }
    return wall + std::chrono::duration_cast<WallClock::duration>(instant - middle);
}

// The other players start at the armed instant: the take's time line (its reported origin)
// begins there even when the engine reaches the instant late, here kept busy by commands that
// come in just before it.
TEST_F(EngineTest, AScheduledTakeBeginsAtItsInstantEvenWhenTheEngineGetsThereLate) {
    TempDir dir;
    ConfiguredEngine engine(dir.path());

    const auto at = Clock::now() + 1s;
    engine.send(EngineCommand::StartAt{at});
    std::this_thread::sleep_until(at - 50ms);
    for (int i = 0; i < 20; ++i) engine.send(EngineCommand::ListSources{});
    auto started = engine.wait<EngineEvent::RecordingStarted>();
    const auto origin_error = started.wall_clock - wall_time_of(at);
    EXPECT_LT(std::chrono::abs(origin_error), 5ms)
        << std::chrono::duration<double, std::milli>(origin_error).count() << " ms";
    engine.send(EngineCommand::Stop{});
    engine.wait<EngineEvent::RecordingFinished>();
}

TEST_F(EngineTest, AStartScheduledFurtherAheadThanTheEncodersWaitForAFirstFrameStillRecords) {
    TempDir dir;
    ConfiguredEngine engine(dir.path());

    // The encoder waits 5 s for its first frame, counted from when the capture runs.
    engine.send(EngineCommand::StartAt{Clock::now() + 6s});
    auto started = engine.wait<EngineEvent::RecordingStarted>();
    engine.wait<EngineEvent::EncoderStarted>();
    const auto stop_sent = WallClock::now();
    engine.send(EngineCommand::Stop{});
    auto finished = engine.wait<EngineEvent::RecordingFinished>();
    expect_whole_take(logged, finished.path, finished.video_frames, started.wall_clock, stop_sent, WallClock::now());
    EXPECT_EQ(engine.joined().find("Error"), std::string::npos) << engine.joined();
}

// While a start armed 5 s ahead waits for its instant, the engine still reads its commands:
// what comes in acts at once, Stop cancels the start (no take, no file, no error), and Shutdown
// ends the thread without waiting for the instant.
TEST_F(EngineTest, AnArmedStartKeepsReadingCommandsUntilItsInstant) {
    TempDir dir;
    ConfiguredEngine engine(dir.path());
    engine.wait<EngineEvent::StateChanged>();

    const auto at = Clock::now() + 5s;
    engine.send(EngineCommand::StartAt{at});
    // Gains and mutes go in the queue ahead of the list request, so its answer shows them handled.
    engine.send(EngineCommand::SetMuted{recorder_core::AudioInputKind::System, true});
    engine.send(EngineCommand::SetGain{2.0f, recorder_core::AudioInputKind::Microphone});
    engine.send(EngineCommand::ListSources{});
    engine.wait<EngineEvent::Sources>();
    engine.send(EngineCommand::Stop{});
    // Past the armed instant: nothing started, nothing was refused.
    std::this_thread::sleep_until(at + 1s);
    while (auto e = engine.handle.events.try_recv()) engine.seen.push_back(describe(*e));
    EXPECT_EQ(engine.joined(), "Sources StateChanged(Configuring) Configured StateChanged(Idle) Sources ");
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // The engine is whole after a cancelled start: a take records as usual.
    engine.send(EngineCommand::StartAt{Clock::now() + 200ms});
    auto started = engine.wait<EngineEvent::RecordingStarted>();
    engine.send(EngineCommand::Stop{});
    EXPECT_EQ(engine.wait<EngineEvent::RecordingFinished>().path, started.path);

    // Shutdown while armed: the thread ends long before the instant, and no file is made.
    const auto files_before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    engine.wait<EngineEvent::StateChanged>();  // back to Idle
    const auto far = Clock::now() + 5s;
    engine.send(EngineCommand::StartAt{far});
    engine.send(EngineCommand::ListSources{});
    engine.wait<EngineEvent::Sources>();
    engine.send(EngineCommand::Shutdown{});
    engine.handle.thread.join();
    EXPECT_LT(Clock::now(), far);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), files_before);
}

TEST_F(EngineTest, ShutdownDuringARecordingFinalisesTheFileWithoutFinishedEvent) {
    TempDir dir;
    ConfiguredEngine engine(dir.path());
    engine.send(EngineCommand::Start{});
    auto started = engine.wait<EngineEvent::RecordingStarted>();
    engine.wait<EngineEvent::EncoderStarted>();
    std::this_thread::sleep_for(500ms);

    const auto stop_sent = WallClock::now();
    engine.send(EngineCommand::Shutdown{});
    engine.handle.thread.join();
    const auto finished_seen = WallClock::now();
    while (auto e = engine.handle.events.try_recv()) {
        EXPECT_FALSE(e->is<EngineEvent::RecordingFinished>());
    }
    auto media = probe_media(started.path.string());
    EXPECT_EQ(media["streams.stream.0.codec_name"], "h264");
    ASSERT_FALSE(media["streams.stream.0.nb_read_frames"].empty()) << started.path;
    expect_whole_take(logged, started.path, std::stoull(media["streams.stream.0.nb_read_frames"]), started.wall_clock,
                      stop_sent, finished_seen);
}

TEST_F(EngineTest, UnderFullLoadNothingOfTheStartOfATakeIsLost) {
    if (recorder_core::testing::sanitized_build) {
        GTEST_SKIP() << "a sanitizer's slowdown on top of every busy core stalls the capture for longer "
                        "than a loaded machine does, past the ticks it fills one by one: its ticks no "
                        "longer cover the take";
    }
    TempDir dir;
    ConfiguredEngine engine(dir.path());

    // Every core busy while the take starts, records and finishes, as a game keeps them: the
    // capture's start-up and the encoder's opening take long, and nothing may be lost meanwhile.
    std::optional<BusyCores> busy(std::in_place);
    engine.send(EngineCommand::Start{});
    auto started = engine.wait<EngineEvent::RecordingStarted>(60s);
    std::this_thread::sleep_for(2s);
    const auto stop_sent = WallClock::now();
    engine.send(EngineCommand::Stop{});
    auto finished = engine.wait<EngineEvent::RecordingFinished>(120s);
    const auto finished_seen = WallClock::now();
    busy.reset();

    // Nothing of the start is lost (no gap in the kept start, checked by expect_whole_take) and the
    // capture's ticks cover the take. When the capture saw its stop within the kept start (the
    // usual case), nothing at all is dropped and the video lasts exactly as long as the ticks; a
    // capture held up past it (a stream that fell back to the grabber, a grab of seconds) may
    // meet an encoder still slower than real time, which then drops at the end, as designed.
    expect_whole_take(logged, finished.path, finished.video_frames, started.wall_clock, stop_sent, finished_seen);
    const std::string stats = last_capture_stats(logged);
    const auto indices = video_frame_indices(finished.path.string(), 30);
    ASSERT_FALSE(indices.empty());
    const std::uint64_t ticks = pushed_ticks(stats);
    if (stat_of(stats, "dropped") == 0) {
        EXPECT_EQ(static_cast<std::uint64_t>(indices.back() + 1), ticks) << stats;
        EXPECT_EQ(indices.size(), ticks) << stats;
    } else {
        EXPECT_GT(ticks, 5u * 30) << "dropped within the kept start: " << stats;
    }
}

// A sink of its own, suspended as a desktop's idle output is: neither it nor its monitor delivers
// anything. Unloaded with the object.
class SuspendedSink {
public:
    SuspendedSink() : name_("silent_" + std::to_string(::getpid())) {
        const auto loaded = recorder_core::testing::run_process(
            {"pactl", "load-module", "module-null-sink", "sink_name=" + name_, "rate=48000", "channels=2"});
        if (loaded.status != 0) return;
        module_ = loaded.out.substr(0, loaded.out.find_first_of("\n"));
        recorder_core::testing::run_process({"pactl", "suspend-sink", name_, "1"});
    }
    ~SuspendedSink() {
        if (!module_.empty()) recorder_core::testing::run_process({"pactl", "unload-module", module_});
    }
    bool ok() const { return !module_.empty(); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::string module_;
};

// REC pressed as soon as the window shows, with inputs that give no sound at all: the take starts
// at the press, not once the sound has come or been given up on.
TEST_F(EngineTest, ARecRightAfterTheStartRecordsFromThePressWhateverTheSoundInputsGive) {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "needs the sound server started by scripts/test.sh";
    SuspendedSink silent;
    ASSERT_TRUE(silent.ok());
    const recorder_core::testing::LogLines logged;
    TempDir dir;
    TestEngine engine;
    auto list = engine.wait<EngineEvent::Sources>(60s);
    auto config = config_for(list.sources, dir.path());
    config.microphone.device = recorder_core::AudioDeviceId{"pulse:" + silent.name() + ".monitor"};
    config.system_audio.device = recorder_core::AudioDeviceId{"pulse:" + silent.name()};
    engine.send(EngineCommand::Configure{config});
    engine.send(EngineCommand::Start{});
    const auto pressed = WallClock::now();
    const auto started = engine.wait<EngineEvent::RecordingStarted>(60s);
    EXPECT_LT(started.wall_clock - pressed, 500ms);
    engine.wait<EngineEvent::EncoderStarted>(60s);
    std::this_thread::sleep_until(pressed + 2s);
    const auto stop_sent = WallClock::now();
    engine.send(EngineCommand::Stop{});
    const auto finished = engine.wait<EngineEvent::RecordingFinished>(60s);
    expect_whole_take(logged, finished.path, finished.video_frames, started.wall_clock, stop_sent, WallClock::now());
    // The sound is there too, silent, for as long as the picture.
    auto media = probe_media(finished.path.string());
    EXPECT_EQ(media["streams.stream.1.codec_name"], "aac");
    EXPECT_NEAR(std::stod(media["streams.stream.1.duration"]), std::stod(media["streams.stream.0.duration"]), 0.025);
}

TEST_F(EngineTest, ConfigurationWhoseCaptureCannotStartKeepsThePreviousOne) {
    TempDir dir;
    ConfiguredEngine engine(dir.path());
    const auto good = config_for(engine.list.sources, dir.path());

    auto missing = good;
    missing.video_source = recorder_core::VideoSource::window(0x7ffffff0);
    missing.microphone.device.reset();
    missing.system_audio.device.reset();
    engine.send(EngineCommand::Configure{missing});
    auto refused = engine.wait<EngineEvent::Error>();
    EXPECT_EQ(refused.text.rfind("capture : ", 0), 0u) << refused.text;

    engine.send(EngineCommand::Start{});
    engine.wait<EngineEvent::RecordingStarted>();
    engine.wait<EngineEvent::EncoderStarted>();
    std::this_thread::sleep_for(500ms);
    engine.send(EngineCommand::Stop{});
    auto finished = engine.wait<EngineEvent::RecordingFinished>();
    auto media = probe_media(finished.path.string());
    EXPECT_EQ(media["streams.stream.1.codec_name"], "aac");  // the first configuration's audio
}

}  // namespace
