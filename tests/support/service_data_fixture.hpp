#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/events.hpp"
#include "core/state.hpp"
#include "fake_service/client_fixture.hpp"
#include "support/recordings_fixture.hpp"

namespace kalmora::test {

// The events the commands emit, in order.
class RecordedEvents : public Events {
  public:
    void emit(std::string_view name, nlohmann::ordered_json payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(name), std::move(payload));
    }
    std::vector<std::pair<std::string, nlohmann::ordered_json>> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

// A data folder with a migrated database, the fake core service, and the commands' API client
// trusting it (signed out until `sign_in`).
class ServiceDataTest : public FakeServiceFixture<DataFolderTest> {
  protected:
    std::shared_ptr<GuardedApiClient> make_api(const std::string& base_url) {
        return std::make_shared<GuardedApiClient>(make_client(base_url));
    }

    std::shared_ptr<GuardedApiClient> api = make_api(service.base_url());
    std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
};

}  // namespace kalmora::test
