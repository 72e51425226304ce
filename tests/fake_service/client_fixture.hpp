#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/client.hpp"
#include "fake_service/fake_service.hpp"
#include "fake_service/memory_session.hpp"
#include "rt/rt.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::test {

// A running fake core service and a client that trusts its certificate.
class ApiClientFixture : public ::testing::Test {
  protected:
    static FakeCoreService::Options service_options(const std::filesystem::path& dir) {
        FakeCoreService::Options options;
        options.dir = dir;
        return options;
    }

    api::ApiClient make_client(const std::string& base_url) {
        api::HttpOptions options;
        options.extra_ca_file = service.certificate_file();
        auto built = api::build_api_client(base_url, access, refresh, session, options);
        if (!built) throw std::runtime_error(built.error().display());
        return *built;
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

    TempDir dir;
    FakeCoreService service{service_options(dir.path())};
    rt::Runtime runtime{rt::RuntimeOptions{4, 64}};
    std::shared_ptr<MemorySession> session = std::make_shared<MemorySession>();
    api::TokenSlot access;
    api::TokenSlot refresh;
    api::ApiClient client = make_client(service.base_url());
};

}  // namespace kalmora::test
