// The input's own arithmetic: sample conversion, the callback's hand-over through the pool and
// data channels, stereo conversion with the microphone's channel analysis, resampling.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "recorder_capture/audio/input.hpp"
#include "recorder_capture/audio/resampler.hpp"

namespace {

using namespace recorder_capture::audio;
using device::SampleFormat;

// Copies the values' in-memory bytes, in host byte order, so each case hands convert_samples what
// a device buffer of that type would hold.
template <class T>
std::vector<unsigned char> bytes_of(std::initializer_list<T> values) {
    std::vector<unsigned char> out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

TEST(SampleConversion, CapturedFormatsScaleToUnitRange) {
    const struct {
        SampleFormat format;
        std::vector<unsigned char> bytes;
        std::vector<float> expected;
    } cases[] = {
        {SampleFormat::I8, bytes_of<std::int8_t>({-128, 0, 64, 127}), {-1.0f, 0.0f, 0.5f, 127 / 128.0f}},
        {SampleFormat::U8, bytes_of<std::uint8_t>({0, 128, 192, 255}), {-1.0f, 0.0f, 0.5f, 127 / 128.0f}},
        {SampleFormat::I16, bytes_of<std::int16_t>({-32768, 0, 16384, 32767}), {-1.0f, 0.0f, 0.5f, 32767 / 32768.0f}},
        {SampleFormat::U16, bytes_of<std::uint16_t>({0, 32768, 49152, 65535}), {-1.0f, 0.0f, 0.5f, 32767 / 32768.0f}},
        {SampleFormat::I32, bytes_of<std::int32_t>({INT32_MIN, 0, 1 << 30, INT32_MAX}), {-1.0f, 0.0f, 0.5f, 1.0f}},
        {SampleFormat::F32, bytes_of<float>({-1.5f, 0.0f, 0.25f, 2.0f}), {-1.5f, 0.0f, 0.25f, 2.0f}},
    };
    for (const auto& c : cases) {
        std::vector<float> out(c.expected.size());
        // The count passed is in samples, not bytes, so out.size() is used rather than
        // c.bytes.size().
        convert_samples(c.format, c.bytes.data(), out.size(), out.data());
        EXPECT_EQ(out, c.expected) << device::short_name(c.format);
    }
}

// The test keeps only the data receiver; the feed owns the pool receiver and the data sender, as
// the device callback would.
TEST(SampleFeed, UsesPooledBuffersAndDropsWhatTheChannelRefuses) {
    InputChannels ends = InputChannels::create();
    auto data_rx = std::move(ends.data_rx);
    SampleFeed feed(SampleFormat::I16, std::move(ends.pool_rx), std::move(ends.data_tx));
    const auto samples = bytes_of<std::int16_t>({16384, -16384, 0});

    // The 32 pooled buffers come first, each with room for 8192 samples; then fresh ones.
    for (std::size_t i = 0; i < POOL_CAPACITY + 1; ++i) feed.deliver(samples.data(), samples.size());
    // Buffers come out in delivery order. The first POOL_CAPACITY carry the pooled capacity, and
    // the last one, taken when the pool was empty, is smaller.
    for (std::size_t i = 0; i < POOL_CAPACITY + 1; ++i) {
        auto got = data_rx.try_recv();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.value->samples, (std::vector<float>{0.5f, -0.5f, 0.0f}));
        if (i < POOL_CAPACITY) {
            EXPECT_GE(got.value->samples.capacity(), POOL_BUFFER_SAMPLES) << i;
        } else {
            EXPECT_LT(got.value->samples.capacity(), POOL_BUFFER_SAMPLES);
        }
    }

    // A full data channel loses the extra buffers.
    for (std::size_t i = 0; i < DATA_CHANNEL_CAPACITY + 5; ++i) feed.deliver(samples.data(), samples.size());
    // Nothing returned buffers to the pool, so these deliveries use fresh buffers. The 5 beyond
    // the channel's capacity are dropped rather than blocking.
    EXPECT_EQ(data_rx.size(), DATA_CHANNEL_CAPACITY);
    data_rx.close();
    // With the receiver closed, deliver is expected to return without blocking or throwing.
    feed.deliver(samples.data(), samples.size());  // closed: dropped quietly
}

// Output is appended, never overwritten. A trailing partial frame is dropped. With four channels,
// frames {1,2,3,4} and {5,6,7,8} give {1,2,5,6}. Two microphone channels are averaged, so
// (0.2+0.4)/2 gives 0.3 in both left and right.
TEST(StereoConversion, ChannelLayoutsBecomeInterleavedStereo) {
    const struct {
        const char* name;
        InputMode mode;
        std::uint16_t channels;
        std::vector<float> in;
        std::vector<float> out;
    } cases[] = {
        {"mono system", InputMode::Stereo, 1, {0.1f, 0.2f}, {0.1f, 0.1f, 0.2f, 0.2f}},
        {"stereo copied, partial frame ignored", InputMode::Stereo, 2, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f},
         {0.1f, 0.2f, 0.3f, 0.4f}},
        {"four channels keep the first two", InputMode::Stereo, 4, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 5, 6}},
        {"mono microphone", InputMode::Mono, 1, {0.1f, -0.2f}, {0.1f, 0.1f, -0.2f, -0.2f}},
        {"microphone buffer shorter than a frame", InputMode::Mono, 3, {0.1f, 0.2f}, {}},
        {"two loud microphone channels averaged", InputMode::Mono, 2, {0.2f, 0.4f, -0.2f, -0.4f},
         {0.3f, 0.3f, -0.3f, -0.3f}},
    };
    for (const auto& c : cases) {
        std::optional<ChannelAnalysis> analysis;
        // Only a multi-channel microphone gets a ChannelAnalysis; every other case passes a null
        // pointer.
        if (c.mode == InputMode::Mono && c.channels > 1) analysis.emplace(c.channels);
        // The 9.0 sentinel shows that append_stereo adds after existing content.
        std::vector<float> out = {9.0f};  // appended after what is there
        append_stereo(c.mode, c.channels, analysis ? &*analysis : nullptr, c.in, out);
        ASSERT_EQ(out.size(), c.out.size() + 1) << c.name;
        EXPECT_EQ(out[0], 9.0f);
        for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_FLOAT_EQ(out[i + 1], c.out[i]) << c.name << " " << i;
    }
}

// 10 ms of a two-channel microphone: a tone of `a` on the first channel, `b` on the second.
std::vector<float> two_channel_buffer(float a, float b, std::size_t offset) {
    // 480 frames make 10 ms at 48 kHz. The offset continues the sine's phase, so consecutive
    // buffers form one unbroken tone.
    std::vector<float> buf;
    for (std::size_t f = 0; f < 480; ++f) {
        const float s = static_cast<float>(std::sin(2 * std::numbers::pi * 440 * (offset + f) / 48000.0));
        buf.push_back(a * s);
        buf.push_back(b * s);
    }
    return buf;
}

// After ten buffers the hiss channel is marked inactive, so both outputs equal the first channel
// alone rather than its average with the hiss.
TEST(ChannelAnalysis, SilentChannelsOfAMicrophoneAreLeftOutOfTheMix) {
    ChannelAnalysis analysis(2);
    std::vector<float> out;
    // Second channel silent but for a faint hiss: the first channel comes through at full level.
    for (std::size_t i = 0; i < 10; ++i) {
        out.clear();
        append_stereo(InputMode::Mono, 2, &analysis, two_channel_buffer(0.5f, 1e-4f, i * 480), out);
    }
    EXPECT_EQ(analysis.active, (std::vector<std::uint8_t>{1, 0}));
    const auto last = two_channel_buffer(0.5f, 1e-4f, 9 * 480);
    for (std::size_t f = 0; f < 480; ++f) {
        ASSERT_FLOAT_EQ(out[2 * f], last[2 * f]) << f;
        ASSERT_FLOAT_EQ(out[2 * f + 1], last[2 * f]) << f;
    }

    // The second channel starts speaking: it joins at once and both are averaged.
    out.clear();
    // A single buffer in which the second channel is loud is enough to mark it active again.
    append_stereo(InputMode::Mono, 2, &analysis, two_channel_buffer(0.5f, 0.3f, 0), out);
    EXPECT_EQ(analysis.active, (std::vector<std::uint8_t>{1, 1}));

    // All silent: every channel counts.
    ChannelAnalysis quiet(3);
    out.clear();
    // With every channel at zero, none is louder than the others, so all three stay active. The 30
    // samples form 10 frames, which give 20 stereo values.
    append_stereo(InputMode::Mono, 3, &quiet, std::vector<float>(30, 0.0f), out);
    EXPECT_EQ(quiet.active, (std::vector<std::uint8_t>{1, 1, 1}));
    EXPECT_EQ(out, std::vector<float>(20, 0.0f));
}

// Frequency from the rising zero crossings of one channel of interleaved stereo.
double frequency_of(const std::vector<float>& stereo, double rate) {
    // Counts rising zero crossings on the left channel only. (crossings-1) whole periods span
    // last-first frames, so frequency = periods × rate / frames. With fewer than two crossings it
    // returns 0.
    std::size_t crossings = 0, first = 0, last = 0;
    for (std::size_t f = 1; f < stereo.size() / 2; ++f) {
        if (stereo[2 * (f - 1)] < 0.0f && stereo[2 * f] >= 0.0f) {
            if (crossings == 0) first = f;
            last = f;
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    return (crossings - 1) * rate / static_cast<double>(last - first);
}

TEST(Resampler, FortyFourPointOneKilohertzBecomesFortyEightWithItsPitch) {
    auto resampler = Resampler::create(44100);
    ASSERT_TRUE(resampler.ok()) << resampler.error();
    // The resampler asks for input in 480-frame chunks.
    EXPECT_EQ(resampler->input_frames_next(), 480u);
    std::vector<float> out;
    std::vector<float> chunk(480 * 2);
    std::size_t n = 0;
    for (int c = 0; c < 92; ++c) {  // 44 160 frames, a little over a second
        for (std::size_t f = 0; f < 480; ++f, ++n) {
            // n keeps counting across chunks, so the 880 Hz tone has no phase jumps. Both channels
            // carry the same value.
            chunk[2 * f] = chunk[2 * f + 1] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 880 * n / 44100.0));
        }
        ASSERT_TRUE(resampler->process(chunk.data(), 480, out).ok());
    }
    // 44160 × 48000 / 44100 ≈ 48065 frames expected out. The tolerance of 600 frames is 12.5 ms at
    // 48 kHz.
    const double expected = 44160 * 48000.0 / 44100.0;
    EXPECT_NEAR(out.size() / 2.0, expected, 600.0);  // the filter holds back about 10 ms
    // Skips 4800 interleaved values, that is 2400 frames or 50 ms, while the filter settles.
    const std::vector<float> settled(out.begin() + 4800, out.end());
    // The pitch must survive the rate change: 880 Hz measured at the output rate.
    EXPECT_NEAR(frequency_of(settled, 48000), 880.0, 0.5);
    float peak = 0.0f;
    for (float s : settled) peak = std::max(peak, std::fabs(s));
    // The amplitude must also survive: the peak stays near the input's 0.5.
    EXPECT_NEAR(peak, 0.5f, 0.01f);
}

}  // namespace
