// faststart_bench [--minutes N] [--dir DIR]
//
// The cost of ending a take normally: the fragmented MP4 written while recording is rewritten
// with its index first. Makes an N-minute fragmented file (default 10) at the default bit rates
// (4500 kb/s H.264, 160 kb/s AAC, 30 frames per second) with the ffmpeg command line and the
// encoder's own fragment options, then times the rewrite and prints the sizes. The rewrite needs
// room for a second copy of the take until the first is replaced.

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "recorder_encoder/faststart.hpp"

extern char** environ;

namespace {

int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 10;
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--minutes") minutes = std::stoi(argv[i + 1]);
        if (name == "--dir") dir = argv[i + 1];
    }
    const auto path = dir / "faststart_bench.mp4";
    const std::string length = std::to_string(minutes * 60);
    // Noise keeps the encoder at its bit rate; a small picture keeps the set-up short. The packet
    // counts, and so the index, are those of a 1080p take.
    const int made = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "nullsrc=s=320x180:r=30,geq=random(1)*255:128:128", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=48000", "-t", length, "-c:v", "libx264", "-preset",
                          "ultrafast", "-b:v", "4500k", "-maxrate", "4500k", "-bufsize", "9000k", "-c:a", "aac",
                          "-ac", "2", "-b:a", "160k", "-movflags", "+delay_moov+default_base_moof", "-frag_duration",
                          "1000000", path.string()});
    if (made != 0) {
        fmt::print(stderr, "ffmpeg failed ({})\n", made);
        return 1;
    }
    const auto before = std::filesystem::file_size(path);
    const auto start = std::chrono::steady_clock::now();
    const auto rewritten = recorder_encoder::faststart::rewrite(path);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    if (!rewritten) {
        fmt::print(stderr, "rewrite failed: {}\n", rewritten.error().display());
        return 1;
    }
    const auto after = std::filesystem::file_size(path);
    fmt::print("{} min take: fragmented {:.1f} MB, rewritten {:.1f} MB in {:.2f} s ({:.0f} MB/s); "
               "peak disk {:.1f} MB\n",
               minutes, before / 1e6, after / 1e6, spent.count(), (before + after) / 1e6 / spent.count(),
               (before + after) / 1e6);
    std::filesystem::remove(path);
    return 0;
}
