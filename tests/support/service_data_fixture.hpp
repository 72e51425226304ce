#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "events.hpp"
#include "fake_service/fake_service.hpp"
#include "fake_service/memory_session.hpp"
#include "rt/runtime.hpp"
#include "state.hpp"
#include "support/recordings_fixture.hpp"
#include "support/temp_dir.hpp"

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
class ServiceDataTest : public DataFolderTest {
  protected:
    static FakeCoreService::Options service_options(const std::filesystem::path& folder) {
        FakeCoreService::Options options;
        options.dir = folder;
        return options;
    }

    std::shared_ptr<GuardedApiClient> make_api(const std::string& base_url) {
        api::HttpOptions options;
        options.extra_ca_file = service.certificate_file();
        auto built = api::build_api_client(base_url, access, refresh, session, options);
        if (!built) throw std::runtime_error(built.error().display());
        return std::make_shared<GuardedApiClient>(std::move(*built));
    }

    // Signed in as start-up would find it: tokens in the item and the slots, no known expiry.
    IssuedTokens sign_in() {
        auto tokens = service.sign_in();
        api::set_token(access, tokens.access_token);
        api::set_token(refresh, tokens.refresh_token);
        session->set_item({{"jwt", tokens.access_token}, {"refresh_token", tokens.refresh_token}});
        return tokens;
    }

    template <typename T>
    T run(rt::Task<T> task) {
        return runtime.block_on(std::move(task));
    }

    TempDir service_dir;
    FakeCoreService service{service_options(service_dir.path())};
    rt::Runtime runtime{rt::RuntimeOptions{4, 64}};
    std::shared_ptr<MemorySession> session = std::make_shared<MemorySession>();
    api::TokenSlot access;
    api::TokenSlot refresh;
    std::shared_ptr<GuardedApiClient> api = make_api(service.base_url());
    std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
};

}  // namespace kalmora::test
