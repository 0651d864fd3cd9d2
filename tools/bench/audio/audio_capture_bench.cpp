// Measures the audio capture chain on a running PulseAudio server: CPU time per captured second
// with a microphone at 44.1 kHz (resampled) and the system sound at 48 kHz, and whether the
// blocks that reach the encoder's channel are continuous.
//
//   audio_capture_bench [seconds]      (default 20; needs PULSE_SERVER or a session server)
//
// The microphone is the monitor of a mono 44.1 kHz null sink playing 880 Hz at 0.5; the system
// sound is a stereo 48 kHz null sink playing 440 Hz at 0.25 on the left only. The right channel
// of the mix is then the microphone alone and left minus right the system sound alone, so a
// dropout in either input shows as a run of silence in its own signal.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "recorder_capture/audio/capture.hpp"
#include "recorder_core/testing/process.hpp"

extern char** environ;

namespace {

using namespace recorder_capture::audio;
using Clock = std::chrono::steady_clock;
using recorder_core::AudioBlock;

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

using recorder_core::testing::spawn_process;

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Runs of at least `min_run` samples with |x| < 1e-4, at or after `from`: (count, longest).
std::pair<std::size_t, std::size_t> silent_runs(const std::vector<float>& signal, std::size_t from,
                                                std::size_t min_run) {
    std::size_t count = 0, longest = 0, run_length = 0;
    for (std::size_t i = from; i <= signal.size(); ++i) {
        if (i < signal.size() && std::fabs(signal[i]) < 1e-4f) {
            ++run_length;
            continue;
        }
        if (run_length >= min_run) {
            ++count;
            longest = std::max(longest, run_length);
        }
        run_length = 0;
    }
    return {count, longest};
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string tag = std::to_string(::getpid());
    const std::string mic_sink = "bench_mic_" + tag;
    const std::string game_sink = "bench_game_" + tag;
    const auto dir = std::filesystem::temp_directory_path() / ("audio-bench-" + tag);
    std::filesystem::create_directories(dir);
    const std::string length = std::to_string(seconds + 10);

    run("sox -D -n -r 44100 -c 1 -b 16 " + (dir / "mic.wav").string() + " synth " + length + " sine 880 vol 0.5");
    run("sox -D -n -r 48000 -c 2 -b 16 " + (dir / "game.wav").string() + " synth " + length +
        " sine 440 vol 0.25 remix 1 0");
    const std::string mic_module =
        run("pactl load-module module-null-sink sink_name=" + mic_sink + " rate=44100 channels=1");
    const std::string game_module =
        run("pactl load-module module-null-sink sink_name=" + game_sink + " rate=48000 channels=2");
    if (mic_module.empty() || game_module.empty()) {
        std::fprintf(stderr, "no PulseAudio server to load the test sinks on\n");
        return 1;
    }
    const pid_t mic_player = spawn_process({"paplay", "-d", mic_sink, (dir / "mic.wav").string()});
    const pid_t game_player = spawn_process({"paplay", "-d", game_sink, (dir / "game.wav").string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto levels = std::make_shared<recorder_core::AudioLevels>();
    auto [encoder_tx, encoder_rx] = recorder_core::channel::bounded<AudioBlock>(256);
    AudioCaptureConfig config;
    config.microphone = recorder_core::AudioDeviceId{"pulse:" + mic_sink + ".monitor"};
    config.system = recorder_core::AudioDeviceId{"pulse:" + game_sink};
    config.levels = levels;
    config.encoder = encoder_tx;
    auto capture = AudioCapture::spawn(std::move(config));
    if (!capture.ok()) {
        std::fprintf(stderr, "%s\n", capture.error().display().c_str());
        return 1;
    }
    // Fresh null sinks render two seconds ahead; restart their clocks at the capture's latency.
    for (const auto& sink : {mic_sink, game_sink}) run("pactl suspend-sink " + sink + " 1; pactl suspend-sink " + sink + " 0");

    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    capture->start(start);
    std::vector<AudioBlock> blocks;
    const auto end = start + std::chrono::seconds(seconds) + MIX_DELAY;
    while (Clock::now() < end) {
        auto block = encoder_rx.recv_until(end);
        if (block.ok()) blocks.push_back(std::move(*block.value));
    }
    const double cpu_used = cpu_seconds() - cpu_before;
    auto stats = capture->stop();
    while (auto block = encoder_rx.try_recv()) blocks.push_back(std::move(*block.value));

    for (pid_t p : {mic_player, game_player}) {
        if (p > 0) {
            ::kill(p, SIGTERM);
            ::waitpid(p, nullptr, 0);
        }
    }
    run("pactl unload-module " + mic_module);
    run("pactl unload-module " + game_module);
    std::filesystem::remove_all(dir);
    if (!stats.ok()) {
        std::fprintf(stderr, "%s\n", stats.error().display().c_str());
        return 1;
    }

    // Continuity of positions.
    std::uint64_t expected = 0, gaps = 0, min_block = UINT64_MAX, max_block = 0;
    std::vector<float> mic, game;
    for (const AudioBlock& b : blocks) {
        if (b.position != expected) ++gaps;
        const std::uint64_t frames = b.samples.size() / 2;
        expected = b.position + frames;
        min_block = std::min(min_block, frames);
        max_block = std::max(max_block, frames);
        for (std::size_t f = 0; f < frames; ++f) {
            mic.push_back(b.samples[2 * f + 1]);
            game.push_back(b.samples[2 * f] - b.samples[2 * f + 1]);
        }
    }
    const double captured_seconds = stats->frames_out / 48000.0;
    const auto [mic_runs_all, mic_longest_all] = silent_runs(mic, 0, 3);
    const auto [game_runs_all, game_longest_all] = silent_runs(game, 0, 3);
    const auto [mic_runs, mic_longest] = silent_runs(mic, 48000, 3);
    const auto [game_runs, game_longest] = silent_runs(game, 48000, 3);

    std::printf("captured            %.2f s in %zu blocks (%llu..%llu frames each)\n", captured_seconds, blocks.size(),
                static_cast<unsigned long long>(min_block), static_cast<unsigned long long>(max_block));
    std::printf("cpu                 %.1f ms per captured second (%.3f s for the whole process)\n",
                1000.0 * cpu_used / captured_seconds, cpu_used);
    std::printf("stats               %s\n", stats->debug().c_str());
    std::printf("positions           %s (%llu gaps, last end %llu, frames_out %llu)\n",
                gaps == 0 && expected == stats->frames_out ? "continuous" : "BROKEN",
                static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(expected),
                static_cast<unsigned long long>(stats->frames_out));
    std::printf("silences, whole run microphone %zu (longest %zu), system %zu (longest %zu)\n", mic_runs_all,
                mic_longest_all, game_runs_all, game_longest_all);
    std::printf("silences after 1 s  microphone %zu (longest %zu), system %zu (longest %zu)\n", mic_runs, mic_longest,
                game_runs, game_longest);
    return gaps == 0 ? 0 : 2;
}
