#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "rt/detail.hpp"
#include "rt/task.hpp"

namespace kalmora::rt {

using Clock = std::chrono::steady_clock;

// Both end early with asio's operation_aborted when the task is cancelled.
Task<void> sleep_for(Clock::duration duration);
Task<void> sleep_until(Clock::time_point deadline);

namespace detail {

template <typename T>
struct Race {
    explicit Race(asio::any_io_executor executor) : finished(std::move(executor)) {}
    Doorbell finished;
    Outcome<T> outcome;
    asio::cancellation_signal cancel;
};

template <typename T>
Task<void> run_racer(std::shared_ptr<Race<T>> race, Task<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            race->outcome.set_value({});
        } else {
            race->outcome.set_value(co_await std::move(task));
        }
    } catch (...) {
        race->outcome.set_error(std::current_exception());
    }
    race->finished.ring();
}

// Runs `task` against `limit` on a strand of its own, so that cancelling it is serialised with
// its steps. At the limit the task is cancelled and its end awaited: a result that came at the
// same moment is kept rather than lost (a received message, a granted lock).
template <typename T>
Task<std::pair<std::shared_ptr<Race<T>>, bool>> race_limit(Clock::duration limit, Task<T> task) {
    const auto deadline = Clock::now() + limit;
    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    auto race = std::make_shared<Race<T>>(executor);
    asio::co_spawn(strand, run_racer(race, std::move(task)),
                   asio::bind_cancellation_slot(race->cancel.slot(), asio::detached));

    const auto cancel_racer = [&] {
        asio::post(strand, [race] { race->cancel.emit(asio::cancellation_type::terminal); });
    };
    bool in_time = false;
    try {
        in_time = co_await race->finished.wait_until(deadline);
        if (!in_time) {
            cancel_racer();
            co_await race->finished.wait();
        }
    } catch (...) {
        cancel_racer();
        throw;
    }
    co_return std::pair{race, in_time};
}

}  // namespace detail

// The task's result, or nullopt when `limit` passed first. The task is then cancelled and its end
// awaited, so it must stop at its next await when cancelled; every primitive here does, and
// `spawn_blocking` stops waiting for its call.
template <typename T>
Task<std::optional<T>> with_timeout(Clock::duration limit, Task<T> task) {
    auto [race, in_time] = co_await detail::race_limit(limit, std::move(task));
    if (!in_time && !race->outcome.has_value()) co_return std::nullopt;
    co_return race->outcome.take();
}

// True when the task ended within `limit`.
inline Task<bool> with_timeout(Clock::duration limit, Task<void> task) {
    auto [race, in_time] = co_await detail::race_limit(limit, std::move(task));
    if (!in_time && !race->outcome.has_value()) co_return false;
    race->outcome.take();
    co_return true;
}

}  // namespace kalmora::rt
