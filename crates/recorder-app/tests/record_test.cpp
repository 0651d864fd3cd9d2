// `lumenta --record` as a user runs it: a process recording the test display and the test tone.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/mount.h>

#include "recorder_capture/video.hpp"
#include "recorder_core/testing/process.hpp"
#include "recorder_core/testing/sanitizers.hpp"
#include "session_processes.hpp"

namespace {

namespace fs = std::filesystem;
using recorder_core::testing::probe_media;
using recorder_core::testing::run_process;
using recorder_core::testing::video_frame_indices;

struct TempHome {
    fs::path path;
    TempHome() {
        path = fs::temp_directory_path() / ("lumenta-record-" + std::to_string(::getpid()));
        fs::create_directories(path / "Videos");
    }
    ~TempHome() { fs::remove_all(path); }
};

// Plays a 440 Hz tone into the default output (the game sound) until destroyed.
class Tone {
public:
    explicit Tone(const fs::path& dir) {
        const fs::path wav = dir / "tone.wav";
        run_process({"sox", "-n", "-r", "48000", "-c", "2", wav.string(), "synth", "20", "sine", "440", "vol", "0.5"});
        const std::string file = wav.string();
        char* argv[] = {const_cast<char*>("paplay"), const_cast<char*>(file.c_str()), nullptr};
        posix_spawnp(&pid_, "paplay", nullptr, nullptr, argv, environ);
    }
    ~Tone() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = 0;
};

double max_volume_db(const std::string& file) {
    const auto r = run_process({"ffmpeg", "-hide_banner", "-nostats", "-i", file, "-map", "0:a", "-af", "volumedetect",
                                "-f", "null", "-"});
    std::smatch m;
    if (std::regex_search(r.err, m, std::regex(R"(max_volume: (-?[0-9.]+) dB)"))) return std::stod(m[1]);
    return -1000;
}

// The "capture vidéo terminée" lines of a run's log (the preview's captures and the take's).
std::vector<std::string> capture_end_lines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("capture vidéo terminée") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// The types of the file's top-level boxes, in order.
std::vector<std::string> top_level_boxes(const fs::path& file) {
    std::vector<std::string> types;
    std::ifstream in(file, std::ios::binary);
    for (std::uint64_t offset = 0;;) {
        unsigned char header[16];
        in.seekg(static_cast<std::streamoff>(offset));
        if (!in.read(reinterpret_cast<char*>(header), 8)) break;
        std::uint64_t size = (std::uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        types.emplace_back(reinterpret_cast<char*>(header) + 4, 4);
        if (size == 1 && in.read(reinterpret_cast<char*>(header) + 8, 8)) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
        }
        if (size < 8) break;
        offset += size;
    }
    return types;
}

// Relations that hold on any machine, however busy: nothing of the take is lost (no dropped
// frame, no gap in the frame indices but a capture stall's), the video covers at least the 3 s
// asked for and no more than the run lasted, and the sound lasts as long as the picture.
TEST(RecordCommand, RecordsTheDisplayAndTheGameSoundIntoAPlayableFile) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X display started by scripts/test.sh";
    TempHome home;
    Tone tone(home.path);

    const auto before = std::chrono::steady_clock::now();
    const auto r = run_process({LUMENTA_EXE, "--record", "3"}, {{"HOME", home.path.string()}, {"NO_COLOR", "1"}});
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - before;
    ASSERT_EQ(r.status, 0) << r.err;

    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.out, m, std::regex(R"((\S+) · libx264 · (\d+)x(\d+) · (\d+) frames · (\d+\.\d) s · (\d+) octets\n)")))
        << r.out;
    const fs::path file = m[1].str();
    EXPECT_EQ(file.parent_path(), home.path / "Videos");
    EXPECT_EQ(m[2].str(), "1920");
    EXPECT_EQ(m[3].str(), "1080");
    const std::uint64_t frames = std::stoull(m[4]);
    EXPECT_GE(std::stod(m[5]), 3.0);  // from the start to the end of the finalisation
    EXPECT_EQ(std::to_string(fs::file_size(file)), m[6].str());
    const auto capture_ends = capture_end_lines(r.err);
    ASSERT_FALSE(capture_ends.empty()) << r.err;
    for (const auto& line : capture_ends) EXPECT_NE(line.find("dropped: 0,"), std::string::npos) << line;

    // The index first, then the samples in one piece: no fragments are left from the recording.
    const auto boxes = top_level_boxes(file);
    ASSERT_GE(boxes.size(), 3u);
    EXPECT_EQ(boxes[1], "moov");
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "mdat"), 1);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    auto media = probe_media(file.string());
    EXPECT_EQ(media["streams.stream.0.codec_name"], "h264");
    EXPECT_EQ(media["streams.stream.0.width"], "1920");
    EXPECT_EQ(media["streams.stream.0.height"], "1080");
    EXPECT_EQ(media["streams.stream.0.nb_read_frames"], std::to_string(frames));
    const auto indices = video_frame_indices(file.string(), 30);
    ASSERT_EQ(indices.size(), frames);
    // Every tick has its frame, a stalled capture thread's (a loaded machine) included: a copy
    // of the picture fills each tick it missed.
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const long long step = i == 0 ? indices[0] + 1 : indices[i] - indices[i - 1];
        ASSERT_EQ(step, 1) << "a hole: tick " << indices[i] << " at frame " << i;
    }

    constexpr double FRAME = 1.0 / 30;
    const double video = static_cast<double>(indices.back() + 1) * FRAME;  // frames are timed by their tick
    EXPECT_NEAR(std::stod(media["streams.stream.0.duration"]), video, FRAME);
    EXPECT_GE(video, 3.0 - FRAME) << r.err;  // from before the start was reported until after the stop
    EXPECT_LE(video, spent.count());
    EXPECT_EQ(media["streams.stream.1.codec_name"], "aac");
    // The sound starts and ends with the picture: within an AAC frame (21 ms) and a little more.
    const double sound = std::stod(media["streams.stream.1.duration"]);
    const auto starts = recorder_core::testing::run_process(
        {"ffprobe", "-v", "error", "-show_entries", "stream=start_time", "-of", "csv=p=0", file.string()});
    double video_start = -1, sound_start = -1;
    std::istringstream(starts.out) >> video_start >> sound_start;
    EXPECT_NEAR(sound_start, video_start, 0.025) << starts.out;
    EXPECT_NEAR(sound, video, 0.025) << r.err;
    EXPECT_LE(sound, spent.count()) << r.err;
    EXPECT_GT(max_volume_db(file.string()), -20.0);  // the tone, not silence
}

TEST(RecordCommand, ZeroSecondsStopsAtOnceAndStillWritesAFile) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X display started by scripts/test.sh";
    TempHome home;
    const auto r = run_process({LUMENTA_EXE, "--record", "0"}, {{"HOME", home.path.string()}, {"NO_COLOR", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex(R"((\S+) · libx264 · \d+x\d+ · (\d+) frames · .*\n)"))) << r.out;
    EXPECT_GE(std::stoi(m[2]), 1);
    EXPECT_EQ(probe_media(m[1].str())["streams.stream.0.codec_name"], "h264");
}

// The seconds of video that decode from a file (frames at 30 per second).
double decodable_seconds(const fs::path& file) {
    auto media = probe_media(file.string());
    if (media["streams.stream.0.codec_name"] != "h264") return 0;
    const std::string frames = media["streams.stream.0.nb_read_frames"];
    return frames.empty() ? 0 : std::stod(frames) / 30.0;
}

// What ffprobe says of a file it cannot read whole: the start of its header and of its errors.
std::string probe_report(const fs::path& file) {
    const auto r = run_process({"ffprobe", "-v", "error", "-show_entries", "stream=index,codec_name", "-of", "compact",
                                file.string()});
    std::ifstream in(file, std::ios::binary);
    std::string head(16, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::string shown;
    for (const unsigned char c : head.substr(0, static_cast<std::size_t>(in.gcount()))) {
        shown += (c >= 32 && c < 127) ? static_cast<char>(c) : '.';
    }
    return fmt::format("start of the file: {}\nffprobe: {}{}", shown, r.out, r.err.substr(0, 2000));
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
    return files;
}

std::map<std::string, std::optional<std::string>> record_env(const fs::path& home) {
    return {{"HOME", home.string()}, {"NO_COLOR", "1"}, {"KR_LOG", std::nullopt}};
}

// A take cut short by SIGKILL keeps what was recorded up to a second or two before the kill.
TEST(RecordCommand, AKilledTakeLeavesAPlayableFile) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X display started by scripts/test.sh";
    using namespace std::chrono_literals;
    TempHome home;
    session_test::Child take({LUMENTA_EXE, "--record", "30"}, record_env(home.path));
    ASSERT_TRUE(take.wait_for_err("encodage démarré", 120s)) << take.err();
    // The file plays while it is written: 3 s of it show up (a loaded machine encodes late, so
    // this waits for them rather than for a time), and the kill takes none of them away.
    std::this_thread::sleep_for(5s);
    auto files = files_in(home.path / "Videos");
    ASSERT_EQ(files.size(), 1u);
    double playable = decodable_seconds(files[0]);
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         playable < 3.0 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(500ms);
        playable = decodable_seconds(files[0]);
    }
    ASSERT_GE(playable, 3.0) << fs::file_size(files[0]) << " bytes\n" << take.err();
    take.send_signal(SIGKILL);
    const auto status = take.wait_status(60s);
    ASSERT_TRUE(status && WIFSIGNALED(*status)) << take.err();

    files = files_in(home.path / "Videos");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GE(decodable_seconds(files[0]), playable) << fs::file_size(files[0]) << " bytes\n" << take.err();
}

// The process stopped for a second mid-take (a loaded machine, a debugger): the file still has a
// frame at every tick, copies standing for the stall, and the capture counts the ticks it missed.
TEST(RecordCommand, AStallMidTakeLeavesEveryTickInTheFileAndCountsTheMissedOnes) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X display started by scripts/test.sh";
    using namespace std::chrono_literals;
    TempHome home;
    session_test::Child take({LUMENTA_EXE, "--record", "4"}, record_env(home.path));
    ASSERT_TRUE(take.wait_for_err("encodage démarré", 120s)) << take.err();
    std::this_thread::sleep_for(1s);
    take.send_signal(SIGSTOP);
    std::this_thread::sleep_for(1s);
    take.send_signal(SIGCONT);
    const auto status = take.wait_status(120s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << take.err();

    const auto files = files_in(home.path / "Videos");
    ASSERT_EQ(files.size(), 1u);
    const auto indices = video_frame_indices(files[0].string(), 30);
    ASSERT_FALSE(indices.empty());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        ASSERT_EQ(indices[i], static_cast<long long>(i)) << "a hole at frame " << i << "\n" << take.err();
    }
    // The take's capture ends last, before the encoder.
    std::smatch m;
    const std::string log = take.err();
    std::string stats;
    for (const auto& line : capture_end_lines(log)) stats = line;
    ASSERT_TRUE(std::regex_search(stats, m, std::regex(R"(missed: (\d+))"))) << log;
    EXPECT_GE(std::stoull(m[1]), 29u) << stats;  // a second at 30 ticks a second
    EXPECT_NE(stats.find("dropped: 0,"), std::string::npos) << stats;
}

// A full disk ends the take with the encoder's error and leaves what fitted playable.
TEST(RecordCommand, AFullDiskLeavesWhatFittedPlayable) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X display started by scripts/test.sh";
    using namespace std::chrono_literals;
    TempHome home;
    const fs::path videos = home.path / "Videos";
    // A sanitized build encodes several times slower: a smaller disk fills within the take.
    const char* size = recorder_core::testing::sanitized_build ? "size=128k" : "size=256k";
    if (::mount("tmpfs", videos.c_str(), "tmpfs", 0, size) != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{videos};

    session_test::Child take({LUMENTA_EXE, "--record", "200"}, record_env(home.path));
    const auto status = take.wait(250s);
    ASSERT_EQ(status, 1) << take.err();
    EXPECT_NE(take.err().find("No space left on device"), std::string::npos) << take.err();

    const auto files = files_in(videos);
    ASSERT_EQ(files.size(), 1u);
    // Where what fitted is: its path, said to be incomplete.
    EXPECT_EQ(session_test::lines_starting_with(take.out_lines(), files[0].string()),
              std::vector<std::string>{files[0].string() + " (incomplet)"})
        << take.out();
    EXPECT_GE(decodable_seconds(files[0]), 1.0)
        << fs::file_size(files[0]) << " bytes\n" << probe_report(files[0]) << "\n" << take.err();
}

TEST(RecordCommand, FailsWithTheEnginesTextWhenNoDisplayAnswers) {
    // Without any display the engine cannot list sources: the run fails with the engine's text.
    TempHome home;
    const auto r = run_process({LUMENTA_EXE, "--record", "1"},
                               {{"HOME", home.path.string()}, {"DISPLAY", ":9999"}, {"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nError: capture : "), std::string::npos) << r.err;
}

}  // namespace

namespace {

// A PulseAudio daemon of the test's own, with the suite's sinks, so that killing it leaves the
// suite's sound server alone. `env()` points a process at it.
class PrivateSoundServer {
public:
    explicit PrivateSoundServer(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_ / "pulse");
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
        const std::string socket = (dir_ / "pulse" / "native").string();
        daemon_.emplace(std::vector<std::string>{"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1",
                                                 "--disallow-exit", "-n", "--use-pid-file=no",
                                                 "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                                                 "--load=module-null-sink sink_name=test_sink rate=48000 channels=2",
                                                 "--load=module-null-sink sink_name=mic_feed rate=48000 channels=1",
                                                 "--load=module-remap-source master=mic_feed.monitor source_name=test_mic",
                                                 "--log-target=stderr"},
                        env());
        for (int i = 0; i < 200; ++i) {
            if (pactl({"info"}) == 0) {
                ready_ = pactl({"set-default-sink", "test_sink"}) == 0 && pactl({"set-default-source", "test_mic"}) == 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    bool ready() const { return ready_; }
    std::string log() const { return daemon_ ? daemon_->err() : std::string(); }

    std::map<std::string, std::optional<std::string>> env() const {
        return {{"XDG_RUNTIME_DIR", dir_.string()},
                {"PULSE_RUNTIME_PATH", (dir_ / "pulse").string()},
                {"PULSE_STATE_PATH", (dir_ / "state").string()},
                {"PULSE_SERVER", "unix:" + (dir_ / "pulse" / "native").string()}};
    }

    // Ends the daemon at once, as a crash of the sound server would.
    void kill() {
        daemon_->send_signal(SIGKILL);
        (void)daemon_->wait_status(std::chrono::seconds(10));
    }

private:
    int pactl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"pactl"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::pair<std::string, std::string>> vars;
        for (const auto& [name, value] : env()) vars.emplace_back(name, *value);
        return run_process(argv, vars).status;
    }

    fs::path dir_;
    std::optional<session_test::Child> daemon_;
    bool ready_ = false;
};

std::string warn_lines(const std::string& log) {
    std::string lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("WARN") != std::string::npos) lines += line + "\n";
    }
    return lines;
}

double seconds_in(const std::string& text, const std::string& what) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(what + R"( à ([0-9]+),([0-9]) s)"))) return -1;
    return std::stod(m[1].str() + "." + m[2].str());
}

}  // namespace

// The sound server dies mid-take: the take goes on to its end and keeps its exit status, and
// both the moment's WARN and the summary say which sound was lost, and when in the take.
TEST(RecordCommand, ASoundServerLostMidTakeIsNamedWithItsTimeInTheSummary) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X display started by scripts/test.sh";
    using namespace std::chrono_literals;
    TempHome home;
    PrivateSoundServer sound(home.path / "sound");
    ASSERT_TRUE(sound.ready()) << sound.log();
    auto env = record_env(home.path);
    env.merge(sound.env());
    session_test::Child take({LUMENTA_EXE, "--record", "8"}, env);
    ASSERT_TRUE(take.wait_for_err("encodage démarré", 120s)) << take.err();
    // The capture ran before the encoder said so: the loss falls at least this far into the take.
    std::this_thread::sleep_for(3s);
    sound.kill();
    ASSERT_EQ(take.wait(120s), 0) << take.err();

    const std::string summary = take.out();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"(frames · ([0-9.]+) s · )"))) << summary;
    const double length = std::stod(m[1]);
    for (const std::string what : {"son du jeu perdu", "micro perdu"}) {
        const double at = seconds_in(summary, what);
        EXPECT_GE(at, 3.0) << what << "\n" << summary;
        EXPECT_LE(at, length) << what << "\n" << summary;
        EXPECT_GE(seconds_in(warn_lines(take.err()), what), 3.0) << what << "\n" << take.err();
    }
    const auto files = files_in(home.path / "Videos");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GE(decodable_seconds(files[0]), 3.0) << take.err();
}
