#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/detail.hpp"
#include "rt/task.hpp"

namespace kalmora::rt {

// A mutex for tasks that hold it across awaits. Waiters get it strictly in arrival order: an
// unlock hands it straight to the first waiter, so nobody can barge in between. No thread blocks.
// It must outlive its guards and waiting tasks (users hold it in a std::shared_ptr).
class AsyncMutex {
  public:
    // Owns the lock while alive; movable, unlocks on destruction.
    class Guard {
      public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }

        // Gives the lock up early; the guard is empty afterwards.
        void unlock() {
            if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
        }
        bool owns_lock() const { return mutex_ != nullptr; }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}

        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock();
    // The lock if it is free and nobody waits for it.
    std::optional<Guard> try_lock();

  private:
    void unlock();
    // A waiter leaves without using its turn (cancelled, or destroyed with its runtime).
    void leave(const std::shared_ptr<detail::Doorbell>& waiter);

    std::mutex mutex_;
    bool locked_ = false;  // always true while anyone waits
    std::deque<std::shared_ptr<detail::Doorbell>> waiters_;
};

}  // namespace kalmora::rt
