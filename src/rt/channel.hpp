#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "rt/detail.hpp"
#include "rt/task.hpp"

namespace kalmora::rt {

enum class TrySend { Sent, Full, Closed };

// What a receive with a time limit got: an item, or why there is none.
template <typename T>
struct TimedReceive {
    std::optional<T> item;
    bool closed = false;  // no item because the channel is closed and empty; otherwise time-out
};

// A bounded multi-producer multi-consumer queue. Copies are handles to the same channel, so
// every operation is const on the handle.
// Closing refuses new items but keeps the buffered ones: receivers get all of them before they
// see the end. The lock is only ever held for a few queue operations, so real-time threads may
// call `try_send`.
template <typename T>
class Channel {
  public:
    // A capacity of 0 is taken as 1.
    explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

    // Never waits.
    TrySend try_send(T item) const {
        typename State::Woken woken;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return TrySend::Closed;
            if (state_->items.size() >= state_->capacity) return TrySend::Full;
            woken = state_->push(std::move(item));
        }
        woken.wake();
        return TrySend::Sent;
    }

    // Waits while the channel is full; false when it is or becomes closed (the item is dropped).
    Task<bool> send(T item) const { return send_to(state_, std::move(item)); }

    // The next item; nullopt once the channel is closed and empty.
    Task<std::optional<T>> receive() const { return receive_from(state_); }

    std::optional<T> try_receive() const {
        std::shared_ptr<detail::Doorbell> sender;
        std::unique_lock lock(state_->mutex);
        std::optional<T> item = state_->pop(sender);
        lock.unlock();
        if (sender) sender->ring();
        return item;
    }

    // For plain threads: blocks up to `limit` for an item.
    TimedReceive<T> receive_blocking_for(std::chrono::steady_clock::duration limit) const {
        State& s = *state_;
        std::shared_ptr<detail::Doorbell> sender;
        std::unique_lock lock(s.mutex);
        s.wait_blocking(lock, limit);
        TimedReceive<T> result{s.pop(sender), false};
        result.closed = !result.item && s.closed;
        lock.unlock();
        if (sender) sender->ring();
        return result;
    }

    // For plain threads: blocks up to `limit` until an item is queued or the channel closes, and
    // leaves the item queued.
    void wait_blocking_for(std::chrono::steady_clock::duration limit) const {
        std::unique_lock lock(state_->mutex);
        state_->wait_blocking(lock, limit);
    }

    // Wakes every waiting sender and receiver; buffered items stay receivable.
    void close() const {
        std::vector<std::shared_ptr<detail::Doorbell>> waiters;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return;
            state_->closed = true;
            waiters.assign(state_->receivers.begin(), state_->receivers.end());
            waiters.insert(waiters.end(), state_->senders.begin(), state_->senders.end());
            state_->receivers.clear();
            state_->senders.clear();
            state_->blocked.notify_all();
        }
        for (auto& waiter : waiters) waiter->ring();
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

  private:
    using Waiters = std::deque<std::shared_ptr<detail::Doorbell>>;

    // Every member is guarded by `mutex`. A waiting task is rung once it has been taken off its
    // queue; one that is rung but leaves without acting passes the ring on.
    struct State {
        explicit State(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

        // Whom a push wakes, woken once the lock is released: woken under it, a thread would
        // only wait again for the lock.
        struct Woken {
            std::shared_ptr<detail::Doorbell> receiver;
            std::condition_variable* blocked = nullptr;
            void wake() const {
                if (receiver) receiver->ring();
                if (blocked != nullptr) blocked->notify_one();
            }
        };

        Woken push(T item) {
            items.push_back(std::move(item));
            return {take_first(receivers), blocked_receivers > 0 ? &blocked : nullptr};
        }

        void wait_blocking(std::unique_lock<std::mutex>& lock,
                           std::chrono::steady_clock::duration limit) {
            ++blocked_receivers;
            blocked.wait_for(lock, limit, [&] { return !items.empty() || closed; });
            --blocked_receivers;
        }

        // Sets `sender` to the sender to ring when room was made.
        std::optional<T> pop(std::shared_ptr<detail::Doorbell>& sender) {
            if (items.empty()) return std::nullopt;
            std::optional<T> item(std::move(items.front()));
            items.pop_front();
            sender = take_first(senders);
            return item;
        }

        static std::shared_ptr<detail::Doorbell> take_first(Waiters& waiters) {
            if (waiters.empty()) return nullptr;
            auto first = std::move(waiters.front());
            waiters.pop_front();
            return first;
        }

        // `waiter` stops waiting without acting on a ring it may have had; returns whom to
        // ring instead.
        std::shared_ptr<detail::Doorbell> leave(Waiters& waiters,
                                                const std::shared_ptr<detail::Doorbell>& waiter,
                                                bool ring_due) {
            const auto it = std::find(waiters.begin(), waiters.end(), waiter);
            if (it != waiters.end()) {
                waiters.erase(it);
                return nullptr;
            }
            return ring_due ? take_first(waiters) : nullptr;
        }

        const std::size_t capacity;
        mutable std::mutex mutex;
        std::condition_variable blocked;  // plain threads in receive_blocking_for
        std::size_t blocked_receivers = 0;
        std::deque<T> items;
        bool closed = false;
        Waiters receivers;
        Waiters senders;
    };

    static Task<bool> send_to(std::shared_ptr<State> state, T item) {
        const auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<detail::Doorbell> waiter;
        for (;;) {
            {
                std::unique_lock lock(state->mutex);
                if (state->closed) co_return false;
                if (state->items.size() < state->capacity) {
                    const auto woken = state->push(std::move(item));
                    lock.unlock();
                    woken.wake();
                    co_return true;
                }
                if (waiter) state->senders.push_back(waiter);
            }
            if (!waiter) {
                // Made outside the lock; the state is checked again before queueing it.
                waiter = std::make_shared<detail::Doorbell>(executor);
                continue;
            }
            detail::ScopeExit left([&] {
                std::shared_ptr<detail::Doorbell> next;
                {
                    std::lock_guard lock(state->mutex);
                    next =
                        state->leave(state->senders, waiter, state->items.size() < state->capacity);
                }
                if (next) next->ring();
            });
            co_await waiter->wait();
            left.dismiss();
        }
    }

    static Task<std::optional<T>> receive_from(std::shared_ptr<State> state) {
        const auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<detail::Doorbell> waiter;
        for (;;) {
            {
                std::shared_ptr<detail::Doorbell> sender;
                std::unique_lock lock(state->mutex);
                if (std::optional<T> item = state->pop(sender)) {
                    lock.unlock();
                    if (sender) sender->ring();
                    co_return item;
                }
                if (state->closed) co_return std::nullopt;
                if (waiter) state->receivers.push_back(waiter);
            }
            if (!waiter) {
                waiter = std::make_shared<detail::Doorbell>(executor);
                continue;
            }
            detail::ScopeExit left([&] {
                std::shared_ptr<detail::Doorbell> next;
                {
                    std::lock_guard lock(state->mutex);
                    next = state->leave(state->receivers, waiter, !state->items.empty());
                }
                if (next) next->ring();
            });
            co_await waiter->wait();
            left.dismiss();
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace kalmora::rt
