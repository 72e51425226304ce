#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>

#include "rt/detail.hpp"
#include "rt/task.hpp"

namespace kalmora::rt {

struct RuntimeOptions {
    // Threads running tasks; 0 means one per hardware thread, at least 2.
    std::size_t workers = 0;
    // Upper bound of threads for blocking work; they are started as work arrives.
    std::size_t blocking_threads = 64;
};

namespace detail {
class BlockingPool;
void log_task_failure(const std::exception_ptr& error);
}  // namespace detail

// A pool of worker threads ("kalmora-rt-N") running tasks, and beside it a bounded pool
// ("kalmora-blk") for blocking calls. Destroying it stops both: tasks that are suspended are
// destroyed where they stand, blocking calls already running are waited for.
class Runtime {
  public:
    using Executor = asio::any_io_executor;

    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return io_.get_executor(); }
    std::size_t worker_count() const { return workers_.size(); }

    // Starts `task` detached. An exception escaping it is logged as "rt.task.failed".
    template <typename T>
    void spawn(Task<T> task);

    // Runs `task` here and waits for its result, rethrowing its exception. For threads that are
    // not workers of this runtime (start-up on the main thread): a worker would wait on itself,
    // so that throws std::logic_error.
    template <typename T>
    T block_on(Task<T> task);

    // Queues `job` on the blocking pool. Tasks use `spawn_blocking`, which awaits the result.
    void post_blocking(std::move_only_function<void()> job);

    // For a blocking call that runs until it is told to end: waits `duration` and answers true,
    // or answers false as soon as the runtime is being destroyed, which waits for that call. A
    // zero `duration` only asks.
    bool pause_unless_ending(std::chrono::nanoseconds duration);

    // The runtime whose worker the calling thread is; nullptr on any other thread.
    static Runtime* current();

  private:
    void run_worker(std::size_t index);

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::unique_ptr<detail::BlockingPool> blocking_;
    std::vector<std::thread> workers_;
};

namespace detail {

// The current runtime, or std::logic_error naming what needed it.
Runtime& require_current(const char* caller);

template <typename T>
Task<void> discard_result(Task<T> task) {
    co_await std::move(task);
}

// Hands a task's outcome to a thread blocked in block_on.
template <typename T>
class Handover {
  public:
    void publish() {
        std::lock_guard lock(mutex_);
        done_ = true;
        done_cv_.notify_all();
    }
    T wait() {
        std::unique_lock lock(mutex_);
        done_cv_.wait(lock, [&] { return done_; });
        if (outcome.empty()) throw std::runtime_error("the runtime stopped before the task ended");
        return outcome.take();
    }

    Outcome<T> outcome;  // written by the task before publish(), read after

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
};

// Publishes also when the frame is destroyed unfinished with its runtime, so the waiting thread
// is never left waiting forever.
template <typename T>
Task<void> fulfil(Task<T> task, std::shared_ptr<Handover<T>> handover) {
    ScopeExit publish([&] { handover->publish(); });
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            handover->outcome.set_value({});
        } else {
            handover->outcome.set_value(co_await std::move(task));
        }
    } catch (...) {
        handover->outcome.set_error(std::current_exception());
    }
}

}  // namespace detail

template <typename T>
void Runtime::spawn(Task<T> task) {
    asio::co_spawn(io_, detail::discard_result(std::move(task)), [](std::exception_ptr error) {
        if (error) detail::log_task_failure(error);
    });
}

template <typename T>
T Runtime::block_on(Task<T> task) {
    if (current() == this) throw std::logic_error("block_on called on a worker of its own runtime");
    auto handover = std::make_shared<detail::Handover<T>>();
    asio::co_spawn(io_, detail::fulfil(std::move(task), handover), asio::detached);
    return handover->wait();
}

// Starts `task` detached on the runtime whose worker calls it (from inside a running task).
template <typename T>
void spawn(Task<T> task) {
    detail::require_current("rt::spawn").spawn(std::move(task));
}

namespace detail {

// A job the pool drops unrun (the runtime is going) still resumes its task, with
// operation_aborted, into the stopped context, which then destroys the task. Otherwise the task
// and the call would keep each other alive forever.
template <typename F, typename R>
struct BlockingJob {
    std::shared_ptr<BlockingCall<R>> call;
    F work;

    BlockingJob(std::shared_ptr<BlockingCall<R>> c, F w) : call(std::move(c)), work(std::move(w)) {}
    BlockingJob(BlockingJob&&) noexcept = default;
    BlockingJob& operator=(BlockingJob&&) = delete;
    ~BlockingJob() {
        if (call) call->finish(asio::error::make_error_code(asio::error::operation_aborted));
    }

    void operator()() {
        const auto finished = std::exchange(call, nullptr);
        finished->outcome.capture(std::move(work));
        finished->finish({});
    }
};

template <typename F>
auto blocking_call(F work) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    Runtime& runtime = require_current("rt::spawn_blocking");
    auto call = std::make_shared<BlockingCall<R>>();
    std::error_code result;
    auto token = asio::redirect_error(asio::use_awaitable, result);
    // Named, not a temporary inside the co_await: see the note on spawn_blocking.
    auto start = [&runtime, &work, call](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([call](asio::cancellation_type) {
                call->finish(asio::error::make_error_code(asio::error::operation_aborted));
            });
        }
        call->resume_task = [handler = std::move(handler)](std::error_code ec) mutable {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor,
                       [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
        };
        runtime.post_blocking(BlockingJob<F, R>{call, std::move(work)});
    };
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(start, token);
    if (result) throw std::system_error(result);
    co_return call->outcome.take();
}

// What GCC 12 destroys twice when it is a temporary inside a co_await expression: a value with a
// destructor that does something, created as an aggregate (a lambda counts).
template <typename T>
constexpr bool destroyed_twice_as_temporary =
    !std::is_lvalue_reference_v<T> && !std::is_trivially_destructible_v<std::remove_cvref_t<T>>;
template <typename T>
constexpr bool aggregate_destroyed_twice =
    std::is_aggregate_v<std::remove_cvref_t<T>>&& destroyed_twice_as_temporary<T>;

}  // namespace detail

// Runs `work(args...)` on the blocking pool and resumes the awaiting task on its own executor
// with the result; an exception thrown by `work` is rethrown to the awaiter. Cancelling the
// awaiting task (a time limit) resumes it at once with asio's operation_aborted and leaves `work`
// to finish unobserved: a blocking call cannot be interrupted.
//
// GCC 12 destroys the captures of a lambda written inside a co_await expression twice (a double
// free for a captured shared_ptr or string). So a lambda handed over as a temporary may capture
// only references and plain values; pass anything else as `args`, or name the lambda first:
//     co_await spawn_blocking([](Pool pool, Id id) { return load(pool, id); }, pool_, id);
template <typename F, typename... Args>
auto spawn_blocking(F&& work, Args&&... args) {
    static_assert(std::is_invocable_v<std::decay_t<F>, std::decay_t<Args>...>);
    static_assert(!detail::destroyed_twice_as_temporary<F>,
                  "a temporary lambda with captures that need destroying: pass those values as "
                  "arguments, or pass a named lambda (GCC 12 destroys them twice in co_await)");
    static_assert(!(detail::aggregate_destroyed_twice<Args> || ...),
                  "a temporary aggregate argument: name it first (GCC 12 destroys it twice in "
                  "co_await)");
    return detail::blocking_call(
        [work = std::forward<F>(work), ... args = std::forward<Args>(args)]() mutable {
            return std::invoke(std::move(work), std::move(args)...);
        });
}

}  // namespace kalmora::rt
