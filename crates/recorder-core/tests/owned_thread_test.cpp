/*
 * Checks that an OwnedThread asks its body to stop and then waits for it when it is destroyed,
 * moved over or told to stop_and_join, and that join alone waits for a body that ends by itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "recorder_core/owned_thread.hpp"

namespace {

using recorder_core::OwnedThread;

// A body that runs until asked, and what it saw.
struct Worker {
    // Shared so the thread's lambdas and the test see the same flags; the body polls stop every
    // millisecond and counts its exit in ended.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

    OwnedThread start() {
        auto started = OwnedThread::start(
            "test",
            [stop = stop, ended = ended] {
                while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ended->fetch_add(1);
            },
            [stop = stop] { stop->store(true); });
        EXPECT_TRUE(started.ok());
        return std::move(started).value();
    }
};

TEST(OwnedThread, ItsEndAMoveOverItOrStopAndJoinAskTheBodyToEndAndWaitForIt) {
    Worker a;
    {
        OwnedThread owner = a.start();
        EXPECT_TRUE(owner.running());
    }
    EXPECT_EQ(a.ended->load(), 1) << "its end";

    Worker b, c;
    OwnedThread owner = b.start();
    // Assigning over the owner stops and joins b's thread before it takes c's.
    owner = c.start();
    EXPECT_EQ(b.ended->load(), 1) << "a move over it";
    EXPECT_EQ(c.ended->load(), 0);

    OwnedThread taken = std::move(owner);
    EXPECT_FALSE(owner.running()) << "the moved-from owner holds none";
    taken.stop_and_join();
    EXPECT_EQ(c.ended->load(), 1);
    EXPECT_FALSE(taken.running());
    taken.stop_and_join();  // nothing left: nothing happens
}

TEST(OwnedThread, JoinWaitsForABodyThatEndsOnItsOwn) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto started = OwnedThread::start("test", [ran] { ran->store(true); });
    ASSERT_TRUE(started.ok());
    OwnedThread owner = std::move(started).value();
    // Started without a stop callback, so join only waits for the body to return.
    owner.join();
    EXPECT_TRUE(ran->load());
    EXPECT_FALSE(owner.running());
}

}  // namespace
