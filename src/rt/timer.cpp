/*
 * Pauses a task: sleep_for turns a duration into a deadline and sleep_until awaits a steady timer
 * on the task's own executor.
 */
#include "rt/timer.hpp"

#include <asio/steady_timer.hpp>

namespace kalmora::rt {

Task<void> sleep_for(Clock::duration duration) {
    co_await sleep_until(Clock::now() + duration);
}

Task<void> sleep_until(Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // A deadline already passed ends the wait without delay.
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kalmora::rt
