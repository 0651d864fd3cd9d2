// Children started and not waited for: collected as they end, and never a reason for their
// owner's end to wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recorder_core/child_reaper.hpp"
#include "recorder_core/testing/threads.hpp"
#include "recorder_core/testing/process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using recorder_core::ChildReaper;

using recorder_core::testing::spawn_process;

// Whether someone (the reaper) collected `pid`: it is no longer our child to wait for.
bool collected_elsewhere(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;  // no zombie left either
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ChildReaper, CollectsEachChildAsItEnds) {
    ChildReaper reaper;
    const pid_t quick = spawn_process({"true"});
    const pid_t later = spawn_process({"sleep", "0.3"});
    ASSERT_GT(quick, 0);
    ASSERT_GT(later, 0);
    ASSERT_TRUE(reaper.adopt(quick));
    ASSERT_TRUE(reaper.adopt(later));
    EXPECT_TRUE(collected_elsewhere(quick, 10s));
    EXPECT_TRUE(collected_elsewhere(later, 10s));
}

// A child that never ends (a browser the opener runs itself) does not hold its owner's end, and
// the owner's thread goes with it.
TEST(ChildReaper, ItsEndLeavesAHungChildAndNoThread) {
    const std::size_t before = recorder_core::testing::thread_count();
    const pid_t hung = spawn_process({"sleep", "60"});
    ASSERT_GT(hung, 0);
    std::optional<ChildReaper> reaper(std::in_place);
    ASSERT_TRUE(reaper->adopt(hung));
    EXPECT_EQ(recorder_core::testing::thread_count(), before + 1);
    const auto ending = std::chrono::steady_clock::now();
    reaper.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 5s);
    EXPECT_EQ(recorder_core::testing::thread_count_settled(before), before);
    EXPECT_EQ(::kill(hung, 0), 0) << "the child is left running";
    ::kill(hung, SIGKILL);
    ::waitpid(hung, nullptr, 0);
}

}  // namespace
