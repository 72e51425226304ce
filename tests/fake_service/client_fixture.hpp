#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "fake_service/fake_service.hpp"
#include "fake_service/memory_session.hpp"
#include "rt/rt.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::test {

// A client of `base_url` trusting every one of `services`, whose certificates it bundles in
// `bundle`.
inline api::ApiClient make_client_trusting(const std::string& base_url,
                                           const std::vector<const FakeCoreService*>& services,
                                           const std::filesystem::path& bundle,
                                           api::TokenSlot access, api::TokenSlot refresh,
                                           std::shared_ptr<api::SessionPersistence> session) {
    write_certificate_bundle(bundle, services);
    api::HttpOptions options;
    options.extra_ca_file = bundle;
    auto built = api::build_api_client(base_url, std::move(access), std::move(refresh),
                                       std::move(session), options);
    if (!built) throw std::runtime_error(built.error().display());
    return std::move(*built);
}

// What a change of the service address does (the tokens forgotten, the sign-in moved to `to`),
// then the user signing in there.
inline IssuedTokens move_and_sign_in(rt::Runtime& runtime, api::ApiClient& client,
                                     FakeCoreService& to) {
    {
        const auto guard = runtime.block_on(client.refresh_lock().lock());
        api::clear_token(client.access_token());
        api::clear_token(client.refresh_token());
        client.move_session(to.base_url());
    }
    auto tokens = to.sign_in();
    api::set_token(client.access_token(), tokens.access_token);
    api::set_token(client.refresh_token(), tokens.refresh_token);
    return tokens;
}

// A running fake core service (its files in `service_dir`) and what a client of it needs: token
// slots, a session and a runtime; signed out until `sign_in`.
template <typename Base>
class FakeServiceFixture : public Base {
  protected:
    static FakeCoreService::Options service_options(const std::filesystem::path& folder) {
        FakeCoreService::Options options;
        options.dir = folder;
        return options;
    }

    // A client of `base_url` that trusts the service's certificate.
    api::ApiClient make_client(const std::string& base_url) {
        api::HttpOptions options;
        options.extra_ca_file = service.certificate_file();
        auto built = api::build_api_client(base_url, access, refresh, session, options);
        if (!built) throw std::runtime_error(built.error().display());
        return std::move(*built);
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
};

// The fake core service and a client that trusts its certificate.
class ApiClientFixture : public FakeServiceFixture<::testing::Test> {
  protected:
    // The tests keep their own files beside the service's.
    TempDir& dir = service_dir;
    api::ApiClient client = make_client(service.base_url());
};

}  // namespace kalmora::test
