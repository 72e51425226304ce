/*
 * Tests the coroutine run time. Worker threads whose names start with kalmora-rt- run tasks, and
 * block_on drives a task to completion from outside and rethrows its exception. spawn detaches
 * tasks and logs their failures, while spawn_blocking moves work to a separate pool named
 * kalmora-blk and resumes on a worker. with_timeout stops waiting without waiting for the work it
 * gave up on. Thread names, read back through pthread, show where each step ran. The last tests
 * destroy the runtime with tasks still parked or queued, then check that their frames, locks and
 * channel waits are released and that a pausing blocking call is told to end.
 */
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "rt/rt.hpp"

namespace kalmora::rt {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached by a working run time, short enough to end a broken test.
constexpr auto patience = 20s;

// Linux thread names hold at most 15 characters plus the terminator, hence the 16-byte buffer,
// zeroed so an unset name reads as empty.
std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

bool is_worker_name(const std::string& name) {
    return name.starts_with("kalmora-rt-");
}

TEST(Runtime, BlockOnRunsTasksOnWorkersAndReturnsTheirResults) {
    Runtime runtime({.workers = 3});
    EXPECT_EQ(runtime.worker_count(), 3u);
    // Outside any worker there is no current runtime.
    EXPECT_EQ(Runtime::current(), nullptr);

    // The task reports the thread it ran on and the runtime it found there.
    const auto where = runtime.block_on([]() -> Task<std::pair<std::string, Runtime*>> {
        co_return std::pair{thread_name(), Runtime::current()};
    }());
    EXPECT_TRUE(is_worker_name(where.first)) << where.first;
    EXPECT_EQ(where.second, &runtime);

    int touched = 0;
    // Passing by reference holds because block_on returns only after the task has finished.
    runtime.block_on([](int& out) -> Task<void> {
        out = 7;
        co_return;
    }(touched));
    EXPECT_EQ(touched, 7);

    // A default runtime starts at least two workers.
    EXPECT_GE(Runtime().worker_count(), 2u);
}

TEST(Runtime, BlockOnRethrowsAndRefusesToRunOnItsOwnWorker) {
    Runtime runtime({.workers = 2});
    try {
        runtime.block_on([]() -> Task<int> {
            throw std::runtime_error("start-up step failed");
            co_return 0;
        }());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "start-up step failed");
    }

    // Calling block_on from one of its own workers must throw logic_error rather than block that
    // worker on a task.
    const bool refused = runtime.block_on([](Runtime& rt) -> Task<bool> {
        try {
            rt.block_on([]() -> Task<void> { co_return; }());
        } catch (const std::logic_error&) {
            co_return true;
        }
        co_return false;
    }(runtime));
    EXPECT_TRUE(refused);
}

TEST(Runtime, SpawnBlockingRunsOnTheBlockingPoolAndResumesOnAWorker) {
    Runtime runtime({.workers = 2, .blocking_threads = 2});
    struct Seen {
        std::string before, inside, after;
        int value = 0;
    };
    const auto seen = runtime.block_on([]() -> Task<Seen> {
        Seen s;
        s.before = thread_name();
        // Capturing s by reference holds because the task waits for the blocking call before
        // touching s again.
        s.value = co_await spawn_blocking([&s] {
            s.inside = thread_name();
            return 41 + 1;
        });
        s.after = thread_name();
        co_return s;
    }());
    EXPECT_EQ(seen.value, 42);
    EXPECT_TRUE(is_worker_name(seen.before)) << seen.before;
    // Blocking-pool threads carry their own name, distinct from the workers'.
    EXPECT_EQ(seen.inside, "kalmora-blk");
    EXPECT_TRUE(is_worker_name(seen.after)) << seen.after;

    // Arguments, captures of a named lambda, move-only results and void work pass through.
    auto shared = std::make_shared<std::string>("abc");
    auto owned = runtime.block_on(
        [](std::shared_ptr<std::string> text) -> Task<std::unique_ptr<std::size_t>> {
            co_await spawn_blocking([] {});
            auto read = [text] { return text->size(); };
            const auto length = co_await spawn_blocking(read);
            // Extra arguments are passed to the callable: "de" has 2 characters and length is 3
            // for "abc", so the result is 5.
            co_return co_await spawn_blocking(
                [](std::string more, std::size_t n) {
                    return std::make_unique<std::size_t>(more.size() + n);
                },
                std::string("de"), length);
        }(shared));
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(*owned, 5u);
    // Only the test still owns the string: the task, the lambda's copy and the blocking calls have
    // released theirs.
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(Runtime, ExceptionsFromBlockingWorkReachTheAwaiterAndBlockOn) {
    Runtime runtime({.workers = 2});
    const auto caught = runtime.block_on([]() -> Task<std::string> {
        try {
            // The blocking work's exception is rethrown at the co_await inside the task.
            co_await spawn_blocking([]() -> int { throw std::runtime_error("disk full"); });
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "";
    }());
    EXPECT_EQ(caught, "disk full");

    // When block_on awaits the blocking work directly, the exception surfaces there.
    EXPECT_THROW(runtime.block_on(spawn_blocking([] { throw std::invalid_argument("bad"); })),
                 std::invalid_argument);
}

TEST(Runtime, SpawnFromATaskRunsOnTheSameRuntime) {
    Runtime runtime({.workers = 2});
    Channel<Runtime*> reports(4);
    runtime.spawn([](Channel<Runtime*> out) -> Task<void> {
        // The free spawn uses the runtime of the worker it is called on.
        spawn([](Channel<Runtime*> inner) -> Task<void> {
            inner.try_send(Runtime::current());
            co_return;
        }(out));
        co_return;
    }(reports));
    const auto report = reports.receive_blocking_for(patience);
    ASSERT_TRUE(report.item.has_value());
    EXPECT_EQ(*report.item, &runtime);

    // Outside any runtime the free spawn has none to use and throws logic_error.
    EXPECT_THROW(spawn([]() -> Task<void> { co_return; }()), std::logic_error);
}

TEST(Runtime, AFailingDetachedTaskIsLoggedAndTheRuntimeGoesOn) {
    std::mutex mutex;
    std::condition_variable logged;
    std::vector<nlohmann::ordered_json> events;
    // The capture sees log events from all threads, so it keeps only the task-failure message and
    // guards the list with its own mutex.
    log::Capture capture([&](const nlohmann::ordered_json& event) {
        std::lock_guard lock(mutex);
        if (event["fields"]["message"] == "rt.task.failed") {
            events.push_back(event);
            logged.notify_all();
        }
    });

    Runtime runtime({.workers = 2});
    // Nothing awaits this task, so its exception can only go to the log.
    runtime.spawn([]() -> Task<int> {
        throw std::runtime_error("writer crashed");
        co_return 1;
    }());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(logged.wait_for(lock, patience, [&] { return !events.empty(); }));
        EXPECT_EQ(events[0]["level"], "WARN");
        EXPECT_EQ(events[0]["target"], "kalmora_desktop_lib::rt");
        EXPECT_EQ(events[0]["fields"]["error"], "writer crashed");
    }
    // The failure did not take down a worker: new work still runs.
    EXPECT_EQ(runtime.block_on([]() -> Task<int> { co_return 3; }()), 3);
}

TEST(Runtime, WithTimeoutReturnsTheResultOrNothing) {
    Runtime runtime({.workers = 2});
    const auto results = runtime.block_on([]() -> Task<std::vector<std::optional<int>>> {
        std::vector<std::optional<int>> out;
        // For a Task<T>, with_timeout yields an optional<T>, filled if the task finished in time
        // and empty otherwise.
        out.push_back(co_await with_timeout(patience, []() -> Task<int> { co_return 1; }()));
        out.push_back(co_await with_timeout(10ms, []() -> Task<int> {
            co_await sleep_for(1h);
            co_return 2;
        }()));
        // A receive still waiting at the limit is cancelled.
        Channel<int> never(1);
        const auto received = co_await with_timeout(10ms, never.receive());
        out.push_back(received ? std::optional<int>(3) : std::nullopt);
        co_return out;
    }());
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], std::nullopt);
    EXPECT_EQ(results[2], std::nullopt);

    // For a void task it yields a bool instead.
    const auto void_results = runtime.block_on([]() -> Task<std::pair<bool, bool>> {
        const bool quick = co_await with_timeout(patience, sleep_for(0ms));
        const bool slow = co_await with_timeout(10ms, sleep_for(1h));
        co_return std::pair{quick, slow};
    }());
    EXPECT_TRUE(void_results.first);
    EXPECT_FALSE(void_results.second);

    // An exception thrown in time is rethrown, not turned into an empty result.
    EXPECT_THROW(runtime.block_on(with_timeout(patience,
                                               []() -> Task<int> {
                                                   throw std::out_of_range("late");
                                                   co_return 0;
                                               }())),
                 std::out_of_range);
}

TEST(Runtime, WithTimeoutStopsWaitingForBlockingWork) {
    Runtime runtime({.workers = 2});
    // The promise gates the blocking work, so it cannot finish before the test releases it.
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const auto result = runtime.block_on(with_timeout(
        10ms, spawn_blocking(
                  [](std::shared_future<void> gate, std::shared_ptr<std::atomic<bool>> done) {
                      gate.wait_for(patience);
                      done->store(true);
                      return 1;
                  },
                  release->get_future().share(), finished)));
    EXPECT_EQ(result, std::nullopt);
    EXPECT_FALSE(finished->load()) << "with_timeout waited for the work it gave up on";
    // Releasing lets the blocking thread end quickly, so destroying the runtime does not wait out
    // patience for it.
    release->set_value();
}

TEST(Runtime, SleepUntilDoesNotWakeEarly) {
    Runtime runtime({.workers = 2});
    // A deadline 5 ms ahead; waking before it would mean the timer fired early.
    const auto deadline = Clock::now() + 5ms;
    const auto woke = runtime.block_on([](Clock::time_point at) -> Task<Clock::time_point> {
        co_await sleep_until(at);
        co_return Clock::now();
    }(deadline));
    EXPECT_GE(woke, deadline);
}

TEST(Runtime, DestroyingTheRuntimeDestroysSuspendedTasksAndReleasesWhatTheyHeld) {
    // These channels and the mutex outlive the runtime, so they can be inspected after it is gone.
    Channel<int> items(1);
    Channel<int> full(1);
    // The only slot is taken, so each sender below parks.
    ASSERT_EQ(full.try_send(0), TrySend::Sent);
    auto mutex = std::make_shared<AsyncMutex>();
    {
        Runtime runtime({.workers = 2});
        Channel<bool> ready(16);
        // Holds the lock and parks for an hour; ready says the lock is taken before the contenders
        // start.
        runtime.spawn([](std::shared_ptr<AsyncMutex> m, Channel<bool> r) -> Task<void> {
            auto guard = co_await m->lock();
            r.try_send(true);
            co_await sleep_for(1h);
        }(mutex, ready));
        ASSERT_TRUE(ready.receive_blocking_for(patience).item.has_value());

        // Each round adds a lock waiter, a receiver, a sender of i + 1 and a timed receiver, all
        // parked when the runtime goes.
        for (int i = 0; i < 3; ++i) {
            runtime.spawn([](std::shared_ptr<AsyncMutex> m) -> Task<void> {
                auto guard = co_await m->lock();
            }(mutex));
            runtime.spawn(items.receive());
            runtime.spawn(full.send(i + 1));
            runtime.spawn(with_timeout(1h, items.receive()));
        }
        // Parks after coming back from the blocking pool.
        runtime.spawn([]() -> Task<void> {
            co_await spawn_blocking([] { return 0; });
            co_await sleep_for(1h);
        }());
        // Give the tasks time to park; the outcome must be the same if some have not.
        runtime.block_on(sleep_for(20ms));
    }
    // Nothing of the destroyed tasks is left behind: the lock is free, the waiting receivers are
    // gone, and no blocked sender slipped its item in.
    EXPECT_TRUE(mutex->try_lock().has_value());
    // With capacity 1, a successful send and 9 coming back show that no destroyed receiver is
    // still registered to take it.
    EXPECT_EQ(items.try_send(9), TrySend::Sent);
    EXPECT_EQ(items.try_receive(), 9);
    EXPECT_EQ(full.try_receive(), 0);
    EXPECT_EQ(full.try_receive(), std::nullopt);
}

TEST(Runtime, ABlockingCallStillQueuedWhenTheRuntimeGoesReleasesItsTask) {
    // The weak_ptr shows whether the task's frame, which owns held, has been destroyed.
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    std::atomic<bool> going = false;
    {
        Runtime runtime({.workers = 2, .blocking_threads = 1});
        Channel<bool> busy(1);
        // Occupies the only blocking thread until the runtime is being destroyed, so the next
        // call is still queued then.
        runtime.spawn([](Channel<bool> b, std::atomic<bool>* g) -> Task<void> {
            // Signals that it has the blocking thread, then keeps it until going is set and for
            // 100 ms more, which lasts into the runtime's destruction.
            auto wait = [](Channel<bool> ready, std::atomic<bool>* going_now) {
                ready.try_send(true);
                while (!going_now->load()) std::this_thread::sleep_for(1ms);
                std::this_thread::sleep_for(100ms);
                return 0;
            };
            co_await spawn_blocking(wait, std::move(b), g);
        }(busy, &going));
        ASSERT_TRUE(busy.receive_blocking_for(patience).item.has_value());
        // This task's blocking call queues behind the busy one, and the frame owns held.
        runtime.spawn([](std::shared_ptr<int> keep) -> Task<void> {
            co_await spawn_blocking([] { return 0; });
            ++*keep;
        }(std::move(held)));
        runtime.block_on(sleep_for(20ms));
        // Set just before the scope ends; the busy call then lingers 100 ms while the runtime is
        // being destroyed.
        going = true;
    }
    // The queued call's task frame was destroyed, which released the shared int.
    EXPECT_TRUE(watch.expired());
}

TEST(Runtime, ABlockingCallThatPausesIsToldWhenTheRuntimeGoes) {
    int short_pauses = 0;
    bool told_to_end = false;
    {
        Runtime runtime({.workers = 1, .blocking_threads = 1});
        Channel<bool> paused(1);
        // The captures by reference are read only after the runtime's destruction, which waits for
        // this call to end.
        runtime.post_blocking([&runtime, &short_pauses, &told_to_end, paused] {
            // While the runtime lives, each 1 ms pause runs out and returns true, so the count
            // reaches 3.
            for (int i = 0; i < 3; ++i) short_pauses += runtime.pause_unless_ending(1ms) ? 1 : 0;
            paused.try_send(true);
            // Destroying the runtime waits for this call: the pause must end with it.
            told_to_end = !runtime.pause_unless_ending(1h);
        });
        // Leaving the scope destroys the runtime while the call is in its hour-long pause, which
        // must end early and return false.
        ASSERT_TRUE(paused.receive_blocking_for(patience).item.has_value());
    }
    EXPECT_EQ(short_pauses, 3);
    EXPECT_TRUE(told_to_end);
}

}  // namespace
}  // namespace kalmora::rt
