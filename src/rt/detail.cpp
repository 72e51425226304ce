#include "rt/detail.hpp"

#include <system_error>

#include <asio/async_result.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>

namespace kalmora::rt::detail {

Doorbell::Doorbell(asio::any_io_executor executor) : timer_(std::move(executor)) {}

void Doorbell::ring() {
    std::lock_guard lock(mutex_);
    rung_ = true;
    // An expiry in the past ends a pending wait and makes the next one return at once.
    timer_.expires_at(std::chrono::steady_clock::time_point{});
}

Task<bool> Doorbell::wait_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (std::exchange(rung_, false)) co_return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) co_return false;

        std::error_code ignored;
        auto token = asio::redirect_error(asio::use_awaitable, ignored);
        // Started under the lock, so a ring is either seen here or ends this wait.
        auto start = [this, deadline](auto handler) {
            std::lock_guard lock(mutex_);
            timer_.expires_at(rung_ ? std::chrono::steady_clock::time_point{} : deadline);
            timer_.async_wait(std::move(handler));
        };
        co_await asio::async_initiate<decltype(token), void(std::error_code)>(start, token);

        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            std::lock_guard lock(mutex_);
            if (std::exchange(rung_, false)) co_return true;
            throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted));
        }
    }
}

Task<void> Doorbell::wait() {
    co_await wait_until(std::chrono::steady_clock::time_point::max());
}

}  // namespace kalmora::rt::detail
