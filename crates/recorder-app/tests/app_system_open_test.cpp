// The detached opener: one argument, no shell, no login token in the child's environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lumenta/app/system_open.hpp"
#include "recorder_core/testing/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls for the ".done" marker every 25 ms, at most 200 times (about 5 s), then reads the file
// whatever happened; if the marker never appears, the text is whatever had been written by then,
// possibly nothing.
std::string read_when_written(const fs::path& path) {
    for (int i = 0; i < 200 && !fs::exists(path.string() + ".done"); ++i) std::this_thread::sleep_for(25ms);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(OpenDetached, PassesTheTargetAsOneArgumentWithoutTheToken) {
    // The process id in the folder name keeps test processes running at the same time out of each
    // other's files.
    const fs::path dir = fs::temp_directory_path() / ("lumenta-open-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path opener = dir / "opener";
    const fs::path seen = dir / "seen";
    {
        std::ofstream script(opener);
        // The script writes three lines: its argument count, its first argument, and KR_TOKEN's
        // value or "absent" when it is unset. It touches ".done" only after "seen" is closed, so
        // the reader never sees a half-written file.
        script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" \"${KR_TOKEN-absent}\" > '" << seen.string() << "'\n"
               << "touch '" << seen.string() << ".done'\n";
    }
    // Without the execute bit the opener could not be started at all.
    fs::permissions(opener, fs::perms::owner_all);
    recorder_core::testing::ScopedEnv env;
    // The token is in this process's environment, so "absent" in the child's output shows that
    // open_detached leaves it out.
    env.set("KR_TOKEN", "secret-token");
    recorder_core::ChildReaper reaper;
    // Spaces, quotes and a semicolon stay one argument: no shell reads it.
    const std::string target = "/tmp/Mes vidéos/it's; rm -rf x";
    ASSERT_TRUE(lumenta::app::open_detached(target, reaper, opener.c_str()));
    // "1" as the first line proves the target reached the child as a single argument.
    EXPECT_EQ(read_when_written(seen), "1\n" + target + "\nabsent\n");
    fs::remove_all(dir);
}

// The stop-signal guard ignores SIGPIPE in lumenta; the opener must not inherit that.
TEST(OpenDetached, TheOpenerGetsSigpipeBackAtItsDefault) {
    const fs::path dir = fs::temp_directory_path() / ("lumenta-open-pipe-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path opener = dir / "opener";
    const fs::path seen = dir / "seen";
    {
        std::ofstream script(opener);
        // SigIgn in /proc/<pid>/status is the shell's mask of ignored signals, in hex.
        script << "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > '" << seen.string() << "'\n"
               << "touch '" << seen.string() << ".done'\n";
    }
    fs::permissions(opener, fs::perms::owner_all);
    recorder_core::ChildReaper reaper;
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous);
    const bool opened = static_cast<bool>(lumenta::app::open_detached("/tmp", reaper, opener.c_str()));
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(opened);
    const std::string mask = read_when_written(seen);
    ASSERT_FALSE(mask.empty());
    // Bit (signal number − 1) of the mask is set when that signal is ignored, so this bit must be
    // 0.
    EXPECT_EQ((std::stoull(mask, nullptr, 16) >> (SIGPIPE - 1)) & 1u, 0u) << "SigIgn " << mask;
    fs::remove_all(dir);
}

TEST(OpenDetached, AMissingOpenerIsAnError) {
    recorder_core::ChildReaper reaper;
    auto opened = lumenta::app::open_detached("/tmp", reaper, "lumenta-no-such-opener");
    ASSERT_FALSE(opened);
    // A failed start must carry a message, not only a false result.
    EXPECT_FALSE(opened.error().empty());
}

}  // namespace
