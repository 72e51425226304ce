#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "fake_service/fake_service.hpp"
#include "fake_service/memory_session.hpp"

namespace kalmora::bench {

// A figure of /proc/self/status in KiB ("VmRSS:" resident now, "VmHWM:" the peak), or -1.
inline long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    }
    return -1;
}

// The fake core service (its files in `dir`) with `recordings` recordings to list, and a client of
// it signed in as start-up would find it; no client when it could not be built.
struct SignedInService {
    SignedInService(const std::filesystem::path& dir, int recordings) : service(options(dir)) {
        for (int i = 0; i < recordings; ++i) {
            char created[32];
            std::snprintf(created, sizeof created, "2026-11-%02dT10:%02d:00Z", 1 + i % 28, i % 60);
            service.add_recording(
                test::FakeCoreService::make_recording("rec-" + std::to_string(i), created));
        }
        api::HttpOptions http;
        http.extra_ca_file = service.certificate_file();
        auto built = api::build_api_client(service.base_url(), access, refresh, session, http);
        if (!built) return;
        client.emplace(std::move(*built));
        const auto tokens = service.sign_in();
        api::set_token(access, tokens.access_token);
        api::set_token(refresh, tokens.refresh_token);
    }

    static test::FakeCoreService::Options options(const std::filesystem::path& dir) {
        test::FakeCoreService::Options built;
        built.dir = dir;
        return built;
    }

    test::FakeCoreService service;
    std::shared_ptr<test::MemorySession> session = std::make_shared<test::MemorySession>();
    api::TokenSlot access;
    api::TokenSlot refresh;
    std::optional<api::ApiClient> client;
};

}  // namespace kalmora::bench
