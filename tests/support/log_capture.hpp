#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log.hpp"

namespace kalmora::test {

// Records the log events emitted while it lives; only those of `target` when one is given.
class LogRecorder {
  public:
    explicit LogRecorder(std::string target = {})
        : target_(std::move(target)), capture_([this](const nlohmann::ordered_json& event) {
              if (!target_.empty() && event["target"] != target_) return;
              std::lock_guard lock(mutex_);
              events_.push_back(event);
          }) {}

    std::vector<nlohmann::ordered_json> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The events whose message is `message`, in emission order.
    std::vector<nlohmann::ordered_json> named(const std::string& message) const {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::ordered_json> found;
        for (const auto& event : events_) {
            if (event["fields"]["message"] == message) found.push_back(event);
        }
        return found;
    }

    std::size_t count(const std::string& message) const { return named(message).size(); }

  private:
    const std::string target_;
    mutable std::mutex mutex_;
    std::vector<nlohmann::ordered_json> events_;
    log::Capture capture_;
};

}  // namespace kalmora::test
