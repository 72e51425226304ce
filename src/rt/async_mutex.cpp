/*
 * Hands the lock to waiting tasks in arrival order without blocking a thread. `lock` tries the
 * fast path, otherwise queues a doorbell and awaits its ring. `unlock` either frees the lock or
 * passes it, still held, to the first waiter. `leave` takes back a queued wait and passes on a
 * lock that was already handed over.
 */
#include "rt/async_mutex.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

namespace kalmora::rt {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);

    auto waiter = std::make_shared<detail::Doorbell>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mutex_);
        // Checked again under the lock, since the lock may have been released after `try_lock`
        // failed.
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        waiters_.push_back(waiter);
    }
    // If the task never resumes past the wait, this removes the waiter or passes on a lock already
    // given to it.
    detail::ScopeExit left([&] { leave(waiter); });
    co_await waiter->wait();
    left.dismiss();
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::unlock() {
    std::shared_ptr<detail::Doorbell> next;
    {
        std::lock_guard lock(mutex_);
        // When there is a waiter, `locked_` stays true, so the waiter owns the lock without taking
        // it again.
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next->ring();
}

void AsyncMutex::leave(const std::shared_ptr<detail::Doorbell>& waiter) {
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
        if (it != waiters_.end()) {
            waiters_.erase(it);
            return;
        }
    }
    // No longer queued means the lock was already handed over: pass it on.
    unlock();
}

}  // namespace kalmora::rt
