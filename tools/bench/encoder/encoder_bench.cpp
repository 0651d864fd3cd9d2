// encoder_bench [--frames N] [--presets ultrafast,veryfast,fast] [--keep DIR]
//
// Feeds the same synthetic 1920x1080 BGRA pictures through the encoder thread (libx264, first
// attempt: constant quality, two B-frames) and through the ffmpeg command line given the same
// options, and prints frames per second and CPU seconds per encoded second for each preset.
// libx264 picks its own thread count both through the library and on the command line, so no
// thread option is given to either.

#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recorder_core/channel.hpp"
#include "recorder_core/log.hpp"
#include "recorder_encoder/encoder_handle.hpp"

// environ is passed to posix_spawnp, so ffmpeg runs with this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using recorder_core::EncoderPreset;

constexpr std::uint32_t WIDTH = 1920;
constexpr std::uint32_t HEIGHT = 1080;
constexpr std::uint32_t FPS = 30;
// Also sets ffmpeg's limits: maxrate is twice it and bufsize four times it, in bit/s. 4500 gives
// 9,000,000 and 18,000,000.
constexpr std::uint32_t BITRATE_KBPS = 4500;
constexpr std::size_t DISTINCT_PICTURES = 30;  // one second of different pictures, looped

// A default Measure (all zero, ok false) is what both runners return when spawning fails, and
// print_row then marks the row FAILED.
struct Measure {
    double wall_seconds = 0;
    double cpu_seconds = 0;
    std::uint64_t bytes = 0;
    bool ok = false;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU of this whole process, including every thread the encoder starts. ffmpeg's CPU comes from
// wait4 instead.
double process_cpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A moving gradient with a bouncing block and some grain, so the encoder has real work to do.
std::vector<recorder_core::PixelBuffer> make_pictures() {
    std::vector<recorder_core::PixelBuffer> pictures;
    std::uint32_t seed = 12345;
    for (std::size_t k = 0; k < DISTINCT_PICTURES; ++k) {
        auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{WIDTH} * HEIGHT * 4);
        // The modulo keeps the 300-pixel box inside the frame: box_x stays below 1620, so box_x +
        // 300 is at most 1919.
        const std::uint32_t box_x = static_cast<std::uint32_t>(k * 47 % (WIDTH - 300));
        const std::uint32_t box_y = static_cast<std::uint32_t>(k * 29 % (HEIGHT - 300));
        for (std::uint32_t y = 0; y < HEIGHT; ++y) {
            std::uint8_t* row = pixels->data() + std::size_t{y} * WIDTH * 4;
            for (std::uint32_t x = 0; x < WIDTH; ++x) {
                // A linear congruential step per pixel; the top byte's low 4 bits give grain from
                // 0 to 15. seed carries across pictures, so no two pictures share grain.
                seed = seed * 1664525u + 1013904223u;
                const auto grain = static_cast<std::uint8_t>((seed >> 24) & 15);
                const bool in_box = x >= box_x && x < box_x + 300 && y >= box_y && y < box_y + 300;
                // Bytes are stored in B, G, R, A order. Sums above 255 wrap in the cast: at x =
                // 1919 and k = 29, (1919 + 232) / 8 = 268 stores 12 plus grain.
                row[4 * x + 0] = static_cast<std::uint8_t>((in_box ? 40 : (x + k * 8) / 8) + grain);
                row[4 * x + 1] = static_cast<std::uint8_t>((in_box ? 200 : (y + k * 4) / 5) + grain);
                row[4 * x + 2] = static_cast<std::uint8_t>((in_box ? 220 : (x + y) / 12) + grain);
                row[4 * x + 3] = 255;
            }
        }
        pictures.push_back(std::move(pixels));
    }
    return pictures;
}

// Any preset other than UltraFast and Fast is named "veryfast". The name is used for ffmpeg's
// -preset and for the output file names.
const char* preset_name(EncoderPreset p) {
    return p == EncoderPreset::UltraFast ? "ultrafast" : p == EncoderPreset::Fast ? "fast" : "veryfast";
}

// 21 for Fast and 24 for the others; only the ffmpeg command line is given this value here.
int crf(EncoderPreset p) { return p == EncoderPreset::Fast ? 21 : 24; }

// Wall and CPU time span spawn, sending every frame, closing the input and joining. The result
// therefore includes the encoder's set-up and its draining of queued frames.
Measure run_encoder(const std::vector<recorder_core::PixelBuffer>& pictures, std::uint64_t frames, EncoderPreset preset,
                    const std::filesystem::path& out) {
    recorder_encoder::EncoderConfig config;
    config.output_path = out;
    config.fps = FPS;
    config.video_bitrate_kbps = BITRATE_KBPS;
    config.prefer_hevc = false;
    config.audio = false;
    config.preset = preset;

    // Events go to an unbounded channel and are read only after join.
    auto [event_tx, event_rx] = recorder_core::channel::unbounded<recorder_encoder::EncoderEvent>();
    const double cpu_before = process_cpu();
    const auto start = Clock::now();
    auto spawned = recorder_encoder::EncoderHandle::spawn(config, std::move(event_tx));
    if (!spawned) return {};
    auto handle = std::move(spawned).value();
    for (std::uint64_t i = 0; i < frames; ++i) {
        recorder_core::VideoFrame frame;
        // Frame i reuses picture i mod 30. The pixel buffer is shared, not regenerated.
        frame.data = pictures[i % pictures.size()];
        frame.stride = std::uint64_t{WIDTH} * 4;
        frame.index = i;
        frame.width = WIDTH;
        frame.height = HEIGHT;
        frame.format = recorder_core::PixelFormat::Bgra;
        handle.frames.send(std::move(frame));  // blocks while 8 frames wait: the encoder sets the pace
    }
    // Replacing the sender with an empty one drops the handle's sending end before join.
    handle.frames = {};
    handle.join();
    Measure m;
    m.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.cpu_seconds = process_cpu() - cpu_before;
    // Only a Finished event sets ok and the byte count. If none arrives, ok stays false.
    while (auto event = event_rx.try_recv()) {
        if (auto* finished = event->get_if<recorder_encoder::EncoderEvent::Finished>()) {
            m.ok = finished->result.ok();
            if (m.ok) m.bytes = finished->result->bytes_written;
            else std::fprintf(stderr, "encoder: %s\n", finished->result.error().display().c_str());
        }
    }
    return m;
}

Measure run_ffmpeg(const std::filesystem::path& raw, std::uint64_t frames, EncoderPreset preset,
                   const std::filesystem::path& out) {
    // Keyframes at most every 150 frames (5 s) and at least 30 apart. -b:v 0 leaves the rate to
    // -crf, capped by maxrate and bufsize.
    const std::uint32_t keyint = 5 * FPS;
    std::vector<std::string> args{
        "ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error",
        "-f", "rawvideo", "-pix_fmt", "bgra", "-video_size", fmt::format("{}x{}", WIDTH, HEIGHT),
        "-framerate", std::to_string(FPS),
        "-stream_loop", "-1", "-i", raw.string(), "-frames:v", std::to_string(frames),
        "-an", "-sws_flags", "bilinear", "-pix_fmt", "yuv420p",
        "-c:v", "libx264", "-preset", preset_name(preset), "-crf", std::to_string(crf(preset)),
        "-b:v", "0", "-maxrate", std::to_string(BITRATE_KBPS * 2000), "-bufsize", std::to_string(BITRATE_KBPS * 4000),
        "-g", std::to_string(keyint), "-bf", "2",
        "-x264-params", fmt::format("keyint={}:min-keyint={}:nal-hrd=vbr", keyint, FPS),
        "-movflags", "+faststart", "-y", out.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const auto start = Clock::now();
    pid_t pid = 0;
    // ffmpeg's output is not redirected, so its errors appear in the terminal.
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return {};
    int status = 0;
    rusage usage{};
    // wait4 returns the child's own resource usage, so ffmpeg's CPU is measured apart from this
    // process.
    wait4(pid, &status, 0, &usage);
    Measure m;
    m.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::error_code ignored;
    m.bytes = m.ok ? std::filesystem::file_size(out, ignored) : 0;
    return m;
}

void print_row(const char* who, EncoderPreset preset, std::uint64_t frames, const Measure& m) {
    // fps is frames over wall time, and CPU per encoded second is CPU over frames / 30. For
    // example, 300 frames are 10 s of video, so 25 CPU seconds print 2.50.
    const double encoded_seconds = static_cast<double>(frames) / FPS;
    std::printf("%-20s %-10s %8.1f fps %8.2f s CPU/s %10.0f kB %s\n", who, preset_name(preset),
                static_cast<double>(frames) / m.wall_seconds, m.cpu_seconds / encoded_seconds,
                static_cast<double>(m.bytes) / 1000.0, m.ok ? "" : "FAILED");
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t frames = 300;
    std::vector<EncoderPreset> presets{EncoderPreset::UltraFast, EncoderPreset::VeryFast, EncoderPreset::Fast};
    std::filesystem::path keep;
    // Arguments are read in pairs: an unknown flag also skips the word after it, and a lone flag
    // in last place is ignored. stoull throws on a non-number.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--frames") {
            frames = std::stoull(argv[i + 1]);
        } else if (arg == "--presets") {
            presets.clear();
            std::string list = argv[i + 1];
            // The loop runs while at <= size, so the item after the last comma is read. For
            // "ultrafast,fast", it reads 0..9, then 10..14, and stops at 15. Empty or unknown
            // items are skipped, and duplicates run twice.
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                const std::string item = list.substr(at, comma - at);
                if (item == "ultrafast") presets.push_back(EncoderPreset::UltraFast);
                if (item == "veryfast") presets.push_back(EncoderPreset::VeryFast);
                if (item == "fast") presets.push_back(EncoderPreset::Fast);
                at = comma + 1;
            }
        } else if (arg == "--keep") {
            keep = argv[i + 1];
        }
    }
    // Keep log lines (and the hardware encoders' complaints) out of the figures.
    auto options = recorder_core::log::options_from_env();
    options.filter = *recorder_core::log::Filter::parse("off");
    recorder_core::log::install(options);

    // Without --keep, a per-process directory under the temp path is used and removed at the end.
    // With --keep, the files stay.
    const auto dir = keep.empty() ? std::filesystem::temp_directory_path() / fmt::format("encoder-bench-{}", getpid()) : keep;
    std::filesystem::create_directories(dir);
    std::printf("generating %zu pictures of %ux%u...\n", DISTINCT_PICTURES, WIDTH, HEIGHT);
    const auto pictures = make_pictures();
    const auto raw = dir / "pictures.bgra";
    {
        std::ofstream out(raw, std::ios::binary);
        for (const auto& p : pictures) out.write(reinterpret_cast<const char*>(p->data()), static_cast<std::streamsize>(p->size()));
    }
    std::printf("%llu frames (%.1f s of video) at %ux%u, %u fps, %u kbit/s, libx264\n",
                static_cast<unsigned long long>(frames), static_cast<double>(frames) / FPS, WIDTH, HEIGHT, FPS,
                BITRATE_KBPS);
    std::printf("%-20s %-10s %12s %16s %13s\n", "", "preset", "throughput", "CPU per enc. s", "file");
    for (EncoderPreset preset : presets) {
        // The two runs are sequential, so the encoder thread and ffmpeg never compete for CPU.
        const Measure ours = run_encoder(pictures, frames, preset, dir / fmt::format("encoder-{}.mp4", preset_name(preset)));
        const Measure cli = run_ffmpeg(raw, frames, preset, dir / fmt::format("ffmpeg-{}.mp4", preset_name(preset)));
        print_row("encoder thread", preset, frames, ours);
        print_row("ffmpeg command line", preset, frames, cli);
        // The first ratio is above 1 when the encoder thread finished sooner. The second is below
        // 1 when it used less CPU than ffmpeg.
        std::printf("%-20s %-10s %8.2f x fps %6.2f x CPU (encoder thread / ffmpeg)\n\n", "ratio", preset_name(preset),
                    cli.wall_seconds / ours.wall_seconds, ours.cpu_seconds / cli.cpu_seconds);
    }
    if (keep.empty()) std::filesystem::remove_all(dir);
    return 0;
}
