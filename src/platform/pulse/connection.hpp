#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <pulse/pulseaudio.h>

#include "base/error.hpp"

namespace kalmora::pulse {

// Waits for the audio server are bounded: a server that accepts but never answers must not hold
// a recording start forever.
inline constexpr std::chrono::milliseconds kAnswerLimit{10'000};

// One client connection to the audio server on a threaded main loop of its own. Callbacks run on
// that loop's thread; everything else touches the context only under `Lock`.
class Connection {
  public:
    // Connects (never spawning a server) and waits up to `limit` for the server to be ready.
    static Result<std::shared_ptr<Connection>> open(std::chrono::milliseconds limit);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    class Lock {
      public:
        explicit Lock(Connection& connection) : loop_(connection.loop_) {
            pa_threaded_mainloop_lock(loop_);
        }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    pa_context* context() const { return context_; }
    std::chrono::milliseconds limit() const { return limit_; }

    // Under the lock: sleeps until `done()` holds, the context fails or the limit passes; false
    // unless `done()` held. Main-loop callbacks wake it with `signal`.
    bool wait(const std::function<bool()>& done);
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // Under the lock: `failed` runs on the main-loop thread when the connection fails or ends (a
    // server that went away); empty to clear it.
    void on_failure(std::function<void()> failed) { failed_ = std::move(failed); }
    // The main-loop thread's view of a state change.
    void state_changed();

    // The context's last error, for messages.
    std::string last_error() const;

    // Under the lock: runs `op` (an introspection request whose callbacks set what `done` reads)
    // and waits for it; an error text on failure or time-out.
    Result<void> run(pa_operation* op, const std::function<bool()>& done, std::string_view what);

  private:
    Connection(pa_threaded_mainloop* loop, std::chrono::milliseconds limit);

    pa_threaded_mainloop* loop_;
    pa_context* context_ = nullptr;
    std::chrono::milliseconds limit_;
    std::function<void()> failed_;  // under the lock
};

}  // namespace kalmora::pulse
