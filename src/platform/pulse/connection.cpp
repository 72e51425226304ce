/*
 * Wraps a libpulse context on its own threaded main loop and turns its asynchronous callbacks into
 * bounded blocking waits. open connects and waits for READY, and run issues an introspection
 * request and waits for its callbacks. Both sleep in wait, which the main-loop thread wakes
 * through signal from the context, operation and timer callbacks. Callers hold Lock around every
 * use, and the destructor stops the loop before freeing the context.
 */
#include "platform/pulse/connection.hpp"

#include <fmt/format.h>

#if defined(__SANITIZE_THREAD__)
// libpulse is not instrumented: the mutexes it creates lazily on first use, and the packet
// memory it recycles through its lock-free free lists, are handed between threads through atomics
// the race detector cannot see. Only reports inside those libpulse functions are silenced; our
// callbacks never run below them.
extern "C" const char* __tsan_default_suppressions() {
    // Newline-separated suppression rules, one function name each.
    return "race:pa_mutex_lock\nrace:pa_mutex_unlock\n"
           "race:pa_packet_new_data\nrace:pa_iochannel_read_with_ancil_data\n";
}
#endif

namespace kalmora::pulse {

namespace {

// Lives on wait's stack; the timer callback marks it passed and wakes the waiter.
struct Deadline {
    Connection* connection;
    bool passed = false;
};

void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->passed = true;
    deadline->connection->signal();
}

void on_context_state(pa_context*, void* userdata) {
    static_cast<Connection*>(userdata)->state_changed();
}

void on_operation_state(pa_operation*, void* userdata) {
    static_cast<Connection*>(userdata)->signal();
}

}  // namespace

Connection::Connection(pa_threaded_mainloop* loop, std::chrono::milliseconds limit)
    : loop_(loop), limit_(limit) {}

Result<std::shared_ptr<Connection>> Connection::open(std::chrono::milliseconds limit) {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (loop == nullptr)
        return std::unexpected(AppError::audio_device_unavailable("pulse: main loop"));
    // Owned from here, so every early return below frees the loop and any context through the
    // destructor.
    std::shared_ptr<Connection> connection(new Connection(loop, limit));
    connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(loop), "kalmora");
    if (connection->context_ == nullptr) {
        return std::unexpected(AppError::audio_device_unavailable("pulse: context"));
    }
    if (pa_threaded_mainloop_start(loop) < 0) {
        return std::unexpected(AppError::audio_device_unavailable("pulse: main loop thread"));
    }
    Lock lock(*connection);
    pa_context* context = connection->context_;
    pa_context_set_state_callback(context, on_context_state, connection.get());
    // A null server string lets libpulse pick the default server; NOAUTOSPAWN keeps it from
    // starting one.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return std::unexpected(AppError::audio_device_unavailable(
            fmt::format("audio server: {}", connection->last_error())));
    }
    const bool ready =
        connection->wait([context] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
    if (!ready) {
        // A context that is still good means the limit passed; otherwise the server refused or
        // dropped us. With 10000 ms the message reads "no answer within 10000 ms".
        const bool failed = !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
        return std::unexpected(AppError::audio_device_unavailable(
            failed ? fmt::format("audio server: {}", connection->last_error())
                   : fmt::format("audio server: no answer within {} ms", limit.count())));
    }
    return connection;
}

Connection::~Connection() {
    // Stopping the loop first joins its thread, so no callback runs while the context goes.
    pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
}

void Connection::state_changed() {
    // Runs on every callback that finds the context failed or terminated, not only the first.
    if (failed_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) failed_();
    signal();
}

bool Connection::wait(const std::function<bool()>& done) {
    Deadline deadline{this};
    // Milliseconds become microseconds: the default 10000 ms is a 10,000,000 µs timer on the
    // context's clock.
    const auto usec = static_cast<pa_usec_t>(limit_.count()) * PA_USEC_PER_MSEC;
    pa_time_event* timer =
        pa_context_rttime_new(context_, pa_rtclock_now() + usec, on_deadline, &deadline);
    // Checked before sleeping, so an already satisfied condition returns without waiting; if the
    // timer could not be made, only done or a failing context ends the loop.
    bool met = done();
    while (!met && !deadline.passed && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        pa_threaded_mainloop_wait(loop_);
        met = done();
    }
    // Freed before Deadline leaves scope, while still under the lock, so the timer can no longer
    // write to it.
    if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return met;
}

std::string Connection::last_error() const {
    return pa_strerror(pa_context_errno(context_));
}

Result<void> Connection::run(pa_operation* op, const std::function<bool()>& done,
                             std::string_view what) {
    if (op == nullptr) {
        return std::unexpected(
            AppError::audio_device_unavailable(fmt::format("{}: {}", what, last_error())));
    }
    pa_operation_set_state_callback(op, on_operation_state, this);
    const bool met = wait(done);
    // Cleared before the unref so a later state change does not signal this connection for a wait
    // that has finished.
    pa_operation_set_state_callback(op, nullptr, nullptr);
    // A request still pending must not call back into the waiter's state once it has returned.
    if (!met) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (met) return {};
    // A failed context or a time-out decides which message text is returned.
    const bool failed = !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    return std::unexpected(AppError::audio_device_unavailable(
        failed ? fmt::format("{}: {}", what, last_error())
               : fmt::format("{}: no answer within {} ms", what, limit_.count())));
}

}  // namespace kalmora::pulse
