#include "rt/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "log/log.hpp"

namespace kalmora::rt {

namespace {

constexpr std::string_view log_target = "kalmora_desktop_lib::rt";

thread_local Runtime* current_runtime = nullptr;

// Linux cuts thread names at 15 characters.
void name_this_thread(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

namespace detail {

void log_task_failure(const std::exception_ptr& error) {
    log::warn(log_target, "rt.task.failed", {{"error", describe(error)}});
}

Runtime& require_current(const char* caller) {
    if (auto* runtime = Runtime::current()) return *runtime;
    throw std::logic_error(std::string(caller) + " needs a runtime worker thread");
}

// Threads are started only when every running one is busy, up to the bound; idle ones wait for
// the next job until shutdown.
class BlockingPool {
  public:
    explicit BlockingPool(std::size_t max_threads)
        : max_threads_(std::max<std::size_t>(max_threads, 1)) {}
    ~BlockingPool() { shutdown(); }

    void submit(std::move_only_function<void()> job) {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            lock.unlock();
            return;  // `job` is destroyed here, outside the lock
        }
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
            threads_.emplace_back([this] { run(); });
        } else {
            wake_.notify_one();
        }
    }

    bool pause_unless_stopping(std::chrono::nanoseconds duration) {
        std::unique_lock lock(mutex_);
        if (duration <= std::chrono::nanoseconds::zero()) return !stopping_;  // no system call
        return !stopping_wake_.wait_for(lock, duration, [&] { return stopping_; });
    }

    // Waits for running jobs; queued ones are dropped, which destroys the tasks awaiting them.
    void shutdown() {
        std::deque<std::move_only_function<void()>> dropped;
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(jobs_);
            threads.swap(threads_);
        }
        wake_.notify_all();
        stopping_wake_.notify_all();
        for (auto& thread : threads) thread.join();
    }

  private:
    void run() {
        name_this_thread("kalmora-blk");
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (stopping_) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                log_task_failure(std::current_exception());
            }
            job = nullptr;
            lock.lock();
        }
    }

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable stopping_wake_;  // for running jobs that pause
    std::deque<std::move_only_function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace detail

Runtime::Runtime(RuntimeOptions options)
    : work_(io_.get_executor()),
      blocking_(std::make_unique<detail::BlockingPool>(options.blocking_threads)) {
    std::size_t count = options.workers;
    if (count == 0) count = std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this, i] { run_worker(i); });
}

Runtime::~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) worker.join();
    // Jobs still queued hold suspended tasks; they go back into the stopped context, which
    // destroys every remaining task frame when it is destroyed itself (last member).
    blocking_->shutdown();
}

void Runtime::post_blocking(std::move_only_function<void()> job) {
    blocking_->submit(std::move(job));
}

bool Runtime::pause_unless_ending(std::chrono::nanoseconds duration) {
    return blocking_->pause_unless_stopping(duration);
}

Runtime* Runtime::current() {
    return current_runtime;
}

void Runtime::run_worker(std::size_t index) {
    name_this_thread("kalmora-rt-" + std::to_string(index));
    current_runtime = this;
    for (;;) {
        try {
            io_.run();
            return;
        } catch (...) {
            // A completion handler threw; the worker keeps serving the others.
            detail::log_task_failure(std::current_exception());
        }
    }
}

}  // namespace kalmora::rt
