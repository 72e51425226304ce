/*
 * Implements api::Keychain in memory so that tests can script failures and stalls. Each operation
 * first passes through enter, which counts the call and, while hung, blocks it with the mutex
 * released. The operation then runs under that mutex: it takes its next queued failure if there is
 * one, and otherwise reads or changes the stored text. text and calls skip enter, so they still
 * answer while other calls hang.
 */
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "api/keychain.hpp"

namespace kalmora::test {

// An in-memory keychain item for the failures a real keychain cannot produce on demand. Each
// queue of failures answers that many calls of its operation with the given descriptions; a
// hang holds every call until released, like a provider waiting for an unlock prompt.
class FakeKeychain final : public api::Keychain {
  public:
    // Each entry answers one call of its operation with that description, front first. Once a
    // queue runs dry, that operation succeeds again.
    struct Failures {
        std::deque<std::string> open{}, get{}, store{}, remove{};
    };

    explicit FakeKeychain(std::optional<std::string> text = std::nullopt)
        : text_(std::move(text)) {}

    // Replaces every queue at once, dropping any failures not yet used.
    void fail(Failures failures) {
        std::lock_guard guard(lock_);
        failures_ = std::move(failures);
    }
    void hang() {
        std::lock_guard guard(lock_);
        hanging_ = true;
    }
    void release() {
        std::lock_guard guard(lock_);
        hanging_ = false;
        // Wakes the calls already waiting in enter as well as letting later ones through.
        changed_.notify_all();
    }
    std::optional<std::string> text() const {
        std::lock_guard guard(lock_);
        return text_;
    }
    int calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

    api::KeychainResult<void> open() override {
        auto guard = enter();
        if (auto failure = next(failures_.open)) return std::unexpected(*failure);
        return {};
    }
    api::KeychainResult<std::optional<std::string>> get() override {
        auto guard = enter();
        if (auto failure = next(failures_.get)) return std::unexpected(*failure);
        return text_;
    }
    api::KeychainResult<void> store(const std::string& text) override {
        auto guard = enter();
        // A failing store returns before the assignment, so the old text stays.
        if (auto failure = next(failures_.store)) return std::unexpected(*failure);
        text_ = text;
        return {};
    }
    api::KeychainResult<bool> remove() override {
        auto guard = enter();
        if (auto failure = next(failures_.remove)) return std::unexpected(*failure);
        // True only if text was stored, so a second remove in a row reports false.
        const bool existed = text_.has_value();
        text_.reset();
        return existed;
    }

  private:
    std::unique_lock<std::mutex> enter() {
        std::unique_lock guard(lock_);
        // Counted before waiting, so a test can see that a call arrived while it is held.
        ++calls_;
        changed_.wait(guard, [&] { return !hanging_; });
        return guard;
    }
    static std::optional<std::string> next(std::deque<std::string>& queue) {
        if (queue.empty()) return std::nullopt;
        auto failure = std::move(queue.front());
        queue.pop_front();
        return failure;
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool hanging_ = false;
    int calls_ = 0;
    Failures failures_;
    std::optional<std::string> text_;
};

}  // namespace kalmora::test
