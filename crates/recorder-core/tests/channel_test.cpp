/*
 * Tests the channel module through its public calls: unbounded and bounded queues, their three
 * send modes, how closing either end shows on the other, timed receives, and select over two
 * receivers. Several tests race a second thread against the test thread and sleep briefly, so that
 * a send or close happens while the other side already waits. Their checks rest on order and
 * status values; the only timing check is the lower bound of a timeout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "recorder_core/channel.hpp"

namespace {

using namespace recorder_core::channel;
using namespace std::chrono_literals;

TEST(Channel, UnboundedKeepsOrderAcrossThreads) {
    auto [tx, rx] = unbounded<int>();
    // The sender is moved into the thread, so joining it drops the last sender. An ASSERT inside
    // the lambda returns only from the lambda.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 10000; ++i) ASSERT_EQ(tx.send(i), SendStatus::Ok);
    });
    for (int i = 0; i < 10000; ++i) {
        auto v = rx.recv();
        ASSERT_TRUE(v.has_value());
        ASSERT_EQ(*v, i);
    }
    producer.join();
    // The only sender is gone and the queue is drained.
    EXPECT_FALSE(rx.recv().has_value());
    EXPECT_TRUE(rx.try_recv().disconnected());
}

TEST(Channel, UnboundedGrowsPastAWrappedRingInOrder) {
    auto [tx, rx] = unbounded<std::string>();
    int next_in = 0, next_out = 0;
    auto push = [&, &tx = tx](int n) {
        for (int i = 0; i < n; ++i) tx.send(std::to_string(next_in++));
    };
    auto pop = [&, &rx = rx](int n) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(*rx.try_recv().value, std::to_string(next_out++));
    };
    // 12 in and 9 out leave 3; 40 more make 43 and 20 out leave 23; 100 more make 123, which
    // pop(123) drains exactly, so the last try_recv finds the queue empty.
    push(12);
    pop(9);
    push(40);  // wraps the ring, then grows it twice
    pop(20);
    push(100);
    pop(123);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(Channel, DisconnectsOnlyWhenTheLastSenderGoesAndAfterDraining) {
    auto [tx, rx] = unbounded<int>();
    // The copy is a second sender, and moving the first into a scoped local drops it while the
    // copy keeps the channel connected.
    auto tx2 = tx;
    ASSERT_EQ(tx.send(1), SendStatus::Ok);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().value, 1);
    // The result is Empty, not Disconnected, because tx2 still lives.
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
    ASSERT_EQ(tx2.send(2), SendStatus::Ok);
    { auto gone = std::move(tx2); }
    EXPECT_EQ(rx.try_recv().value, 2);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
}

TEST(Channel, SendersSeeTheReceiverGoAndQueuedValuesAreDropped) {
    auto [tx, rx] = unbounded<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(7);
    ASSERT_EQ(tx.send(value), SendStatus::Ok);
    // A count of 2 shows the queue holds its own reference, and the count back at 1 after close
    // shows that closing the receiver destroys what was queued.
    EXPECT_EQ(value.use_count(), 2);
    rx.close();
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_TRUE(tx.is_disconnected());
    EXPECT_EQ(tx.send(value), SendStatus::Disconnected);
    EXPECT_EQ(tx.try_send(value), SendStatus::Disconnected);
}

TEST(Channel, BoundedTrySendRefusesWhenFullAndBlockingSendWaitsForRoom) {
    auto [tx, rx] = bounded<int>(2);
    EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(2), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(3), SendStatus::Full);

    std::atomic<bool> sent{false};
    std::thread blocked([&, tx = tx]() mutable {
        EXPECT_EQ(tx.send(4), SendStatus::Ok);
        sent = true;
    });
    // The sleep gives the thread time to block inside send. Taking one value makes the room that
    // lets send(4) finish.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(*rx.recv(), 1);
    blocked.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(*rx.recv(), 2);
    EXPECT_EQ(*rx.recv(), 4);
}

TEST(Channel, SendPastCapacityKeepsEveryValueInOrderThenTheCapacityHoldsAgain) {
    auto [tx, rx] = bounded<int>(2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(tx.try_send(i), SendStatus::Ok);
    // send_past_capacity queues beyond the bound of 2, so 40 values wait and try_send stays Full.
    for (int i = 2; i < 40; ++i) EXPECT_EQ(tx.send_past_capacity(i), SendStatus::Ok);
    EXPECT_EQ(rx.size(), 40u);
    EXPECT_EQ(tx.try_send(99), SendStatus::Full);
    // Taking 39 values leaves only 39 queued, below the capacity of 2, so exactly one try_send
    // fits again.
    for (int i = 0; i < 39; ++i) EXPECT_EQ(*rx.try_recv().value, i);
    EXPECT_EQ(tx.try_send(40), SendStatus::Ok);  // one queued: room again
    EXPECT_EQ(tx.try_send(41), SendStatus::Full);
    EXPECT_EQ(*rx.try_recv().value, 39);
    EXPECT_EQ(*rx.try_recv().value, 40);
    rx.close();
    EXPECT_EQ(tx.send_past_capacity(1), SendStatus::Disconnected);
}

TEST(Channel, UncountedValuesTakeNoRoomAndKeepTheirPlaceInTheOrder) {
    auto [tx, rx] = bounded<int>(2);
    EXPECT_EQ(tx.try_send(0), SendStatus::Ok);
    // After 0 and the uncounted values 1 to 29, only one counted value is queued, so 30 fits and
    // 31 is refused even though size() reports 31.
    for (int i = 1; i < 30; ++i) EXPECT_EQ(tx.send_uncounted(i), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(30), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(31), SendStatus::Full);
    EXPECT_EQ(rx.size(), 31u);
    EXPECT_EQ(*rx.try_recv().value, 0);  // a counted value out: room for one
    EXPECT_EQ(tx.try_send(31), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(32), SendStatus::Full);
    // Values come out as 1 … 31 in send order, whether or not each one was counted.
    for (int i = 1; i < 32; ++i) EXPECT_EQ(*rx.try_recv().value, i);
    // Going out of a full channel, an uncounted value makes no room; a counted one does.
    EXPECT_EQ(tx.try_send(32), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(33), SendStatus::Ok);
    EXPECT_EQ(tx.send_uncounted(34), SendStatus::Ok);
    std::atomic<bool> sent{false};
    std::thread blocked([tx = tx, &sent]() mutable {
        EXPECT_EQ(tx.send(35), SendStatus::Ok);
        sent = true;
    });
    EXPECT_EQ(*rx.recv(), 32);
    blocked.join();
    EXPECT_TRUE(sent.load());
    // The uncounted 34 keeps its place ahead of 35, the value that had to wait.
    for (int i = 33; i < 36; ++i) EXPECT_EQ(*rx.try_recv().value, i);
    rx.close();
    EXPECT_EQ(tx.send_uncounted(1), SendStatus::Disconnected);
}

TEST(Channel, BlockedSenderIsReleasedWhenTheReceiverGoes) {
    auto [tx, rx] = bounded<int>(1);
    ASSERT_EQ(tx.send(1), SendStatus::Ok);
    // The copy blocks because the single place holds 1. Closing the receiver must wake it with
    // Disconnected, or the join would hang.
    std::thread blocked([tx = tx]() mutable { EXPECT_EQ(tx.send(2), SendStatus::Disconnected); });
    std::this_thread::sleep_for(30ms);
    rx.close();
    blocked.join();
}

TEST(Channel, RecvUntilTimesOutThenDelivers) {
    auto [tx, rx] = unbounded<int>();
    const auto start = Clock::now();
    auto r = rx.recv_until(start + 30ms);
    EXPECT_EQ(r.status, RecvStatus::Timeout);
    // Only a lower bound is checked, because the thread can wake later than the deadline.
    EXPECT_GE(Clock::now() - start, 30ms);

    std::thread later([tx = tx]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.send(5);
    });
    // The value arrives about 20 ms later; the 5 s bound only limits how long a hang could last.
    auto r2 = rx.recv_timeout(5s);
    later.join();
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(*r2, 5);
}

TEST(Select, ReturnsWhicheverIsReadyAndTimesOut) {
    auto [atx, arx] = unbounded<int>();
    auto [btx, brx] = unbounded<std::string>();

    auto none = select(arx, brx, Clock::now() + 20ms);
    EXPECT_EQ(none.which, Selected::Timeout);

    std::thread later([btx = btx]() mutable {
        std::this_thread::sleep_for(20ms);
        btx.send("b");
    });
    auto got = select(arx, brx, Clock::now() + 5s);
    later.join();
    ASSERT_EQ(got.which, Selected::Second);
    EXPECT_EQ(*got.second, "b");

    atx.send(1);
    // With a value already queued on the first receiver, select called without a deadline picks
    // the first.
    auto got_a = select(arx, brx);
    ASSERT_EQ(got_a.which, Selected::First);
    EXPECT_EQ(*got_a.first, 1);
}

TEST(Select, ReportsDisconnectionAsReady) {
    auto [atx, arx] = unbounded<int>();
    auto [btx, brx] = unbounded<int>();
    // Dropping the only b sender must count as the second receiver being ready, so select returns
    // well before its 5 s deadline.
    std::thread closer([tx = std::move(btx)]() mutable {
        std::this_thread::sleep_for(20ms);
        auto gone = std::move(tx);
    });
    auto r = select(arx, brx, Clock::now() + 5s);
    closer.join();
    ASSERT_EQ(r.which, Selected::Second);
    EXPECT_TRUE(r.second.disconnected());
}

TEST(Select, IsFairWhenBothAreReady) {
    auto [atx, arx] = unbounded<int>();
    auto [btx, brx] = unbounded<int>();
    for (int i = 0; i < 1000; ++i) {
        atx.send(i);
        btx.send(i);
    }
    int firsts = 0;
    for (int i = 0; i < 1000; ++i) {
        // Both queues hold 1000 values, so every call has both sides ready, and a fair choice
        // lands near 500.
        if (select(arx, brx).which == Selected::First) ++firsts;
    }
    // A fair coin stays far inside these bounds; a biased select takes one side every time.
    EXPECT_GT(firsts, 350);
    EXPECT_LT(firsts, 650);
}

TEST(Select, ManyProducersNothingLost) {
    auto [atx, arx] = unbounded<int>();
    auto [btx, brx] = bounded<int>(8);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        // Odd producers feed the unbounded channel and even ones the channel bounded to 8, 2000
        // values each. The test's own senders are dropped next, so each channel disconnects once
        // its producers finish.
        producers.emplace_back([p, atx = atx, btx = btx]() mutable {
            for (int i = 0; i < 2000; ++i) (p % 2 ? atx.send(i) : btx.send(i));
        });
    }
    { auto a = std::move(atx); auto b = std::move(btx); }
    long total = 0;
    int received = 0;
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
        auto r = select(arx, brx, Clock::now() + 10s);
        ASSERT_NE(r.which, Selected::Timeout);
        if (r.which == Selected::First) {
            // A side that reports disconnection is marked done and its receiver closed, and the
            // loop ends only when both sides are done.
            if (r.first.disconnected()) { a_open = false; arx.close(); continue; }
            total += *r.first;
        } else {
            if (r.second.disconnected()) { b_open = false; brx.close(); continue; }
            total += *r.second;
        }
        ++received;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, 8000);
    // Each producer sends 0 … 1999, which sums to 1999·2000/2 = 1 999 000, so four producers give
    // 8000 values and four times that sum.
    EXPECT_EQ(total, 4L * (1999L * 2000L / 2));
}

}  // namespace
