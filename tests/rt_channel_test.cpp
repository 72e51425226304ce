/*
 * Tests the bounded channel of the run time. Copies are handles to one shared queue, and try_send
 * and try_receive never wait. send and receive are awaitables that park while the channel is full
 * or empty, and receive_blocking_for serves plain threads with a result that holds an item or a
 * closed flag. Closing rejects new items but still hands out what was buffered, then reports the
 * end. The tests also check that waits given up through with_timeout leave no trace and that
 * concurrent producers and consumers lose and duplicate nothing.
 */
#include <algorithm>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/rt.hpp"

namespace kalmora::rt {
namespace {

using namespace std::chrono_literals;

// Bounds each blocking wait, so a hang fails the test instead of stalling it.
constexpr auto patience = 20s;

TEST(Channel, KeepsOrderAndReportsFullAndClosed) {
    // Capacity 3: the fourth try_send reports Full, not Closed.
    Channel<int> channel(3);
    const auto copy = channel;  // a handle to the same channel
    struct Case {
        int item;
        TrySend expected;
    };
    const Case sends[] = {
        {1, TrySend::Sent}, {2, TrySend::Sent}, {3, TrySend::Sent}, {4, TrySend::Full}};
    for (const auto& c : sends) EXPECT_EQ(channel.try_send(c.item), c.expected) << c.item;

    // Receiving through the copy frees the slot that the original then fills with 5.
    EXPECT_EQ(copy.try_receive(), 1);
    EXPECT_EQ(channel.try_send(5), TrySend::Sent);
    EXPECT_FALSE(channel.is_closed());
    channel.close();
    EXPECT_TRUE(copy.is_closed());
    EXPECT_EQ(copy.try_send(6), TrySend::Closed);

    // Everything buffered before the close is still received, in order, then the end.
    Runtime runtime({.workers = 2});
    // The coroutine drains until receive yields nothing, which happens only after the close and
    // once the buffer is empty.
    const auto received = runtime.block_on([](Channel<int> c) -> Task<std::vector<int>> {
        std::vector<int> out;
        while (auto item = co_await c.receive()) out.push_back(*item);
        co_return out;
    }(channel));
    EXPECT_EQ(received, (std::vector<int>{2, 3, 5}));
    EXPECT_EQ(channel.try_receive(), std::nullopt);
    // On a closed, empty channel the blocking receive reports closed with no item rather than a
    // plain timeout.
    const auto timed = channel.receive_blocking_for(patience);
    EXPECT_FALSE(timed.item.has_value());
    EXPECT_TRUE(timed.closed);
    // An awaited send on a closed channel yields false.
    EXPECT_FALSE(runtime.block_on(channel.send(7)));
}

TEST(Channel, SendWaitsWhileFullAndResumesWhenSpaceFrees) {
    Runtime runtime({.workers = 2});
    Channel<int> channel(1);
    ASSERT_EQ(channel.try_send(1), TrySend::Sent);

    // A send that gives up while the channel stays full leaves no item behind.
    EXPECT_FALSE(runtime.block_on(with_timeout(20ms, channel.send(99))).has_value());

    Channel<bool> done(1);
    // This send parks because the only slot holds 1; receiving 1 on the test thread lets it finish
    // with true, which is reported through done.
    runtime.spawn([](Channel<int> c, Channel<bool> d) -> Task<void> {
        d.try_send(co_await c.send(2));
    }(channel, done));
    EXPECT_EQ(channel.receive_blocking_for(patience).item, 1);
    EXPECT_EQ(done.receive_blocking_for(patience).item, true);
    // 2 is the only item left: the abandoned send of 99 never got in.
    EXPECT_EQ(channel.try_receive(), 2);
    EXPECT_EQ(channel.try_receive(), std::nullopt);
}

TEST(Channel, CloseWakesWaitingReceiversAndSenders) {
    Runtime runtime({.workers = 2});
    Channel<int> empty(2);
    Channel<int> full(1);
    ASSERT_EQ(full.try_send(0), TrySend::Sent);
    // Room for all seven outcomes, so no try_send from a woken waiter is lost to Full.
    Channel<std::string> outcomes(16);

    // Each round parks one receiver on the empty channel and one sender on the full one.
    for (int i = 0; i < 3; ++i) {
        runtime.spawn([](Channel<int> c, Channel<std::string> out) -> Task<void> {
            const auto item = co_await c.receive();
            out.try_send(item ? "item" : "receiver woken");
        }(empty, outcomes));
        runtime.spawn([](Channel<int> c, Channel<std::string> out) -> Task<void> {
            const bool sent = co_await c.send(1);
            out.try_send(sent ? "sent" : "sender woken");
        }(full, outcomes));
    }
    std::thread blocked([&] {
        const auto r = empty.receive_blocking_for(patience);
        outcomes.try_send(r.closed ? "thread woken" : "thread timed out");
    });
    // Give them time to park; the outcome must be the same if some have not.
    runtime.block_on(sleep_for(20ms));
    // Closing wakes every parked receiver with no item and every parked sender with false.
    empty.close();
    full.close();
    blocked.join();

    std::vector<std::string> seen;
    for (int i = 0; i < 7; ++i) {
        auto r = outcomes.receive_blocking_for(patience);
        ASSERT_TRUE(r.item.has_value());
        seen.push_back(*r.item);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"receiver woken", "receiver woken", "receiver woken",
                                              "sender woken", "sender woken", "sender woken",
                                              "thread woken"}));
    // The close kept the buffered 0 and let no sender's 1 in.
    EXPECT_EQ(full.try_receive(), 0);
}

TEST(Channel, ReceiveBlockingForTimesOutOrGetsAnItemFromAnotherThread) {
    Channel<int> channel(1);
    // A 1 ms wait on an open, empty channel times out: no item, and not closed.
    const auto nothing = channel.receive_blocking_for(1ms);
    EXPECT_FALSE(nothing.item.has_value());
    EXPECT_FALSE(nothing.closed);

    // Either order works: the item may arrive before or during the blocking receive.
    std::thread producer([&] { channel.try_send(8); });
    const auto got = channel.receive_blocking_for(patience);
    producer.join();
    EXPECT_EQ(got.item, 8);
    EXPECT_FALSE(got.closed);
}

TEST(Channel, AReceiveThatGaveUpDoesNotSwallowALaterItem) {
    Runtime runtime({.workers = 2});
    Channel<int> channel(4);
    const auto outcome = runtime.block_on([](Channel<int> c) -> Task<std::optional<int>> {
        // The timed-out receive must withdraw its wait; otherwise it could take the 7 sent next,
        // and the second receive would never get it.
        const auto first = co_await with_timeout(10ms, c.receive());
        if (first) co_return -1;
        c.try_send(7);
        const auto second = co_await with_timeout(patience, c.receive());
        // with_timeout wraps receive's optional in another: the outer one says it finished in
        // time, the inner one holds the item.
        co_return second ? *second : std::nullopt;
    }(channel));
    EXPECT_EQ(outcome, 7);
}

TEST(Channel, ManyProducersAndConsumersLoseAndDuplicateNothing) {
    constexpr int producers = 4;  // three tasks and a plain thread using try_send
    constexpr int per_producer = 2000;
    Runtime runtime({.workers = 4});
    // Capacity 4 against 8000 items keeps senders and receivers parking and waking all the time.
    Channel<int> channel(4);
    Channel<std::vector<int>> collected(8);

    const auto consume = [](Channel<int> c, Channel<std::vector<int>> out) -> Task<void> {
        std::vector<int> got;
        while (auto item = co_await c.receive()) got.push_back(*item);
        out.try_send(std::move(got));
    };
    // Three task consumers and one thread consumer compete for items; each hands its share to
    // collected once the channel is closed and drained.
    for (int i = 0; i < 3; ++i) runtime.spawn(consume(channel, collected));
    std::thread thread_consumer([&] {
        std::vector<int> got;
        for (;;) {
            auto r = channel.receive_blocking_for(1ms);
            if (r.item) got.push_back(*r.item);
            // An item is kept before the closed flag ends the loop.
            if (r.closed) break;
        }
        collected.try_send(std::move(got));
    });

    Channel<bool> produced(producers);
    for (int p = 0; p < producers - 1; ++p) {
        // Producer p sends the range starting at p * 2000, so together with the thread's range
        // each value from 0 to 7999 is sent once.
        runtime.spawn([](Channel<int> c, Channel<bool> done, int first) -> Task<void> {
            for (int i = first; i < first + per_producer; ++i) co_await c.send(i);
            done.try_send(true);
        }(channel, produced, p * per_producer));
    }
    std::thread thread_producer([&] {
        const int first = (producers - 1) * per_producer;
        for (int i = first; i < first + per_producer;) {
            if (channel.try_send(i) == TrySend::Sent) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
        produced.try_send(true);
    });
    // The channel is closed only after all four producers report done, so no send meets a closed
    // channel.
    for (int p = 0; p < producers; ++p) ASSERT_TRUE(produced.receive_blocking_for(patience).item);
    thread_producer.join();
    channel.close();
    thread_consumer.join();

    std::vector<int> all;
    for (int c = 0; c < 4; ++c) {
        auto r = collected.receive_blocking_for(patience);
        ASSERT_TRUE(r.item.has_value());
        all.insert(all.end(), r.item->begin(), r.item->end());
    }
    // Sorted, the four shares must be exactly 0 to 7999: a lost item leaves a gap and a duplicate
    // adds an extra entry.
    std::sort(all.begin(), all.end());
    std::vector<int> expected(producers * per_producer);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
}

}  // namespace
}  // namespace kalmora::rt
