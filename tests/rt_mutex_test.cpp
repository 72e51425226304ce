/*
 * Tests AsyncMutex. try_lock returns an optional Guard at once, lock() is an awaitable that parks
 * until the lock is handed over, and a Guard releases on unlock or destruction. Ownership moves
 * with the Guard. The tests check guard ownership, service of waiters in arrival order, exclusion
 * held across suspension points, and that a waiter cancelled by with_timeout does not take the
 * lock.
 */
#include <memory>
#include <vector>

#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "rt/rt.hpp"

namespace kalmora::rt {
namespace {

using namespace std::chrono_literals;

constexpr auto patience = 20s;

TEST(AsyncMutex, TryLockAndGuards) {
    AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->owns_lock());
    EXPECT_FALSE(mutex.try_lock().has_value());

    // Moving the guard moves ownership: destroying the moved-from one must not unlock.
    AsyncMutex::Guard moved = std::move(*first);
    EXPECT_FALSE(first->owns_lock());
    first.reset();
    EXPECT_FALSE(mutex.try_lock().has_value()) << "the moved-to guard still owns the lock";

    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
    EXPECT_TRUE(mutex.try_lock().has_value());
    EXPECT_TRUE(mutex.try_lock().has_value()) << "a guard that went out of scope unlocked";
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    constexpr int waiters = 50;
    Runtime runtime({.workers = 4});
    auto mutex = std::make_shared<AsyncMutex>();
    auto held = mutex->try_lock();
    ASSERT_TRUE(held.has_value());

    // Started one after another on one strand, each queues before the next starts; once they
    // hold the lock they run on all workers.
    Channel<int> order(waiters);
    auto strand = asio::make_strand(runtime.executor());
    for (int i = 0; i < waiters; ++i) {
        asio::co_spawn(
            strand,
            [](std::shared_ptr<AsyncMutex> m, Channel<int> out, int index) -> Task<void> {
                auto guard = co_await m->lock();
                // The hop to the blocking pool takes the coroutine off the strand while it holds
                // the guard; the index is still sent under the lock, so the channel order is the
                // order in which the lock was granted.
                co_await spawn_blocking([] {});
                out.try_send(index);
            }(mutex, order, i),
            asio::detached);
    }
    // The post completes only after the handlers queued on the strand before it, so all 50 waiters
    // are queued when the held guard is released.
    runtime.block_on(asio::post(strand, asio::use_awaitable));  // all of them have queued
    held.reset();

    std::vector<int> seen;
    for (int i = 0; i < waiters; ++i) {
        auto r = order.receive_blocking_for(patience);
        ASSERT_TRUE(r.item.has_value());
        seen.push_back(*r.item);
    }
    std::vector<int> expected(waiters);
    for (int i = 0; i < waiters; ++i) expected[i] = i;
    EXPECT_EQ(seen, expected);
}

TEST(AsyncMutex, ExcludesAcrossAwaitsUnderContention) {
    constexpr int tasks = 8;
    constexpr int rounds = 200;
    Runtime runtime({.workers = 4});
    auto mutex = std::make_shared<AsyncMutex>();
    auto counter = std::make_shared<int>(0);  // unguarded but for the mutex
    Channel<bool> finished(tasks);
    for (int t = 0; t < tasks; ++t) {
        runtime.spawn([](std::shared_ptr<AsyncMutex> m, std::shared_ptr<int> n,
                         Channel<bool> done) -> Task<void> {
            for (int i = 0; i < rounds; ++i) {
                auto guard = co_await m->lock();
                const int before = *n;
                // The suspension between the read and the write lets other tasks run; only the
                // mutex keeps them from reading the same value and losing an increment, so the
                // total must be 8 * 200 = 1600.
                co_await sleep_for(0ms);
                *n = before + 1;
            }
            done.try_send(true);
        }(mutex, counter, finished));
    }
    for (int t = 0; t < tasks; ++t) ASSERT_TRUE(finished.receive_blocking_for(patience).item);
    EXPECT_EQ(*counter, tasks * rounds);
}

TEST(AsyncMutex, AWaiterThatGivesUpDoesNotKeepTheLock) {
    Runtime runtime({.workers = 2});
    auto mutex = std::make_shared<AsyncMutex>();
    auto held = mutex->try_lock();
    const auto outcome = runtime.block_on([](std::shared_ptr<AsyncMutex> m) -> Task<bool> {
        // The test holds the lock, so this wait times out.
        auto gave_up = co_await with_timeout(10ms, m->lock());
        co_return !gave_up.has_value();
    }(mutex));
    EXPECT_TRUE(outcome);
    held.reset();
    // Had the abandoned waiter stayed queued, the released lock could pass to it and stay taken; a
    // fresh lock succeeding shows the waiter was withdrawn.
    const auto relocked = runtime.block_on([](std::shared_ptr<AsyncMutex> m) -> Task<bool> {
        co_return (co_await with_timeout(patience, m->lock())).has_value();
    }(mutex));
    EXPECT_TRUE(relocked);
}

}  // namespace
}  // namespace kalmora::rt
