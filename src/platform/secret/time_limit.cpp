/*
 * Runs a keychain's calls one at a time on a detached worker thread and makes each caller wait no
 * longer than a limit. The caller queues a job and waits on the worker's condition variable until
 * the job's result arrives or the deadline passes. State shared between caller and job sits in
 * Worker and in a per-call Pending, both held by shared_ptr and both guarded by the worker's
 * single mutex. A caller that gives up marks its Pending abandoned, so a job not yet begun is
 * skipped, while one already inside the inner call finishes and its result is simply dropped.
 */
#include "platform/secret/time_limit.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace kalmora::secret {
namespace {

// Shared by the keychain handle, its worker thread and the calls waiting, so that whoever ends
// last frees it: a worker stuck in a call may outlive the handle.
struct Worker {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool closing = false;
    std::shared_ptr<api::Keychain> inner;

    // The mutex is held only while waiting and while taking the next job, never while a job runs,
    // so callers can queue work and time out during a long call.
    void run() {
        std::unique_lock guard(lock);
        while (true) {
            changed.wait(guard, [&] { return closing || !jobs.empty(); });
            // The loop returns only once the queue is empty. Closing does not discard queued jobs;
            // each one still runs, or is skipped if abandoned.
            if (jobs.empty()) return;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            guard.unlock();
            job();
            guard.lock();
        }
    }
};

class TimeLimitedKeychain final : public api::Keychain {
  public:
    TimeLimitedKeychain(std::shared_ptr<api::Keychain> inner, std::chrono::milliseconds limit)
        : worker_(std::make_shared<Worker>()), limit_(limit) {
        worker_->inner = std::move(inner);
        std::thread thread([worker = worker_] {
            pthread_setname_np(pthread_self(), "kalmora-secret");
            worker->run();
        });
        // Detached because a job may block for as long as the provider waits on a prompt; joining
        // would hold the destructor just as long.
        thread.detach();
    }

    ~TimeLimitedKeychain() override {
        // Only marks closing and wakes the thread; the worker finishes what is queued and then
        // exits on its own.
        std::lock_guard guard(worker_->lock);
        worker_->closing = true;
        worker_->changed.notify_all();
    }

    api::KeychainResult<void> open() override {
        return call([](api::Keychain& inner) { return inner.open(); });
    }
    api::KeychainResult<std::optional<std::string>> get() override {
        return call([](api::Keychain& inner) { return inner.get(); });
    }
    api::KeychainResult<void> store(const std::string& text) override {
        // The text is captured by copy, since the caller's string may be gone when the job runs
        // after a timeout.
        return call([text](api::Keychain& inner) { return inner.store(text); });
    }
    api::KeychainResult<bool> remove() override {
        return call([](api::Keychain& inner) { return inner.remove(); });
    }

  private:
    template <typename R>
    struct Pending {
        std::optional<R> result;
        bool abandoned = false;
    };

    template <typename F>
    auto call(F operation) -> std::invoke_result_t<F, api::Keychain&> {
        using R = std::invoke_result_t<F, api::Keychain&>;
        // Pending is shared with the job, so a job that finishes after its caller left still
        // writes into live memory.
        auto pending = std::make_shared<Pending<R>>();
        // The deadline is fixed before queuing, so time spent waiting for the lock counts against
        // the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit_;
        std::unique_lock guard(worker_->lock);
        // The raw Worker pointer is enough here: the job runs only on the worker thread, which
        // holds a shared_ptr to that Worker.
        worker_->jobs.emplace_back(
            [worker = worker_.get(), pending, operation = std::move(operation)] {
                {
                    std::lock_guard job_guard(worker->lock);
                    // abandoned is read under the same mutex the caller sets it under, so a job
                    // either sees the timeout and never starts, or started before it.
                    if (pending->abandoned) return;
                }
                auto result = operation(*worker->inner);
                std::lock_guard job_guard(worker->lock);
                pending->result = std::move(result);
                worker->changed.notify_all();
            });
        // Wakes the worker thread, which sleeps on the same condition variable that callers use to
        // wait for results.
        worker_->changed.notify_all();
        // The predicate is checked again at the deadline, so a result stored just in time is still
        // used instead of the timeout error.
        if (!worker_->changed.wait_until(guard, deadline,
                                         [&] { return pending->result.has_value(); })) {
            // Set while the guard is still held, before unlocking, which is what the check at the
            // start of each job relies on.
            pending->abandoned = true;
            // With the 20,000 ms default, {:g} prints the limit as "20", so the message reads
            // "within 20 s".
            const std::chrono::duration<double> seconds = limit_;
            return std::unexpected(
                fmt::format("no answer from the keychain within {:g} s", seconds.count()));
        }
        return std::move(*pending->result);
    }

    std::shared_ptr<Worker> worker_;
    std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<api::Keychain> with_time_limit(std::shared_ptr<api::Keychain> inner,
                                               std::chrono::milliseconds limit) {
    return std::make_shared<TimeLimitedKeychain>(std::move(inner), limit);
}

}  // namespace kalmora::secret
