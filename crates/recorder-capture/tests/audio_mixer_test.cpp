// The mixing chain over fake inputs: the capture thread's side of an input fed directly through
// its data channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "recorder_capture/audio/input.hpp"
#include "recorder_capture/audio/mixer.hpp"
#include "recorder_core/log.hpp"
#include "recorder_core/testing/log_lines.hpp"

namespace {

using namespace recorder_capture::audio;
using recorder_core::AudioControls;
using recorder_core::AudioInputKind;
using recorder_core::AudioLevels;
using recorder_core::channel::Receiver;
using recorder_core::channel::Sender;

// An input without a device: the test plays the callback's part.
struct FakeInput {
    Sender<SampleBuffer> data;
    Receiver<SampleBuffer> pool;
    std::optional<Input> input;

    FakeInput(AudioInputKind kind, std::uint32_t rate, std::uint16_t channels) {
        InputChannels ends = InputChannels::create();
        data = std::move(ends.data_tx);
        pool = std::move(ends.pool_rx);
        auto made = Input::create(kind, "fake:device", rate, channels, std::move(ends.data_rx), std::move(ends.pool_tx));
        EXPECT_TRUE(made.ok());
        input.emplace(std::move(*made));
    }

    void deliver(std::vector<float> samples) { ASSERT_EQ(data.try_send(std::move(samples)), recorder_core::channel::SendStatus::Ok); }
    void deliver_at(std::vector<float> samples, Instant captured) {
        ASSERT_EQ(data.try_send(SampleBuffer{std::move(samples), captured}), recorder_core::channel::SendStatus::Ok);
    }
};

std::vector<float> repeat(std::initializer_list<float> frame, std::size_t frames) {
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i) out.insert(out.end(), frame);
    return out;
}

TEST(AudioMix, GainsMutesClampingAndLevels) {
    const struct {
        const char* name;
        float mic_gain;
        bool mic_muted;
        float system_gain;
        bool system_muted;
        float left, right;  // every mixed frame
        float mic_peak, mic_rms, system_peak, system_rms;
    } cases[] = {
        {"unity", 1.0f, false, 1.0f, false, 0.75f, -0.25f, 0.25f, 0.25f, 0.5f, 0.5f},
        {"gains", 2.0f, false, 0.5f, false, 0.75f, 0.25f, 0.5f, 0.5f, 0.25f, 0.25f},
        {"clamped", 4.0f, false, 1.0f, false, 1.0f, 0.5f, 1.0f, 1.0f, 0.5f, 0.5f},
        {"system muted", 1.0f, false, 3.0f, true, 0.25f, 0.25f, 0.25f, 0.25f, 0.0f, 0.0f},
        {"clamped below", 1.0f, true, 3.0f, false, 1.0f, -1.0f, 0.0f, 0.0f, 1.5f, 1.5f},
    };
    for (const auto& c : cases) {
        FakeInput mic(AudioInputKind::Microphone, 48000, 1);
        FakeInput system(AudioInputKind::System, 48000, 2);
        mic.deliver(std::vector<float>(100, 0.25f));
        system.deliver(repeat({0.5f, -0.5f}, 100));
        std::vector<Input> inputs;
        for (FakeInput* f : {&mic, &system}) {
            ASSERT_TRUE(f->input->drain().ok());
            inputs.push_back(std::move(*f->input));
        }
        AudioControls controls;
        controls.set_gain(AudioInputKind::Microphone, c.mic_gain);
        controls.set_muted(AudioInputKind::Microphone, c.mic_muted);
        controls.set_gain(AudioInputKind::System, c.system_gain);
        controls.set_muted(AudioInputKind::System, c.system_muted);
        AudioLevels levels;
        AudioStats stats;

        const std::vector<float> mix = mix_block(inputs, 0, 100, controls, levels, stats);
        ASSERT_EQ(mix.size(), 200u) << c.name;
        for (std::size_t f = 0; f < 100; ++f) {
            ASSERT_FLOAT_EQ(mix[2 * f], c.left) << c.name << " frame " << f;
            ASSERT_FLOAT_EQ(mix[2 * f + 1], c.right) << c.name << " frame " << f;
        }
        EXPECT_FLOAT_EQ(levels.peak(AudioInputKind::Microphone), c.mic_peak) << c.name;
        EXPECT_FLOAT_EQ(levels.rms(AudioInputKind::Microphone), c.mic_rms) << c.name;
        EXPECT_FLOAT_EQ(levels.peak(AudioInputKind::System), c.system_peak) << c.name;
        EXPECT_FLOAT_EQ(levels.rms(AudioInputKind::System), c.system_rms) << c.name;
        EXPECT_EQ(stats.underruns, 0u) << c.name;
    }
}

TEST(AudioMix, LiveMuteSilencesAndLetsThePeakDecay) {
    FakeInput mic(AudioInputKind::Microphone, 48000, 1);
    mic.deliver(std::vector<float>(300, 0.5f));
    ASSERT_TRUE(mic.input->drain().ok());
    std::vector<Input> inputs;
    inputs.push_back(std::move(*mic.input));
    AudioControls controls;
    AudioLevels levels;
    AudioStats stats;

    mix_block(inputs, 0, 100, controls, levels, stats);
    EXPECT_FLOAT_EQ(levels.peak(AudioInputKind::Microphone), 0.5f);
    controls.set_muted(AudioInputKind::Microphone, true);
    for (int block = 1; block <= 2; ++block) {
        const auto mix = mix_block(inputs, 0, 100, controls, levels, stats);
        EXPECT_EQ(mix, std::vector<float>(200, 0.0f));
        EXPECT_FLOAT_EQ(levels.rms(AudioInputKind::Microphone), 0.0f);
        EXPECT_FLOAT_EQ(levels.peak(AudioInputKind::Microphone), 0.5f * std::pow(0.92f, static_cast<float>(block)));
    }
    EXPECT_EQ(levels.peak(AudioInputKind::System), 0.0f);
}

TEST(AudioMix, ShortFifoCountsAnUnderrunAndLeavesSilenceAtTheEnd) {
    FakeInput mic(AudioInputKind::Microphone, 48000, 1);
    FakeInput system(AudioInputKind::System, 48000, 2);
    mic.deliver({0.1f, 0.2f, 0.3f});
    ASSERT_TRUE(mic.input->drain().ok());
    ASSERT_TRUE(system.input->drain().ok());
    std::vector<Input> inputs;
    inputs.push_back(std::move(*mic.input));
    inputs.push_back(std::move(*system.input));
    AudioControls controls;
    AudioLevels levels;
    levels.store_tick(AudioInputKind::System, 0.7f, 0.4f);  // from an earlier block
    AudioStats stats;

    const auto mix = mix_block(inputs, 0, 5, controls, levels, stats);
    EXPECT_EQ(mix, (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, 0, 0, 0, 0}));
    EXPECT_EQ(stats.underruns, 2u);  // one per short input
    EXPECT_FLOAT_EQ(levels.peak(AudioInputKind::Microphone), 0.3f);
    EXPECT_FLOAT_EQ(levels.rms(AudioInputKind::Microphone), std::sqrt((0.01f + 0.04f + 0.09f) * 2 / 6));
    // No samples from the system sound: its levels stay as they were.
    EXPECT_FLOAT_EQ(levels.peak(AudioInputKind::System), 0.7f);
    EXPECT_FLOAT_EQ(levels.rms(AudioInputKind::System), 0.4f);
}

TEST(InputDrain, OverfullFifoKeepsItsNewestTwelveThousandFrames) {
    FakeInput system(AudioInputKind::System, 48000, 2);
    while (system.pool.try_recv().ok()) {
    }  // the callback holds every pooled buffer
    std::vector<float> ramp;
    for (int f = 0; f < 13000; ++f) {
        ramp.push_back(static_cast<float>(f));
        ramp.push_back(-static_cast<float>(f));
        if (ramp.size() == 2000) {
            system.deliver(std::move(ramp));
            ramp.clear();
        }
    }
    system.deliver(std::move(ramp));
    auto trimmed = system.input->drain();
    ASSERT_TRUE(trimmed.ok());
    EXPECT_EQ(*trimmed, 1000u);
    EXPECT_EQ(system.input->buffered_frames(), 12000u);
    std::vector<float> front;
    system.input->fifo().take_front(2, [&](std::span<const float> s, std::size_t) { front.insert(front.end(), s.begin(), s.end()); });
    EXPECT_EQ(front, (std::vector<float>{1000.0f, -1000.0f}));

    // The 14 buffers went back to the pool for the callback to reuse.
    EXPECT_EQ(system.pool.size(), 14u);
    // A second drain with nothing new trims nothing.
    auto again = system.input->drain();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0u);
}

TEST(InputDrain, ResampledInputWaitsForWholeChunks) {
    FakeInput mic(AudioInputKind::Microphone, 44100, 1);
    ASSERT_TRUE(mic.input->resampler().has_value());
    mic.deliver(std::vector<float>(479, 0.25f));
    ASSERT_TRUE(mic.input->drain().ok());
    EXPECT_EQ(mic.input->buffered_frames(), 0u);  // short of one 480-frame chunk

    // 441 frames at a time, as a 10 ms device would: 48 frames come out for every 44.1 in.
    for (int i = 0; i < 20; ++i) {
        mic.deliver(std::vector<float>(441, 0.25f));
        ASSERT_TRUE(mic.input->drain().ok());
    }
    const double in_frames = 479 + 20 * 441;
    const double whole_chunks = std::floor(in_frames / 480) * 480;
    EXPECT_NEAR(mic.input->buffered_frames(), whole_chunks * 48000 / 44100, 600.0);
}

// Dated buffers are placed by their capture instant, whatever order and pace they arrive in.
TEST(AudioMix, DatedBuffersLandAtTheirCaptureInstant) {
    using std::chrono::milliseconds;
    const Instant start = std::chrono::steady_clock::now();
    // One frame of value v per sample frame: blocks of 10 ms (480 frames), mono input.
    auto block = [](float v) { return std::vector<float>(480, v); };
    const struct {
        const char* name;
        std::vector<std::pair<int, float>> buffers;  // capture time in ms from the start, value
        std::uint64_t mixed_before;                  // position already mixed when they arrive
        std::uint64_t position;                      // block mixed afterwards, 480 frames
        std::vector<float> expected;                 // value of frames 0, 240 and 479 of the block
    } cases[] = {
        // The first buffer is captured 5 ms into the block: silence before it.
        {"starts inside the block", {{5, 0.25f}}, 0, 0, {0.0f, 0.25f, 0.25f}},
        // A buffer dated 20 ms late is timing jitter, not a gap: it follows on.
        {"jitter is no gap", {{0, 0.25f}, {30, 0.5f}}, 0, 480, {0.5f, 0.5f, 0.5f}},
        // Arrival order within the jitter does not move anything: back to back.
        {"consecutive", {{0, 0.25f}, {10, 0.5f}}, 0, 480, {0.5f, 0.5f, 0.5f}},
        // Samples older than what is mixed already are lost; the rest lands at its instant.
        {"late device", {{0, 0.25f}, {10, 0.5f}, {20, 0.75f}}, 960, 960, {0.75f, 0.75f, 0.75f}},
    };
    for (const auto& c : cases) {
        FakeInput mic(AudioInputKind::Microphone, 48000, 1);
        mic.input->set_start(start);
        for (const auto& [ms, v] : c.buffers) mic.deliver_at(block(v), start + milliseconds(ms));
        ASSERT_TRUE(mic.input->drain(c.mixed_before).ok()) << c.name;
        std::vector<Input> inputs;
        inputs.push_back(std::move(*mic.input));
        AudioControls controls;
        AudioLevels levels;
        AudioStats stats;
        std::vector<float> mix;
        // Blocks are mixed in order from where the mix stands.
        for (std::uint64_t p = c.mixed_before; p <= c.position; p += 480) {
            mix = mix_block(inputs, p, 480, controls, levels, stats);
        }
        EXPECT_EQ((std::vector<float>{mix[0], mix[240 * 2], mix[479 * 2]}), c.expected) << c.name;
    }
}

// Frame numbers as samples, small enough to pass the mix's clamp exactly for 80 s.
constexpr float FRAME_UNIT = 1.0f / (1 << 22);

// Mixes a stream of 10 ms mono fragments whose frames count 1, 2, 3... `true_ms` is when the
// fragment reaches the capture thread (the mix follows it as the capture loop does); `reported_ms` is the instant
// the server reports for it. `by_instant`: each frame counts its reported position (from 1)
// rather than its place in the stream; `captured_ms`, when given, is each fragment's true instant
// for that count when its reported one is wrong.
std::vector<float> mix_stream(const std::vector<std::pair<double, double>>& fragments, bool by_instant = false,
                              const std::vector<double>* captured_ms = nullptr) {
    using std::chrono::microseconds;
    const Instant start = std::chrono::steady_clock::now();
    FakeInput mic(AudioInputKind::Microphone, 48000, 1);
    mic.input->set_start(start);
    std::vector<Input> inputs;
    inputs.push_back(std::move(*mic.input));
    AudioControls controls;
    AudioLevels levels;
    AudioStats stats;
    std::vector<float> out;
    std::uint64_t position = 0;
    float next = 1.0f;
    auto mix_to = [&](std::uint64_t target) {
        if (target <= position) return;
        const auto block = mix_block(inputs, position, target - position, controls, levels, stats);
        for (std::size_t f = 0; f < block.size() / 2; ++f) out.push_back(block[2 * f]);
        position = target;
    };
    // As the capture thread does: what is due, but what the input has, unless that is too late.
    auto tick = [&](double now_ms) {
        const auto due = static_cast<std::int64_t>(std::max(0.0, now_ms - 80.0) * 48);
        const auto ready = static_cast<std::int64_t>(position + inputs[0].ready_from(position));
        mix_to(static_cast<std::uint64_t>(std::clamp<std::int64_t>(ready, due - 400 * 48, due)));
    };
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        const auto [true_ms, reported_ms] = fragments[i];
        tick(true_ms - 1.0);
        std::vector<float> samples(480);
        const double counted_ms = captured_ms ? (*captured_ms)[i] : reported_ms;
        if (by_instant) next = static_cast<float>(std::llround(counted_ms * 48)) + 1.0f;
        for (float& v : samples) v = FRAME_UNIT * next++;
        mic.deliver_at(std::move(samples), start + microseconds(static_cast<std::int64_t>(reported_ms * 1000)));
        EXPECT_TRUE(inputs[0].drain(position).ok());
        tick(true_ms);
    }
    mix_to(position + inputs[0].ready_from(position));
    return out;
}

// Differences between consecutive non-silent frames: 1 where the stream is whole.
std::vector<float> steps(const std::vector<float>& out) {
    std::vector<float> diffs;
    float last = 0.0f;
    for (float v : out) {
        if (v == 0.0f) continue;
        if (last != 0.0f) diffs.push_back((v - last) / FRAME_UNIT);
        last = v;
    }
    return diffs;
}

// Reported instants that wander by tens of milliseconds (a busy machine) leave every sample in
// place: nothing cut, nothing padded.
TEST(AudioMix, TimingJitterKeepsTheSoundWhole) {
    std::vector<std::pair<double, double>> fragments;
    const double jitter[] = {0, 14, -9, 30, -25, 3, 45, -12, 8, -40, 21, 0, -5};
    for (int i = 0; i < 600; ++i) fragments.emplace_back(i * 10.0, i * 10.0 + jitter[i % 13]);
    const auto out = mix_stream(fragments);
    const auto diffs = steps(out);
    ASSERT_EQ(diffs.size(), 600u * 480 - 1);
    for (std::size_t i = 0; i < diffs.size(); ++i) ASSERT_EQ(diffs[i], 1.0f) << i;
    // Nothing silent once the sound has begun.
    const auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.0f; });
    EXPECT_EQ(std::count(first, out.end(), 0.0f), 0);
}

// A lasting offset within the break threshold, past a take's first seconds, is worked off by
// repeating single frames, spaced apart, never by a cut or a pad.
TEST(AudioMix, LastingOffsetIsCorrectedGently) {
    std::vector<std::pair<double, double>> fragments;
    for (int i = 0; i < 2000; ++i) fragments.emplace_back(i * 10.0, i * 10.0 + (i >= 600 ? 60.0 : 0.0));
    const auto diffs = steps(mix_stream(fragments));
    std::size_t repeats = 0, since = CORRECTION_STRIDE;
    for (float d : diffs) {
        ASSERT_TRUE(d == 0.0f || d == 1.0f) << d;
        ++since;
        if (d == 0.0f) {
            EXPECT_GE(since, CORRECTION_STRIDE);
            since = 0;
            ++repeats;
        }
    }
    // 14 s at one frame in 500: about 1300 of the 2880 frames owed.
    EXPECT_GT(repeats, 1000u);
    EXPECT_LE(repeats, 60u * 48);
}

// A loaded sound server's first dates can be stale, all wrong by the same amount for a while, so
// that the first window agrees with them. Once the dates are right, a take's first seconds are
// put back at once rather than worked off at 2 ms a second, which would leave the sound off its
// picture for most of a take.
TEST(AudioMix, StaleDatesAtATakesStartArePutRightAtOnce) {
    for (const double stale : {60.0, -60.0}) {
        std::vector<std::pair<double, double>> fragments;
        std::vector<double> captured;
        for (int i = 0; i < 800; ++i) {
            const double ms = i * 10.0;
            fragments.emplace_back(ms, ms + (i < 40 ? stale : 0.0));
            captured.push_back(ms);
        }
        const auto out = mix_stream(fragments, true, &captured);
        std::size_t misplaced = 0;
        for (std::size_t p = 1500 * 48; p < out.size(); ++p) {
            if (out[p] != 0.0f && out[p] != FRAME_UNIT * static_cast<float>(p + 1)) ++misplaced;
        }
        EXPECT_EQ(misplaced, 0u) << stale;
        // Past the correction, the sound runs whole.
        std::vector<float> later(out.begin() + 1500 * 48, out.end());
        for (float d : steps(later)) ASSERT_EQ(d, 1.0f) << stale;
    }
}

// A real hole (a second the server never delivered) stays silent and the samples after it land
// at their instant; a stall that hands over old samples late makes them late, not lost.
TEST(AudioMix, RealBreaksMoveTheTimeline) {
    {
        std::vector<std::pair<double, double>> fragments;
        for (int i = 0; i < 200; ++i) {
            const double ms = i * 10.0 + (i >= 40 ? 1000.0 : 0.0);
            fragments.emplace_back(ms, ms);
        }
        const auto out = mix_stream(fragments);
        const auto at = std::find(out.begin(), out.end(), FRAME_UNIT * (40 * 480 + 1));
        ASSERT_NE(at, out.end());
        EXPECT_EQ(at - out.begin(), (400 + 1000) * 48);
        for (float d : steps(out)) ASSERT_EQ(d, 1.0f);
    }
    {
        // 300 ms without any delivery, then everything at once with its true, older instants.
        std::vector<std::pair<double, double>> fragments;
        for (int i = 0; i < 200; ++i) fragments.emplace_back(i < 40 ? i * 10.0 : std::max(i * 10.0, 700.0), i * 10.0);
        const auto out = mix_stream(fragments);
        for (float d : steps(out)) ASSERT_EQ(d, 1.0f);
        EXPECT_NE(std::find(out.begin(), out.end(), FRAME_UNIT * (200 * 480)), out.end());
    }
}

// A stall of the sound server or of the recorder itself, `gap_ms` long from 2 s on, in the forms
// it takes: nothing delivered for its length, then the sound of its end on, at its instants (the
// server stood still); or everything it held back delivered at once at its end, with its own
// older instants (the recorder stood still, the server kept recording). Whatever the form, what
// the mix plays is at its own place (frame n at position n) or silent, and from one second after
// the stall's end on nothing is missing: the sound is back, never shifted. A server that comes
// back with its timing still stale dates its first fragment wrong: within a second the sound
// is back at its place all the same.
TEST(AudioMix, AfterAStallTheSoundIsBackAtItsPlace) {
    const struct {
        const char* name;
        int gap_ms;
        bool backlog;  // the stall's sound comes late rather than never
        int lost_from_ms = 0, lost_to_ms = 0;  // fragments of the backlog a full channel lost
        int stale_ms = 0;  // how wrong the instant of the first fragment after the stall is
    } cases[] = {
        {"server stalled 5 s, back with stale timing", 5000, false, 0, 0, 60},
        {"server stalled 5 s, back with stale timing the other way", 5000, false, 0, 0, -60},
        {"server stalled 5 s", 5000, false},
        {"server stalled 30 s", 30000, false},
        {"recorder stalled 5 s", 5000, true},
        {"recorder stalled 30 s", 30000, true},
        {"recorder stalled 5 s, part of its backlog lost", 5000, true, 3000, 3200},
    };
    for (const auto& c : cases) {
        const int stall_end_ms = 2000 + c.gap_ms;
        const int end_ms = stall_end_ms + 8000;
        std::vector<std::pair<double, double>> fragments;
        std::vector<double> captured;
        for (int ms = 0; ms < end_ms; ms += 10) {
            const bool in_stall = ms >= 2000 && ms < stall_end_ms;
            if (in_stall && !c.backlog) continue;
            if (ms >= c.lost_from_ms && ms < c.lost_to_ms) continue;
            fragments.emplace_back(in_stall ? stall_end_ms : ms, ms == stall_end_ms ? ms + c.stale_ms : ms);
            captured.push_back(ms);
        }
        // Frame n of the stream was captured at n / 48 ms: its value is its own position.
        const std::vector<float> out = mix_stream(fragments, true, &captured);
        ASSERT_GT(out.size(), static_cast<std::size_t>(end_ms - 500) * 48) << c.name;
        std::size_t misplaced = 0, misplaced_later = 0, missing = 0;
        const auto settled = static_cast<std::size_t>(stall_end_ms + 1000) * 48;
        for (std::size_t p = 0; p < out.size(); ++p) {
            if (out[p] == 0.0f) {
                if (p >= settled || p < 1900 * 48) ++missing;
            } else if (out[p] != FRAME_UNIT * static_cast<float>(p + 1)) {
                ++(p >= settled ? misplaced_later : misplaced);
            }
        }
        if (c.stale_ms == 0) {
            EXPECT_EQ(misplaced, 0u) << c.name;
        }
        EXPECT_EQ(misplaced_later, 0u) << c.name;
        EXPECT_EQ(missing, 0u) << c.name;
    }
}

// A take starts on streams that already run (the preview's, handed over): what they delivered
// for the take's first moments, before its start instant came, is mixed from position 0, each
// frame at its own place; what came before the instant is left out. An undated input cannot
// tell, and keeps nothing from before.
TEST(AudioMix, ANewStartKeepsWhatWasCapturedFromIt) {
    using std::chrono::milliseconds;
    const Instant opened = std::chrono::steady_clock::now();
    FakeInput mic(AudioInputKind::Microphone, 48000, 1);
    FakeInput undated(AudioInputKind::System, 48000, 1);
    mic.input->set_start(opened);
    undated.input->set_start(opened);
    // 300 ms of 10 ms fragments; frame n of the stream, captured n / 48 ms after `opened`, is n + 1.
    for (int f = 0; f < 30; ++f) {
        std::vector<float> samples(480);
        for (int i = 0; i < 480; ++i) samples[static_cast<std::size_t>(i)] = FRAME_UNIT * static_cast<float>(f * 480 + i + 1);
        mic.deliver_at(samples, opened + milliseconds(10 * f));
        undated.deliver(samples);
    }
    ASSERT_TRUE(mic.input->drain().ok());
    ASSERT_TRUE(undated.input->drain().ok());

    mic.input->set_start(opened + milliseconds(100));
    undated.input->set_start(opened + milliseconds(100));
    EXPECT_EQ(mic.input->front(), 0);
    EXPECT_EQ(mic.input->buffered_frames(), 200u * 48);
    EXPECT_EQ(undated.input->buffered_frames(), 0u);

    std::vector<Input> inputs;
    inputs.push_back(std::move(*mic.input));
    AudioControls controls;
    AudioLevels levels;
    AudioStats stats;
    const auto mix = mix_block(inputs, 0, 200 * 48, controls, levels, stats);
    for (std::size_t p = 0; p < 200 * 48; ++p) {
        ASSERT_EQ(mix[2 * p], FRAME_UNIT * static_cast<float>(100 * 48 + p + 1)) << p;
    }
    EXPECT_EQ(stats.underruns, 0u);
    EXPECT_EQ(stats.trimmed_frames, 0u);
}

// A stream that comes in bursts while it settles (a sink still rendering far ahead: a fragment
// every 150 ms at first) runs dry again and again at a capture's start; that is no interruption
// and logs no WARN. A stall after it ran steadily is one, and logs one WARN, however it comes back.
TEST(AudioMix, OnlyADrySpellAfterSteadySoundIsAWarning) {
    const struct {
        const char* name;
        int bursts_until_ms;  // fragments come in bursts up to there
        int stall_from_ms, stall_ms;
        std::size_t warnings;
    } cases[] = {
        {"bursts at the start", 1500, 0, 0, 0},
        {"steady, then a stall", 0, 3000, 2000, 1},
        {"bursts at the start, then a stall", 1500, 4000, 2000, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<double, double>> fragments;
        for (int ms = 0; ms < 8000; ms += 10) {
            if (ms >= c.stall_from_ms && ms < c.stall_from_ms + c.stall_ms) continue;
            // In a burst, every fragment of the last 600 ms arrives at once, stale: already behind the mix.
            const double arrives = ms < c.bursts_until_ms ? (ms / 600 + 1) * 600.0 + 500.0 : ms;
            fragments.emplace_back(arrives, ms);
        }
        std::stable_sort(fragments.begin(), fragments.end());
        const recorder_core::testing::LogLines logged;
        mix_stream(fragments);
        EXPECT_EQ(logged.count("WARN recorder_capture::audio: son interrompu puis repris"), c.warnings) << c.name;
    }
}

}  // namespace

namespace {

// An input is live for a take that starts at `from` once it has delivered and, when its samples
// are dated, its first one was captured by then: a sink that plays what it hands over 30 ms later
// would otherwise open the take with 30 ms of silence.
TEST(AudioInputLive, LiveOnceItsSoundCoversTheInstantAskedFor) {
    using std::chrono::milliseconds;
    const Instant start = std::chrono::steady_clock::now();
    const struct {
        const char* name;
        std::optional<int> captured_ms;  // the first buffer's date; none: undated, none delivered
        bool delivered;
        int from_ms;
        bool live;
    } cases[] = {
        {"nothing delivered", std::nullopt, false, 100, false},
        {"undated sound", std::nullopt, true, 0, true},
        {"dated before the instant", 20, true, 30, true},
        {"dated at the instant", 30, true, 30, true},
        {"dated after the instant", 60, true, 30, false},
    };
    for (const auto& c : cases) {
        FakeInput mic(AudioInputKind::Microphone, 48000, 1);
        mic.input->set_start(start);
        if (c.delivered) {
            if (c.captured_ms) {
                mic.deliver_at(std::vector<float>(480, 0.25f), start + milliseconds(*c.captured_ms));
            } else {
                mic.deliver(std::vector<float>(480, 0.25f));
            }
        }
        ASSERT_TRUE(mic.input->drain(0).ok()) << c.name;
        EXPECT_EQ(mic.input->live(start + milliseconds(c.from_ms)), c.live) << c.name;
    }
}

}  // namespace
