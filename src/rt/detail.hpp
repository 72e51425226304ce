#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "rt/task.hpp"

// Building blocks shared by the run time's primitives; not for use outside src/rt.
namespace kalmora::rt::detail {

// A wake-up call for one waiting coroutine that any thread may ring. The waiter's handler sits in
// the timer queue of its own executor, never in a list of ours, so destroying a runtime destroys
// suspended waiters with it and nothing is left holding a handler into a dead context.
class Doorbell {
  public:
    explicit Doorbell(asio::any_io_executor executor);
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // A ring before the wait is kept; rings before one wait count as one.
    void ring();

    // True when rung, false once `deadline` passed first. Throws asio's operation_aborted when
    // the waiting task is cancelled (a ring that already came still wins).
    Task<bool> wait_until(std::chrono::steady_clock::time_point deadline);
    Task<void> wait();

  private:
    std::mutex mutex_;
    bool rung_ = false;
    asio::steady_timer timer_;
};

// Runs `action` when the scope is left, unless dismissed. Coroutines use it for what must happen
// when a wait ends by cancellation or by the frame's destruction with its runtime.
template <std::invocable F>
class ScopeExit {
  public:
    explicit ScopeExit(F action) : action_(std::move(action)) {}
    ~ScopeExit() {
        if (armed_) action_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    void dismiss() { armed_ = false; }

  private:
    F action_;
    bool armed_ = true;
};

// The value or the exception a piece of work ended with, handed from one thread to another.
template <typename T>
class Outcome {
    static_assert(!std::is_reference_v<T>, "tasks return values, not references");
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  public:
    template <typename F>
    void capture(F&& produce) noexcept {
        try {
            if constexpr (std::is_void_v<T>) {
                std::invoke(std::forward<F>(produce));
                state_.template emplace<1>();
            } else {
                state_.template emplace<1>(std::invoke(std::forward<F>(produce)));
            }
        } catch (...) {
            state_.template emplace<2>(std::current_exception());
        }
    }
    void set_value(Stored value) { state_.template emplace<1>(std::move(value)); }
    void set_error(std::exception_ptr error) { state_.template emplace<2>(std::move(error)); }

    bool empty() const { return state_.index() == 0; }
    bool has_value() const { return state_.index() == 1; }

    // Moves the exception out too: the last reference to an exception object must not be
    // dropped on another thread, whose release ThreadSanitizer cannot see in libstdc++.
    T take() {
        if (state_.index() == 2) std::rethrow_exception(std::move(std::get<2>(state_)));
        if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(state_));
    }

  private:
    std::variant<std::monostate, Stored, std::exception_ptr> state_;
};

// A call on the blocking pool and the task awaiting it. Whichever comes first resumes the task:
// the call's end, or the task's cancellation, which leaves the call to finish unobserved.
template <typename R>
struct BlockingCall {
    void finish(std::error_code result) {
        std::move_only_function<void(std::error_code)> resume;
        {
            std::lock_guard lock(mutex);
            resume = std::exchange(resume_task, nullptr);
        }
        if (resume) resume(result);
    }

    std::mutex mutex;
    std::move_only_function<void(std::error_code)> resume_task;
    Outcome<R> outcome;
};

}  // namespace kalmora::rt::detail
