// Capture cost on the running X display: CPU time per captured second, ticks filled because
// the capture thread was late, sink refusals and index continuity, for the stream and the
// fallback grabber. With --all-sources, captures every listed source briefly through both paths.
//
//   capture_bench [--seconds 20] [--fps 30] [--path both|stream|x11] [--no-content] [--all-sources]
//
// Moving content comes from ffplay's test pattern filling the screen (unless --no-content).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recorder_capture/pacing.hpp"
#include "recorder_capture/sources.hpp"
#include "recorder_capture/video.hpp"

// environ is handed to posix_spawnp below, so ffplay starts with this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using recorder_capture::video::CAPTURE_VARIABLE;
using recorder_capture::video::FrameChannelSink;
using recorder_capture::video::Sinks;
using recorder_capture::video::VideoCapture;
using recorder_capture::video::VideoCaptureConfig;
using recorder_capture::video::VideoSink;
using recorder_core::VideoFrame;
using recorder_core::VideoSource;

// Each field keeps its default unless its flag is given; parse raises an fps of 0 to 1, but
// seconds may stay 0.
struct Options {
    int seconds = 20;
    std::uint32_t fps = 30;
    std::string path = "both";
    bool content = true;
    bool all_sources = false;
};

// Sums user and system CPU time of the whole process, so the capture thread, the drain thread and
// the main thread all count. The ffplay child's CPU is not included. Seconds and microseconds are
// added separately; a microsecond sum above 1e6 is still correct once divided.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Checks what the encoder would see: consecutive indices; counts copies pushed for ticks the
// thread reached late (their timestamp is older than their tick).
class CheckingSink final : public VideoSink {
public:
    // Shared by the sink, which runs on the capture thread, and by measure after join; the mutex
    // guards every field. frames counts pushes and is also the index the next frame should carry.
    struct Report {
        std::mutex mutex;
        std::uint64_t frames = 0;
        std::uint64_t gaps = 0;
        std::uint64_t late = 0;
        std::uint32_t width = 0, height = 0;
    };

    CheckingSink(std::shared_ptr<Report> report, std::chrono::nanoseconds interval)
        : report_(std::move(report)), interval_(interval) {}

    // Called for each frame the capture delivers. A first frame with index 0 matches frames == 0,
    // so there is no gap. The late test compares the timestamp with the start of the frame's tick:
    // with a 33 ms interval, frame 10 stamped at 300 ms is before 330 ms and counts as late. It
    // always returns true, so this sink never refuses a frame.
    bool push(const VideoFrame& frame) override {
        std::lock_guard lock(report_->mutex);
        if (frame.index != report_->frames) ++report_->gaps;
        if (frame.timestamp < interval_ * static_cast<std::int64_t>(frame.index)) ++report_->late;
        ++report_->frames;
        report_->width = frame.width;
        report_->height = frame.height;
        return true;
    }

private:
    std::shared_ptr<Report> report_;
    std::chrono::nanoseconds interval_;
};

// Setting the variable to "x11" selects the fallback grabber. Any other path, "stream" included,
// removes the variable. measure calls this before spawning, so the setting is in place when
// capture starts.
void choose_path(const std::string& path) {
    if (path == "x11") {
        setenv(CAPTURE_VARIABLE, "x11", 1);
    } else {
        unsetenv(CAPTURE_VARIABLE);
    }
}

void measure(const VideoSource& source, const std::string& path, const Options& o) {
    choose_path(path);
    auto report = std::make_shared<CheckingSink::Report>();
    // The bounded channel of 8 stands in for the encoder's queue. The thread below only counts
    // what arrives, and that count is printed as encoder-got next to the frames the checking sink
    // saw.
    auto [tx, rx] = recorder_core::channel::bounded<VideoFrame>(8);
    std::atomic<std::uint64_t> encoded{0};
    // The loop ends only when recv yields nothing. The sending end lives in the sink handed to the
    // capture, so this thread is joined only after the capture is done.
    std::thread encoder([&rx = rx, &encoded] {
        while (auto frame = rx.recv()) ++encoded;
    });

    Sinks sinks;
    sinks.push_back(std::make_unique<FrameChannelSink>(std::move(tx)));
    // The checker gets the same tick interval the pacing uses for o.fps, so its late test lines up
    // with the capture's own ticks.
    sinks.push_back(std::make_unique<CheckingSink>(report, recorder_capture::pacing::tick_interval(o.fps)));
    // CPU and start time are read before spawn, so capture set-up counts in both figures. start is
    // also the capture's time origin, against which timestamps are compared.
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto capture = VideoCapture::spawn(VideoCaptureConfig{source, start, o.fps, 1920, 1080}, std::move(sinks));
    if (!capture.ok()) {
        std::printf("%-6s %s : échec : %s\n", path.c_str(), source.debug().c_str(), capture.error().display().c_str());
        encoder.join();
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    // Raising the stop flag asks the capture thread to finish. join then returns its counters, and
    // wall time includes this stop-and-join.
    capture->stop_flag()->store(true);
    auto stats = capture->join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_before;
    encoder.join();
    if (!stats.ok()) {
        std::printf("%-6s %s : erreur : %s\n", path.c_str(), source.debug().c_str(), stats.error().display().c_str());
        return;
    }
    std::lock_guard lock(report->mutex);
    // Frames pushed over fps. For example, 600 frames at 30 fps is 20 s, and 2 s of CPU over that
    // prints 100 ms per captured second. Over 20 s of wall time, the same CPU is 10 % of a core.
    const double captured_seconds = static_cast<double>(report->frames) / o.fps;
    std::printf(
        "%-6s %s %ux%u @%u fps, %.1f s: frames=%llu captured=%llu duplicated=%llu dropped=%llu failures=%llu "
        "late-ticks=%llu index-gaps=%llu encoder-got=%llu | CPU %.1f ms per captured second (%.1f %% of a core)\n",
        path.c_str(), source.debug().c_str(), report->width, report->height, o.fps, wall,
        static_cast<unsigned long long>(report->frames), static_cast<unsigned long long>(stats->captured),
        static_cast<unsigned long long>(stats->duplicated), static_cast<unsigned long long>(stats->dropped),
        static_cast<unsigned long long>(stats->failures), static_cast<unsigned long long>(report->late),
        static_cast<unsigned long long>(report->gaps), static_cast<unsigned long long>(encoded.load()),
        1000.0 * cpu / captured_seconds, 100.0 * cpu / wall);
}

// Starts ffplay showing a 1920x1080, 30 fps test pattern at the top-left corner with no border. It
// returns the child's pid, or -1 if spawning failed. main kills and reaps the child.
pid_t start_test_pattern() {
    const char* argv[] = {"ffplay", "-loglevel", "quiet", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                          "-noborder", "-left", "0", "-top", "0", "-an", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0, 1 and 2 of the child are reopened on /dev/null, so ffplay's output never
    // mixes with the bench's table.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp reports failure through its return value, not errno. pid is reset to -1 so
    // callers can test pattern > 0.
    if (posix_spawnp(&pid, "ffplay", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A value flag in last place, or any unknown argument, prints the usage text and exits with status
// 2. atoi turns a non-number into 0.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            o.seconds = std::atoi(argv[++i]);
        } else if (a == "--fps" && i + 1 < argc) {
            o.fps = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        } else if (a == "--path" && i + 1 < argc) {
            o.path = argv[++i];
        } else if (a == "--no-content") {
            o.content = false;
        } else if (a == "--all-sources") {
            o.all_sources = true;
        } else {
            std::fprintf(stderr,
                         "usage: capture_bench [--seconds N] [--fps N] [--path both|stream|x11] [--no-content] "
                         "[--all-sources]\n");
            std::exit(2);
        }
    }
    // Keeps the fps division in the captured-seconds figure from dividing by zero.
    if (o.fps == 0) o.fps = 1;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    pid_t pattern = -1;
    if (o.content) {
        pattern = start_test_pattern();
        // Gives the pattern window time to appear before sources are listed and captured.
        std::this_thread::sleep_for(1500ms);  // until it shows
    }

    auto listed = recorder_capture::list_sources();
    // With no sources, the bench exits with 1 and sends SIGTERM to ffplay without waiting for it.
    if (!listed.ok() || listed.value().video.empty()) {
        std::fprintf(stderr, "aucune source : %s\n", listed.ok() ? "liste vide" : listed.error().display().c_str());
        if (pattern > 0) kill(pattern, SIGTERM);
        return 1;
    }
    const auto& video = listed.value().video;

    // An unknown --path value leaves both lists empty, so nothing is measured.
    std::vector<std::string> paths;
    if (o.path == "both" || o.path == "stream") paths.push_back("stream");
    if (o.path == "both" || o.path == "x11") paths.push_back("x11");

    // --all-sources measures every source for 1 second on each path. Otherwise only the first
    // listed source is measured, for o.seconds.
    if (o.all_sources) {
        Options brief = o;
        brief.seconds = 1;
        for (const auto& info : video) {
            std::printf("source « %s » %ux%u\n", info.label.c_str(), info.width, info.height);
            for (const auto& path : paths) measure(info.source, path, brief);
        }
    } else {
        std::printf("source « %s » %ux%u\n", video[0].label.c_str(), video[0].width, video[0].height);
        for (const auto& path : paths) measure(video[0].source, path, o);
    }

    // SIGTERM followed by waitpid reaps the child, so no zombie is left behind.
    if (pattern > 0) {
        kill(pattern, SIGTERM);
        waitpid(pattern, nullptr, 0);
    }
    return 0;
}
