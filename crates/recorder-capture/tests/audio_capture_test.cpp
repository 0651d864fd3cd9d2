// The audio capture thread on the private PulseAudio server. Each test makes its own devices: a
// null sink with a tone played into it is the system sound, and the monitor of another, opened
// as a plain input, is the microphone.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numeric>
#include <thread>

#include "audio_test_support.hpp"
#include "recorder_capture/audio/capture.hpp"

namespace {

using namespace recorder_capture::audio;
using namespace std::chrono_literals;
using recorder_capture::CaptureError;
using recorder_core::AudioBlock;
using recorder_core::AudioControls;
using recorder_core::AudioDeviceId;
using recorder_core::AudioInputKind;
using recorder_core::AudioLevels;
using recorder_core::channel::Receiver;

struct Shared {
    std::shared_ptr<AudioControls> controls = std::make_shared<AudioControls>();
    std::shared_ptr<AudioLevels> levels = std::make_shared<AudioLevels>();
};

AudioCaptureConfig config_for(const Shared& shared, std::optional<std::string> mic, std::optional<std::string> system) {
    AudioCaptureConfig config;
    if (mic) config.microphone = AudioDeviceId{*mic};
    if (system) config.system = AudioDeviceId{*system};
    config.controls = shared.controls;
    config.levels = shared.levels;
    return config;
}

// Blocks until `frames` frames have arrived (or 30 s passed: generous, for a loaded machine).
std::vector<AudioBlock> collect(Receiver<AudioBlock>& blocks, std::uint64_t frames) {
    std::vector<AudioBlock> out;
    std::uint64_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got < frames) {
        auto b = blocks.recv_until(deadline);
        if (!b.ok()) break;
        got += b.value->samples.size() / 2;
        out.push_back(std::move(*b.value));
    }
    return out;
}

std::vector<float> joined(const std::vector<AudioBlock>& blocks) {
    std::vector<float> all;
    for (const auto& b : blocks) all.insert(all.end(), b.samples.begin(), b.samples.end());
    return all;
}

// The tone in the longest stretch of one channel whose periods all look like it (a test player
// starved by a loaded machine leaves a burst of silence in the sink, which the resampler turns
// into ringing; the pitch is read around it). Crossings are interpolated between samples.
struct Tone {
    double frequency = 0;
    double seconds = 0;  // length of the stretch
    float peak = 0;
};

Tone longest_regular_tone(const std::vector<float>& stereo, std::size_t channel, double expected_period) {
    std::vector<double> crossings;
    for (std::size_t f = 1; f < stereo.size() / 2; ++f) {
        const float a = stereo[2 * (f - 1) + channel], b = stereo[2 * f + channel];
        if (a < 0.0f && b >= 0.0f) crossings.push_back(static_cast<double>(f - 1) + a / (a - b));
    }
    Tone best;
    std::size_t from = 0;
    for (std::size_t i = 1; i <= crossings.size(); ++i) {
        const bool regular = i < crossings.size() && std::fabs(crossings[i] - crossings[i - 1] - expected_period) < 0.2 * expected_period;
        if (regular) continue;
        const std::size_t last = i - 1;
        const double frames = crossings.empty() ? 0 : crossings[last] - crossings[from];
        if (last > from && frames / 48000.0 > best.seconds) {
            best.seconds = frames / 48000.0;
            best.frequency = static_cast<double>(last - from) * 48000.0 / frames;
            best.peak = 0;
            for (auto f = static_cast<std::size_t>(crossings[from]); f < static_cast<std::size_t>(crossings[last]); ++f) {
                best.peak = std::max(best.peak, stereo[2 * f + channel]);
            }
        }
        from = i;
    }
    return best;
}

TEST(AudioCapture, MicrophoneAndSystemSoundAreMixedMeteredAndNumbered) {
    REQUIRE_SOUND_SERVER();
    auto& log = audio_test::LogCapture::instance();
    log.clear();
    audio_test::TestSink mic("mic", "rate=44100 channels=1");
    audio_test::TestSink game("game", "rate=48000 channels=2");
    ASSERT_TRUE(mic.module.loaded() && game.module.loaded());
    audio_test::TonePlayer voice(mic.name, 880, 0.5f, 44100);
    audio_test::TonePlayer tone(game.name, 440, 0.25f);
    ASSERT_TRUE(voice.playing() && tone.playing());

    Shared shared;
    auto [encoder_tx, encoder_rx] = recorder_core::channel::bounded<AudioBlock>(256);
    AudioCaptureConfig config = config_for(shared, "pulse:" + mic.name + ".monitor", "pulse:" + game.name);
    config.encoder = encoder_tx;
    auto capture = AudioCapture::spawn(std::move(config));
    ASSERT_TRUE(capture.ok()) << capture.error().display();
    audio_test::restart_clock(mic);
    audio_test::restart_clock(game);
    capture->start(std::chrono::steady_clock::now());

    const auto blocks = collect(encoder_rx, 48000);
    ASSERT_FALSE(blocks.empty());
    std::uint64_t expected_position = 0;
    for (const AudioBlock& b : blocks) {
        EXPECT_EQ(b.position, expected_position);
        EXPECT_EQ(b.sample_rate, 48000u);
        EXPECT_EQ(b.channels, 2u);
        ASSERT_EQ(b.samples.size() % 2, 0u);
        ASSERT_GT(b.samples.size(), 0u);
        expected_position += b.samples.size() / 2;
    }
    // Both inputs are metered: the voice's 0.5, the tone's 0.25.
    EXPECT_NEAR(shared.levels->peak(AudioInputKind::Microphone), 0.5f, 0.03f);
    EXPECT_NEAR(shared.levels->rms(AudioInputKind::Microphone), 0.5f / std::sqrt(2.0f), 0.03f);
    EXPECT_NEAR(shared.levels->peak(AudioInputKind::System), 0.25f, 0.02f);
    EXPECT_NEAR(shared.levels->rms(AudioInputKind::System), 0.25f / std::sqrt(2.0f), 0.02f);
    // Past the start both are in the mix together, on both channels: the loudest 100 ms of it
    // holds both at their levels (a test player starved by a loaded machine leaves moments of
    // silence in its sink; one input alone would be at most 0.35).
    const auto all = joined(blocks);
    ASSERT_GE(all.size(), 2u * 24000);
    double loudest = 0.0;
    for (std::size_t from = 2 * 12000; from + 2 * 4800 <= all.size(); from += 2 * 480) {
        double sum_squares = 0.0;
        for (std::size_t i = from; i < from + 2 * 4800; ++i) sum_squares += static_cast<double>(all[i]) * all[i];
        loudest = std::max(loudest, std::sqrt(sum_squares / (2 * 4800)));
    }
    EXPECT_NEAR(loudest, std::sqrt(0.5 * 0.5 / 2 + 0.25 * 0.25 / 2), 0.02);

    auto stats = capture->stop();
    ASSERT_TRUE(stats.ok());
    std::uint64_t sent = expected_position;
    while (auto b = encoder_rx.try_recv()) sent += b.value->samples.size() / 2;
    EXPECT_EQ(stats->frames_out, sent);
    EXPECT_EQ(stats->dropped_blocks, 0u);
    EXPECT_EQ(shared.levels->peak(AudioInputKind::Microphone), 0.0f);
    EXPECT_EQ(shared.levels->rms(AudioInputKind::System), 0.0f);

    const auto opened = log.events("flux audio ouvert");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].field("channel"), "Microphone");
    EXPECT_EQ(opened[0].field("mode"), "Mono");
    EXPECT_EQ(opened[0].field("device"), "\"pulse:" + mic.name + ".monitor\"");
    EXPECT_EQ(opened[0].field("rate"), "44100");
    EXPECT_EQ(opened[0].field("ch"), "1");
    EXPECT_EQ(opened[1].field("channel"), "System");
    EXPECT_EQ(opened[1].field("mode"), "Stereo");
    EXPECT_EQ(opened[1].field("rate"), "48000");
    EXPECT_EQ(opened[1].field("ch"), "2");
    const auto ended = log.events("capture audio terminée");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].level, recorder_core::log::Level::Info);
    EXPECT_EQ(ended[0].target, "recorder_capture::audio");
    EXPECT_EQ(ended[0].field("stats"), stats->debug());
}

TEST(AudioCapture, ResampledMicrophoneKeepsItsPitchOnBothChannels) {
    REQUIRE_SOUND_SERVER();
    auto& log = audio_test::LogCapture::instance();
    log.clear();
    audio_test::TestSink mic("pitch", "rate=44100 channels=1");
    ASSERT_TRUE(mic.module.loaded());
    audio_test::TonePlayer voice(mic.name, 880, 0.5f, 44100);
    Shared shared;
    auto [encoder_tx, encoder_rx] = recorder_core::channel::bounded<AudioBlock>(256);
    AudioCaptureConfig config = config_for(shared, "pulse:" + mic.name + ".monitor", std::nullopt);
    config.encoder = encoder_tx;
    auto capture = AudioCapture::spawn(std::move(config));
    ASSERT_TRUE(capture.ok()) << capture.error().display();
    audio_test::restart_clock(mic);
    capture->start(std::chrono::steady_clock::now());

    const auto opened = log.events("flux audio ouvert");
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(opened[0].field("rate"), "44100");

    // Two seconds: a test player starved on a loaded machine breaks its tone now and then, and
    // the pitch is read from the longest stretch it kept.
    const auto all = joined(collect(encoder_rx, 96000));
    ASSERT_GE(all.size(), 2u * 96000);
    const std::vector<float> settled(all.begin() + 2 * 12000, all.end());  // past the first 250 ms
    for (std::size_t f = 0; f < settled.size() / 2; ++f) ASSERT_EQ(settled[2 * f], settled[2 * f + 1]) << f;
    // A wrong rate would be off by 8.8 % (44.1 kHz read as 48 kHz) in every stretch.
    const Tone tone = longest_regular_tone(settled, 0, 48000.0 / 880.0);
    EXPECT_GT(tone.seconds, 0.1);
    EXPECT_NEAR(tone.frequency, 880.0, 2.0);
    EXPECT_NEAR(tone.peak, 0.5f, 0.02f);
    EXPECT_EQ(shared.levels->peak(AudioInputKind::System), 0.0f);
    EXPECT_EQ(shared.levels->rms(AudioInputKind::System), 0.0f);
}

TEST(AudioCapture, PreviewOnlyCaptureMovesTheMetersAndCountsFrames) {
    REQUIRE_SOUND_SERVER();
    audio_test::TestSink mic("preview", "rate=48000 channels=1");
    ASSERT_TRUE(mic.module.loaded());
    audio_test::TonePlayer voice(mic.name, 440, 0.5f);
    Shared shared;
    auto capture = AudioCapture::spawn(config_for(shared, "pulse:" + mic.name + ".monitor", std::nullopt));
    ASSERT_TRUE(capture.ok()) << capture.error().display();
    audio_test::restart_clock(mic);
    const auto started = std::chrono::steady_clock::now();
    capture->start(started);
    std::this_thread::sleep_for(400ms);
    EXPECT_GT(shared.levels->peak(AudioInputKind::Microphone), 0.4f);
    auto stats = capture->stop();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(stats.ok());
    // Counted although nothing is sent, never beyond the time it ran (its last mix may come
    // late on a loaded machine, so no lower bound but one).
    EXPECT_GT(stats->frames_out, 0u);
    EXPECT_LE(stats->frames_out, static_cast<std::uint64_t>(elapsed.count() * 48000));
    EXPECT_EQ(stats->dropped_blocks, 0u);
}

TEST(AudioCapture, OnlyAPreviewNobodyWatchesMixesLessOften) {
    EXPECT_EQ(mix_interval(true, true), MIX_INTERVAL);
    EXPECT_EQ(mix_interval(true, false), MIX_INTERVAL) << "a take is never slowed";
    EXPECT_EQ(mix_interval(false, true), MIX_INTERVAL);
    EXPECT_EQ(mix_interval(false, false), RESTING_MIX_INTERVAL);
}

// Resting (larger fragments, fewer mixes) and back: the levels still follow the sound.
TEST(AudioCapture, APreviewNobodyWatchesStillMetersTheSound) {
    REQUIRE_SOUND_SERVER();
    audio_test::TestSink mic("resting", "rate=48000 channels=1");
    ASSERT_TRUE(mic.module.loaded());
    audio_test::TonePlayer voice(mic.name, 440, 0.5f);
    Shared shared;
    auto watched = std::make_shared<std::atomic<bool>>(false);
    auto config = config_for(shared, "pulse:" + mic.name + ".monitor", std::nullopt);
    config.levels_watched = [watched] { return watched->load(); };
    auto capture = AudioCapture::spawn(std::move(config));
    ASSERT_TRUE(capture.ok()) << capture.error().display();
    audio_test::restart_clock(mic);
    capture->start(std::chrono::steady_clock::now());
    auto metered = [&] {
        shared.levels->reset();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (shared.levels->peak(AudioInputKind::Microphone) <= 0.4f && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return shared.levels->peak(AudioInputKind::Microphone);
    };
    EXPECT_GT(metered(), 0.4f) << "resting";
    watched->store(true);
    EXPECT_GT(metered(), 0.4f) << "watched again";
    watched->store(false);
    EXPECT_GT(metered(), 0.4f) << "resting again";
    EXPECT_TRUE(capture->stop().ok());
}

TEST(AudioCapture, EncoderThatFallsBehindLosesWholeBlocks) {
    REQUIRE_SOUND_SERVER();
    Shared shared;
    auto [encoder_tx, encoder_rx] = recorder_core::channel::bounded<AudioBlock>(2);
    AudioCaptureConfig config = config_for(shared, "pulse:test_mic", std::nullopt);
    config.encoder = encoder_tx;
    auto capture = AudioCapture::spawn(std::move(config));
    ASSERT_TRUE(capture.ok()) << capture.error().display();
    capture->start(std::chrono::steady_clock::now());
    // The mix may wait for late samples on a loaded machine: first the input fills, then blocks
    // mixed well after that find it full.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (encoder_rx.size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(MIX_DELAY + MIX_WAIT + 1s);
    auto stats = capture->stop();
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(encoder_rx.size(), 2u);
    EXPECT_GT(stats->dropped_blocks, 0u);
    EXPECT_GT(stats->frames_out, 0u);
    // The two blocks kept are the first two.
    auto first = encoder_rx.try_recv();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value->position, 0u);
}

TEST(AudioCapture, TheKeptStartReachesAnEncoderThatReadsNothingYet) {
    REQUIRE_SOUND_SERVER();
    Shared shared;
    auto [encoder_tx, encoder_rx] = recorder_core::channel::bounded<AudioBlock>(2);
    AudioCaptureConfig config = config_for(shared, "pulse:test_mic", std::nullopt);
    config.encoder = encoder_tx;
    config.encoder_kept_start = std::chrono::seconds(60);
    auto capture = AudioCapture::spawn(std::move(config));
    ASSERT_TRUE(capture.ok()) << capture.error().display();
    capture->start(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(300ms);
    auto stats = capture->stop();
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(stats->dropped_blocks, 0u);
    // Every block, one after another from the start, however many the input holds.
    std::uint64_t next = 0;
    for (auto block = encoder_rx.try_recv(); block.ok(); block = encoder_rx.try_recv()) {
        EXPECT_EQ(block.value->position, next);
        next += block.value->samples.size() / 2;
    }
    EXPECT_EQ(next, stats->frames_out);
}

TEST(AudioCapture, ClosedEncoderChannelEndsTheCapture) {
    REQUIRE_SOUND_SERVER();
    auto& log = audio_test::LogCapture::instance();
    log.clear();
    Shared shared;
    auto [encoder_tx, encoder_rx] = recorder_core::channel::bounded<AudioBlock>(256);
    AudioCaptureConfig config = config_for(shared, "pulse:test_mic", std::nullopt);
    config.encoder = encoder_tx;
    auto capture = AudioCapture::spawn(std::move(config));
    ASSERT_TRUE(capture.ok()) << capture.error().display();
    encoder_rx.close();
    capture->start(std::chrono::steady_clock::now());
    for (int i = 0; i < 100 && log.events("capture audio terminée").empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(log.events("capture audio terminée").size(), 1u);
    auto stats = capture->stop();
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(stats->frames_out, 0u);  // the refused block is not counted
}

TEST(AudioCapture, StopBeforeTheStartInstantEndsSilently) {
    REQUIRE_SOUND_SERVER();
    auto& log = audio_test::LogCapture::instance();
    log.clear();
    Shared shared;
    auto capture = AudioCapture::spawn(config_for(shared, "pulse:test_mic", "pulse:test_sink"));
    ASSERT_TRUE(capture.ok()) << capture.error().display();
    std::this_thread::sleep_for(50ms);
    auto stats = capture->stop();
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(*stats, AudioStats{});
    EXPECT_TRUE(log.events("capture audio terminée").empty());
    EXPECT_EQ(log.events("flux audio ouvert").size(), 2u);
}

TEST(AudioCapture, AnInputThatFailsToOpenFailsTheSpawn) {
    REQUIRE_SOUND_SERVER();
    audio_test::TestSink deep("deep", "rate=48000 channels=2 format=s24le");
    ASSERT_TRUE(deep.module.loaded());
    const struct {
        std::optional<std::string> mic, system;
        CaptureError expected;
    } cases[] = {
        {"pulse:no_such_mic", "pulse:test_sink", CaptureError::audio_device_not_found("pulse:no_such_mic")},
        {"pulse:test_mic", "pulse:no_such_sink", CaptureError::audio_device_not_found("pulse:no_such_sink")},
        {std::nullopt, "pulse:" + deep.name, CaptureError::audio("format d'échantillon non géré : I24")},
    };
    for (const auto& c : cases) {
        Shared shared;
        auto capture = AudioCapture::spawn(config_for(shared, c.mic, c.system));
        ASSERT_FALSE(capture.ok());
        EXPECT_EQ(capture.error(), c.expected);
    }
}

}  // namespace
