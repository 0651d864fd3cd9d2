// Device listing and opening on the private PulseAudio server, and the listing rules over a
// fake layer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "audio_test_support.hpp"
#include "recorder_capture/audio/device.hpp"
#include "recorder_capture/audio/input.hpp"
#include "recorder_core/testing/scoped_env.hpp"

namespace {

using namespace recorder_capture::audio;
using recorder_capture::CaptureError;
using recorder_core::AudioDevice;
using recorder_core::AudioInputKind;
using recorder_core::Err;

// Searches by the id's full text, host prefix included, and returns a pointer into `list` or
// nullptr when no device has that id; the pointer is only good while `list` stays alive and
// unchanged.
const AudioDevice* find(const std::vector<AudioDevice>& list, const std::string& id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const AudioDevice& d) { return d.id.text == id; });
    return it == list.end() ? nullptr : &*it;
}

// Runs against the private server's fixed devices: the test expects a source test_mic that is the
// default input, a default sink test_sink and a second sink mic_feed.
TEST(AudioDeviceListing, SourcesAreInputsAndSinksOutputsEachOnceWithoutTheirMonitors) {
    REQUIRE_SOUND_SERVER();
    const auto [inputs, outputs] = device::list_devices();

    const AudioDevice* mic = find(inputs, "pulse:test_mic");
    ASSERT_NE(mic, nullptr);
    EXPECT_TRUE(mic->is_default);
    EXPECT_FALSE(mic->name.empty());
    // No input is a loopback or a monitor: a monitor is either listed among the outputs or
    // dropped, never offered as a microphone.
    for (const AudioDevice& d : inputs) {
        EXPECT_FALSE(d.loopback) << d.id.text;
        EXPECT_FALSE(d.id.text.ends_with(".monitor")) << d.id.text;
        // Exactly one input is default, because is_default must match the id test test_mic on
        // every entry.
        EXPECT_EQ(d.is_default, d.id.text == "pulse:test_mic") << d.id.text;
    }

    // A sink and its monitor are one capture: the picker lists the sink alone.
    const struct {
        const char* id;
        bool listed;
        bool is_default;
    } expected_outputs[] = {
        {"pulse:test_sink", true, true},
        {"pulse:test_sink.monitor", false, false},
        {"pulse:mic_feed", true, false},
        {"pulse:mic_feed.monitor", false, false},
    };
    // A monitor whose sink is listed must be absent, so presence is asserted both ways, and each
    // listed sink is a loopback.
    for (const auto& e : expected_outputs) {
        const AudioDevice* d = find(outputs, e.id);
        ASSERT_EQ(d != nullptr, e.listed) << e.id;
        if (!d) continue;
        EXPECT_TRUE(d->loopback) << e.id;
        EXPECT_EQ(d->is_default, e.is_default) << e.id;
        EXPECT_FALSE(d->name.empty()) << e.id;
    }
    // Generic form of the rule above, for any sink on the server: dropping the 8 characters of
    // ".monitor" gives the sink's id, e.g. "pulse:x.monitor" becomes "pulse:x", and that sink must
    // then be missing from the outputs.
    for (const AudioDevice& d : outputs) {
        if (d.id.text.ends_with(".monitor")) {
            EXPECT_EQ(find(outputs, d.id.text.substr(0, d.id.text.size() - 8)), nullptr) << d.id.text << " beside its sink";
        }
    }
}

// Round trip: each id taken from the listing, opened with the listing's own loopback flag, reports
// that same id back along with the device's native rate and channels.
TEST(AudioDeviceListing, ListedIdsOpenAsTheDevicesTheyName) {
    REQUIRE_SOUND_SERVER();
    audio_test::TestSink sink("listed", "rate=44100 channels=2");
    ASSERT_TRUE(sink.module.loaded());
    const auto [inputs, outputs] = device::list_devices();

    const struct {
        std::string id;
        bool in_outputs;
        std::uint32_t rate;
        std::uint16_t channels;
    } cases[] = {
        {"pulse:test_mic", false, 48000, 1},
        {"pulse:test_sink", true, 48000, 2},
        {"pulse:" + sink.name, true, 44100, 2},
    };
    for (const auto& c : cases) {
        const AudioDevice* listed = find(c.in_outputs ? outputs : inputs, c.id);
        ASSERT_NE(listed, nullptr) << c.id;
        // The kind follows the loopback flag, as the capture would choose it: a listed sink is
        // system sound, anything else a microphone.
        const AudioInputKind kind = listed->loopback ? AudioInputKind::System : AudioInputKind::Microphone;
        auto input = open_input(listed->id.text, listed->loopback, kind);
        ASSERT_TRUE(input.ok()) << c.id << ": " << input.error().display();
        EXPECT_EQ(input->device(), c.id);
        // The reported rate is the device's own, not the mix rate: the sink loaded at 44100
        // reports 44100.
        EXPECT_EQ(input->rate(), c.rate) << c.id;
        EXPECT_EQ(input->channels(), c.channels) << c.id;
        // A loopback input is opened as Stereo and a plain one as Mono, whatever the device's
        // channel count.
        EXPECT_EQ(input->mode(), listed->loopback ? InputMode::Stereo : InputMode::Mono) << c.id;
    }
}

// The resampler appears only when the device rate differs from 48000, with ratio 48000 / 44100 ≈
// 1.0884 for the slow sink. Channel analysis appears only for a microphone with more than one
// channel: the four-channel monitor opened as Microphone has it, while the same sink as System and
// the one-channel test_mic do not.
TEST(AudioDeviceOpening, ResamplerAndChannelAnalysisFollowTheDevice) {
    REQUIRE_SOUND_SERVER();
    audio_test::TestSink slow("slow", "rate=44100 channels=2");
    audio_test::TestSink wide("wide", "rate=48000 channels=4");
    ASSERT_TRUE(slow.module.loaded());
    ASSERT_TRUE(wide.module.loaded());

    const struct {
        std::string id;
        AudioInputKind kind;
        bool resampled;
        bool analysed;
    } cases[] = {
        {"pulse:" + slow.name, AudioInputKind::System, true, false},
        {"pulse:test_sink", AudioInputKind::System, false, false},
        {"pulse:" + wide.name + ".monitor", AudioInputKind::Microphone, false, true},
        {"pulse:" + wide.name, AudioInputKind::System, false, false},
        {"pulse:test_mic", AudioInputKind::Microphone, false, false},
    };
    for (const auto& c : cases) {
        auto input = open_input(c.id, c.kind == AudioInputKind::System, c.kind);
        ASSERT_TRUE(input.ok()) << c.id << ": " << input.error().display();
        EXPECT_EQ(input->resampler().has_value(), c.resampled) << c.id;
        if (input->resampler()) {
            EXPECT_DOUBLE_EQ(input->resampler()->ratio(), 48000.0 / 44100.0);
        }
        EXPECT_EQ(input->channel_analysis().has_value(), c.analysed) << c.id;
    }
}

// Each case loads a sink named "fmt" in its own format. Both 24-bit layouts are refused and named
// I24; the other formats, big-endian and unsigned included, open.
TEST(AudioDeviceOpening, SampleFormatsOutsideTheSupportedSetAreRefused) {
    REQUIRE_SOUND_SERVER();
    const struct {
        const char* format;
        const char* refused_as;  // nullptr: opens
    } cases[] = {
        {"s24le", "I24"}, {"s24-32le", "I24"}, {"s16le", nullptr},   {"s16be", nullptr},
        {"s32le", nullptr}, {"u8", nullptr},     {"float32be", nullptr},
    };
    for (const auto& c : cases) {
        audio_test::TestSink sink("fmt", std::string("rate=48000 channels=2 format=") + c.format);
        ASSERT_TRUE(sink.module.loaded()) << c.format;
        auto input = open_input("pulse:" + sink.name, true, AudioInputKind::System);
        if (c.refused_as) {
            ASSERT_FALSE(input.ok()) << c.format;
            EXPECT_EQ(input.error(), CaptureError::audio(std::string("format d'échantillon non géré : ") + c.refused_as));
            // The displayed text adds the "audio : " prefix to the error's own text.
            EXPECT_EQ(input.error().display(), std::string("audio : format d'échantillon non géré : ") + c.refused_as);
        } else {
            EXPECT_TRUE(input.ok()) << c.format << ": " << input.error().display();
        }
    }
}

TEST(AudioDeviceOpening, IdsOfNoPresentDeviceAreNotFound) {
    REQUIRE_SOUND_SERVER();
    // An unknown name, an empty name after the prefix, an empty id, a missing prefix and a prefix
    // naming another host all fail the same way, with the id repeated verbatim in the error.
    for (const std::string id : {"pulse:no_such_device", "pulse:", "", "test_mic", "alsa:test_mic", "pulse"}) {
        auto input = open_input(id, false, AudioInputKind::Microphone);
        ASSERT_FALSE(input.ok()) << id;
        EXPECT_EQ(input.error(), CaptureError::audio_device_not_found(id));
        EXPECT_EQ(input.error().display(), "périphérique audio introuvable : " + id);
    }
    // A sink asked for as a plain input has no input configuration.
    auto sink_as_mic = open_input("pulse:test_sink", false, AudioInputKind::Microphone);
    ASSERT_FALSE(sink_as_mic.ok());
    // Only the kind is checked here; unlike the not-found cases, the text is not fixed by this
    // test.
    EXPECT_EQ(sink_as_mic.error().kind, CaptureError::Kind::Audio);
}

TEST(AudioDeviceOpening, UnreachableServerIsAnAudioErrorAndEmptyLists) {
    auto& log = audio_test::LogCapture::instance();
    log.clear();
    recorder_core::testing::ScopedEnv env;
    // A socket path that cannot exist, so every connection to the sound server fails.
    env.set("PULSE_SERVER", "unix:/nonexistent/lumenta-test/native");

    // Listing does not fail on an unreachable server: each direction just yields an empty list.
    const auto [inputs, outputs] = device::list_devices();
    EXPECT_TRUE(inputs.empty());
    EXPECT_TRUE(outputs.empty());

    auto input = open_input("pulse:test_mic", false, AudioInputKind::Microphone);
    ASSERT_FALSE(input.ok());
    EXPECT_EQ(input.error().kind, CaptureError::Kind::Audio);
    // The open error's text is the server's message; the listing warnings below must carry that
    // same message after their prefix.
    const std::string server_text = input.error().text;
    EXPECT_FALSE(server_text.empty());

    const std::pair<const char*, const char*> warnings[] = {
        {"énumération des entrées audio : ", "inputs"},
        {"énumération des sorties audio : ", "outputs"},
    };
    // Each direction logs exactly one Warn event from the device module, so a failed listing is
    // reported once and not per device.
    for (const auto& [prefix, what] : warnings) {
        auto events = log.events(prefix + server_text);
        ASSERT_EQ(events.size(), 1u) << what;
        EXPECT_EQ(events[0].level, recorder_core::log::Level::Warn);
        EXPECT_EQ(events[0].target, "recorder_capture::audio::device");
    }
}

// A layer whose answers the test sets; it keeps the callbacks of the stream it opened.
class FakeHost final : public device::Host {
public:
    // Answers for the default ids; std::nullopt means no default.
    std::optional<std::string> default_in, default_out;
    // Enumeration results, empty successes by default; a test sets an Err to simulate a refused
    // listing.
    recorder_core::Result<std::vector<device::DeviceInfo>, std::string> ins = std::vector<device::DeviceInfo>{};
    recorder_core::Result<std::vector<device::DeviceInfo>, std::string> outs = std::vector<device::DeviceInfo>{};
    // Searched by find_device with exact id text; ids passed to open_input carry the "fake:"
    // prefix while these do not.
    std::vector<device::Device> devices;
    // Returned by every default_config call: 48 kHz, two channels, 16-bit samples.
    device::StreamConfig config{48000, 2, device::SampleFormat::I16};
    std::vector<device::Direction> asked;  // directions of default_config calls
    // Filled by open_input_stream so a test can push data and errors as the layer's stream thread
    // would.
    device::DataCallback on_data;
    device::ErrorCallback on_error;

    std::string_view name() const override { return "fake"; }
    std::optional<std::string> default_input_id() override { return default_in; }
    std::optional<std::string> default_output_id() override { return default_out; }
    recorder_core::Result<std::vector<device::DeviceInfo>, std::string> input_devices() override { return ins; }
    recorder_core::Result<std::vector<device::DeviceInfo>, std::string> output_devices() override { return outs; }
    // Returns a found-but-empty result, not an error, when no device matches, which lets
    // open_input report the id as not found.
    recorder_core::Result<std::optional<device::Device>, std::string> find_device(const std::string& id) override {
        for (const auto& d : devices) {
            if (d.id == id) return std::optional<device::Device>(d);
        }
        return std::optional<device::Device>{};
    }
    recorder_core::Result<device::StreamConfig, std::string> default_config(const device::Device&,
                                                                          device::Direction direction) override {
        asked.push_back(direction);
        return config;
    }
    recorder_core::Result<std::unique_ptr<device::InputStream>, std::string> open_input_stream(
        const device::Device&, device::Direction, const device::StreamConfig&, device::DataCallback data,
        device::ErrorCallback error) override {
        on_data = std::move(data);
        on_error = std::move(error);
        // The returned stream does nothing itself; everything the test needs goes through the
        // stored callbacks.
        return std::make_unique<device::InputStream>();
    }
};

// Loopback of a plain device name asks for its Output configuration; loopback of a monitor and any
// non-loopback open ask for the Input one. In each case exactly one default_config call is made.
TEST(AudioDeviceOpening, LoopbackOfAnOutputAsksForItsOutputConfiguration) {
    const struct {
        const char* id;
        bool loopback;
        device::Direction asked;
    } cases[] = {
        {"fake:speakers", true, device::Direction::Output},
        {"fake:speakers.monitor", true, device::Direction::Input},
        {"fake:usb_mic", false, device::Direction::Input},
    };
    for (const auto& c : cases) {
        // A fresh host per case so `asked` holds only that case's calls.
        FakeHost host;
        host.devices = {{"speakers", false, true}, {"speakers.monitor", true, false}, {"usb_mic", true, false}};
        auto input = open_input(host, c.id, c.loopback, c.loopback ? AudioInputKind::System : AudioInputKind::Microphone);
        ASSERT_TRUE(input.ok()) << c.id;
        EXPECT_EQ(host.asked, std::vector<device::Direction>{c.asked}) << c.id;
    }
}

TEST(AudioDeviceOpening, TheLayersCallbacksFeedTheInputAndLogItsErrors) {
    auto& log = audio_test::LogCapture::instance();
    log.clear();
    FakeHost host;
    host.devices = {{"usb_mic", true, false}};
    auto input = open_input(host, "fake:usb_mic", false, AudioInputKind::Microphone);
    ASSERT_TRUE(input.ok());
    ASSERT_TRUE(host.on_data && host.on_error);
    EXPECT_TRUE(input->channel_analysis().has_value());  // a two-channel microphone

    // Both channels speak: the microphone is their average on both sides.
    const std::int16_t samples[] = {16384, 8192, -16384, -8192};
    // 8 bytes with no date, as a layer that cannot date its fragment would pass them.
    host.on_data(samples, sizeof samples, std::nullopt);
    // Samples reach the fifo only through drain, not directly from the callback.
    ASSERT_TRUE(input->drain().ok());
    std::vector<float> got;
    input->fifo().take_front(4, [&](std::span<const float> s, std::size_t) { got.insert(got.end(), s.begin(), s.end()); });
    EXPECT_EQ(got, (std::vector<float>{0.375f, 0.375f, -0.375f, -0.375f}));

    // A layer error is logged at Error level, prefixed "flux audio : ", and does not go back
    // through the input.
    host.on_error("périphérique débranché");
    const auto errors = log.events("flux audio : périphérique débranché");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, recorder_core::log::Level::Error);
    EXPECT_EQ(errors[0].target, "recorder_capture::audio::device");
}

// Sources include two monitors; each sink names its monitor in its third field. hdmi's monitor is
// not among the sources, so there is nothing to drop for it.
TEST(AudioDeviceListing, FailedEnumerationsOnlyShortenTheLists) {
    auto& log = audio_test::LogCapture::instance();
    const std::vector<device::DeviceInfo> sources = {
        {"mic_a", "Micro A"}, {"out.monitor", "Monitor of Out"}, {"mic_b", "Micro B"}, {"lone.monitor", "Monitor of Lone"}};
    const std::vector<device::DeviceInfo> sinks = {{"out", "Out", "out.monitor"}, {"hdmi", "HDMI", "hdmi.monitor"}};
    const AudioDevice mic_a{{"fake:mic_a"}, "Micro A", false, false};
    const AudioDevice mic_b{{"fake:mic_b"}, "Micro B", false, true};
    const AudioDevice monitor{{"fake:out.monitor"}, "Monitor of Out", true, false};
    const AudioDevice lone{{"fake:lone.monitor"}, "Monitor of Lone", true, false};
    const AudioDevice out{{"fake:out"}, "Out", true, false};
    const AudioDevice hdmi{{"fake:hdmi"}, "HDMI", true, true};

    const struct {
        bool inputs_fail;
        bool outputs_fail;
        std::vector<AudioDevice> inputs;
        std::vector<AudioDevice> outputs;
        std::vector<std::string> warnings;
    } cases[] = {
        // The monitor of a listed sink goes; one whose sink is not listed stays.
        {false, false, {mic_a, mic_b}, {lone, out, hdmi}, {}},
        {false, true, {mic_a, mic_b}, {monitor, lone}, {"énumération des sorties audio : refusé"}},
        {true, false, {}, {out, hdmi}, {"énumération des entrées audio : refusé"}},
    };
    for (const auto& c : cases) {
        log.clear();
        FakeHost host;
        host.default_in = "mic_b";
        host.default_out = "hdmi";
        if (c.inputs_fail) host.ins = Err(std::string("refusé")); else host.ins = sources;
        if (c.outputs_fail) host.outs = Err(std::string("refusé")); else host.outs = sinks;
        const auto [inputs, outputs] = device::list_devices(host);
        EXPECT_EQ(inputs, c.inputs);
        EXPECT_EQ(outputs, c.outputs);
        for (const std::string& w : c.warnings) {
            auto events = log.events(w);
            ASSERT_EQ(events.size(), 1u) << w;
            EXPECT_EQ(events[0].level, recorder_core::log::Level::Warn);
        }
    }
}

}  // namespace

namespace {

// What a stream handed over: per fragment, its size and date, and when it came.
struct Fragment {
    // Bytes handed over in one callback.
    std::size_t bytes;
    // The date the stream gave the fragment; empty when it gave none.
    std::optional<std::chrono::steady_clock::time_point> at;
    // When the callback ran, read on the stream's thread.
    std::chrono::steady_clock::time_point came;
};

// Opens a capture stream on `source` (a source's own name) and keeps what it hands over until
// `wanted` of sound has come after the first fragment, or 20 s have passed.
std::vector<Fragment> record_fragments(const std::string& source, std::chrono::milliseconds wanted,
                                       device::StreamConfig* config_out) {
    // The real layer on the private server, unlike FakeHost above.
    auto host = device::default_host();
    auto found = host->find_device(source);
    // Any failure returns an empty list, which the caller's ASSERT_FALSE(empty) reports.
    if (!found.ok() || !found->has_value()) return {};
    auto config = host->default_config(**found, device::Direction::Input);
    if (!config.ok()) return {};
    *config_out = *config;
    // The callback runs on the stream's thread while this thread sums the fragments, so both lock
    // the mutex.
    std::mutex mutex;
    std::vector<Fragment> fragments;
    auto stream = host->open_input_stream(
        **found, device::Direction::Input, *config,
        [&](const void*, std::size_t bytes, std::optional<std::chrono::steady_clock::time_point> at) {
            std::lock_guard lock(mutex);
            fragments.push_back({bytes, at, std::chrono::steady_clock::now()});
        },
        [](const std::string&) {});
    if (!stream.ok()) return {};
    const std::size_t frame = device::sample_size(config->format) * config->channels;
    // Multiplied before dividing to keep precision: 1500 ms at 48000 Hz is 72000 frames, which is
    // 288000 bytes for 16-bit stereo.
    const auto wanted_bytes = static_cast<std::size_t>(wanted.count()) * config->rate / 1000 * frame;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 10 ms. On timeout it returns whatever came, and the caller's checks judge that.
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex);
            std::size_t total = 0;
            for (const Fragment& f : fragments) total += f.bytes;
            if (total >= wanted_bytes) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Destroys the stream while `mutex` and `fragments`, which the callback captures by reference,
    // still exist.
    stream->reset();
    return fragments;
}

}  // namespace

// A capture that connects to a source whose time does not run with its samples yet (the monitor
// of a sink that rendered a player's sound far ahead: nothing comes until that is played; a source
// over an idle sink's monitor, which starts late) dates its fragments by their place in the
// stream from the first one on: one fragment's date is the one before it plus its length, and the
// first is dated near when it came, never hundreds of ms before.
TEST(AudioDeviceStream, AFreshStreamDatesItsFragmentsByTheirPlaceFromTheFirstOne) {
    REQUIRE_SOUND_SERVER();
    audio_test::TestSink played("dated_played", "rate=48000 channels=2");
    audio_test::TestSink idle("dated_idle", "rate=48000 channels=1");
    ASSERT_TRUE(played.module.loaded() && idle.module.loaded());
    // Turns the idle sink's monitor into a plain source named "<idle>_mic", which starts late
    // because nothing plays into that sink.
    audio_test::PulseModule remap("module-remap-source master=" + idle.name + ".monitor source_name=" + idle.name +
                                  "_mic");
    ASSERT_TRUE(remap.loaded());
    audio_test::TonePlayer player(played.name, 440, 0.5f);
    ASSERT_TRUE(player.playing());
    // Lets the player render its tone well ahead into the sink before the monitor is opened.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const std::string sources[] = {played.name + ".monitor", idle.name + "_mic"};
    for (const std::string& source : sources) {
        device::StreamConfig config;
        const auto fragments = record_fragments(source, std::chrono::milliseconds(1500), &config);
        ASSERT_FALSE(fragments.empty()) << source;
        const std::size_t frame = device::sample_size(config.format) * config.channels;
        const auto first = std::find_if(fragments.begin(), fragments.end(), [](const Fragment& f) { return f.at.has_value(); });
        // The first fragment must itself carry a date; dates must not begin only later in the
        // stream.
        ASSERT_EQ(first, fragments.begin()) << source << ": the first fragment went out undated";
        // Positive when the date lies after the arrival. It is accepted from -100 ms to +500 ms,
        // so a date hundreds of ms in the past fails.
        const auto lead = std::chrono::duration<double, std::milli>(*first->at - first->came).count();
        EXPECT_GT(lead, -100.0) << source << ": the first fragment dated long before it came";
        EXPECT_LT(lead, 500.0) << source;
        std::size_t frames = 0;
        double worst = 0;
        for (const Fragment& f : fragments) {
            ASSERT_TRUE(f.at) << source << ": a fragment went out undated";
            // Place in the stream: the first date plus the frames before this fragment in
            // nanoseconds, multiplied before dividing, e.g. 4800 frames at 48000 Hz adds 100 ms.
            const auto by_place = *first->at + std::chrono::nanoseconds(std::int64_t(frames) * 1'000'000'000 / config.rate);
            const double off = std::chrono::duration<double, std::milli>(*f.at - by_place).count();
            // Keeps the signed offset with the largest magnitude, so the printed worst case shows
            // the direction of the drift.
            if (std::fabs(off) > std::fabs(worst)) worst = off;
            // Counted after the comparison, so each fragment is placed by the frames before it
            // only.
            frames += f.bytes / frame;
        }
        std::printf("%s: first fragment dated %+.1f ms from its coming, %zu fragments, worst %+.1f ms off their place\n",
                    source.c_str(), lead, fragments.size(), worst);
        // A source that delivers in bursts moves its snapshots by a burst (10-20 ms): that much is jitter.
        EXPECT_LT(std::fabs(worst), 30.0) << source;
    }
}
