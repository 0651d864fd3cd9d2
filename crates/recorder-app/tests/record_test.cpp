// `lumenta --record` as a user runs it: a process recording the test display and the test tone.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "recorder_core/testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using recorder_core::testing::probe_media;
using recorder_core::testing::run_process;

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

TEST(RecordCommand, RecordsTheDisplayAndTheGameSoundIntoAPlayableFile) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X display started by scripts/test.sh";
    TempHome home;
    Tone tone(home.path);

    const auto r = run_process({LUMENTA_EXE, "--record", "3"}, {{"HOME", home.path.string()}, {"NO_COLOR", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;

    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.out, m, std::regex(R"((\S+) · libx264 · (\d+)x(\d+) · (\d+) frames · (\d+\.\d) s · (\d+) octets\n)")))
        << r.out;
    const fs::path file = m[1].str();
    EXPECT_EQ(file.parent_path(), home.path / "Videos");
    EXPECT_EQ(m[2].str(), "1920");
    EXPECT_EQ(m[3].str(), "1080");
    const int frames = std::stoi(m[4]);
    EXPECT_GE(frames, 88);
    EXPECT_LE(frames, 100);
    EXPECT_EQ(std::to_string(fs::file_size(file)), m[6].str());
    EXPECT_NE(r.err.find("dropped: 0"), std::string::npos) << r.err;

    auto media = probe_media(file.string());
    EXPECT_EQ(media["streams.stream.0.codec_name"], "h264");
    EXPECT_EQ(media["streams.stream.0.width"], "1920");
    EXPECT_EQ(media["streams.stream.0.height"], "1080");
    EXPECT_EQ(media["streams.stream.0.nb_read_frames"], std::to_string(frames));
    const double duration = std::stod(media["format.duration"]);
    EXPECT_GT(duration, 2.9);
    EXPECT_LT(duration, 3.4);
    EXPECT_EQ(media["streams.stream.1.codec_name"], "aac");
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

TEST(RecordCommand, FailsWithTheEnginesTextWhenNoDisplayAnswers) {
    // Without any display the engine cannot list sources: the run fails with the engine's text.
    TempHome home;
    const auto r = run_process({LUMENTA_EXE, "--record", "1"},
                               {{"HOME", home.path.string()}, {"DISPLAY", ":9999"}, {"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nError: capture : "), std::string::npos) << r.err;
}

}  // namespace
