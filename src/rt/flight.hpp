#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "rt/detail.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"

namespace kalmora::rt {

// One piece of work shared by every task that asks for it while it runs. A task waits only up
// to its own limit; the work goes on without it, and a result that no waiter received in time is
// handed to the next task that asks instead of starting the work again.
template <typename T>
class Flight {
  public:
    using Late = std::function<void(const T&)>;

    // The running work's result, or that of `start()` begun now; nullopt when `limit` passed
    // first. `late` is called with a result that came after every task waiting for it gave up
    // (the first such task's `late`). Must be called from a task on a runtime.
    template <typename Start>
    Task<std::optional<T>> join(Clock::duration limit, Start start, Late late = nullptr) {
        const auto deadline = Clock::now() + limit;
        auto bell = std::make_shared<detail::Doorbell>(co_await asio::this_coro::executor);
        std::shared_ptr<Run> run;
        {
            std::lock_guard lock(mutex_);
            if (!run_ || !run_->joinable()) {
                run_ = std::make_shared<Run>();
                spawn(finish(run_, start()));
            }
            run = run_;
            std::lock_guard run_lock(run->mutex);
            if (!run->value) {
                run->waiters.push_back(bell);
                ++run->waiting;
            }
        }
        co_await bell_or_deadline(*run, bell, deadline);
        std::lock_guard run_lock(run->mutex);
        if (!run->value) {
            --run->waiting;
            if (!run->late) run->late = std::move(late);
            co_return std::nullopt;
        }
        run->received = true;
        co_return *run->value;
    }

  private:
    struct Run {
        // Still running, or ended with a result nobody took yet.
        bool joinable() {
            std::lock_guard lock(mutex);
            return !value || !received;
        }
        std::mutex mutex;
        std::optional<T> value;
        bool received = false;
        std::vector<std::shared_ptr<detail::Doorbell>> waiters;
        int waiting = 0;  // tasks waiting for the value that have not given up
        Late late;
    };

    static Task<void> bell_or_deadline(Run& run, const std::shared_ptr<detail::Doorbell>& bell,
                                       Clock::time_point deadline) {
        {
            std::lock_guard lock(run.mutex);
            if (run.value) co_return;
        }
        co_await bell->wait_until(deadline);
    }

    static Task<void> finish(std::shared_ptr<Run> run, Task<T> work) {
        auto value = co_await std::move(work);
        std::vector<std::shared_ptr<detail::Doorbell>> waiters;
        Late late;
        {
            std::lock_guard lock(run->mutex);
            run->value = std::move(value);
            waiters.swap(run->waiters);
            if (run->waiting == 0) late = std::move(run->late);
        }
        for (const auto& waiter : waiters) waiter->ring();
        // The value is never changed once set, so it is read without the lock.
        if (late) late(*run->value);
    }

    std::mutex mutex_;
    std::shared_ptr<Run> run_;
};

}  // namespace kalmora::rt
