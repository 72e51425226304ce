// Core-API client against the fake core service on loopback (run by hand):
//   - latency of listing 100 recordings (request, TLS on a pooled connection, strict decoding);
//   - a refresh storm: 20 concurrent requests refused with 401, counting refresh requests and
//     measuring time and resident memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/endpoints.hpp"
#include "fake_service/fake_service.hpp"
#include "fake_service/memory_session.hpp"
#include "rt/rt.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kalmora;
using Clock = std::chrono::steady_clock;

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main() {
    test::TempDir dir;
    test::FakeCoreService::Options options;
    options.dir = dir.path();
    test::FakeCoreService service(options);
    for (int i = 0; i < 100; ++i) {
        char created[32];
        std::snprintf(created, sizeof created, "2026-11-%02dT10:%02d:00Z", 1 + i % 28, i % 60);
        service.add_recording(
            test::FakeCoreService::make_recording("rec-" + std::to_string(i), created));
    }
    rt::Runtime runtime;
    auto session = std::make_shared<test::MemorySession>();
    api::TokenSlot access;
    api::TokenSlot refresh;
    api::HttpOptions http;
    http.extra_ca_file = service.certificate_file();
    auto client = api::build_api_client(service.base_url(), access, refresh, session, http);
    if (!client) return 1;
    const auto tokens = service.sign_in();
    api::set_token(access, tokens.access_token);
    api::set_token(refresh, tokens.refresh_token);

    constexpr int kRounds = 200;
    std::vector<double> latencies;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        auto list = runtime.block_on(api::list_recordings(*client, 100));
        latencies.push_back(ms(Clock::now() - start));
        if (!list || list->items.size() != 100) return 2;
    }
    std::ranges::sort(latencies);
    std::printf("list 100 recordings: median %.2f ms, p95 %.2f ms, first %.2f ms (%d rounds)\n",
                latencies[kRounds / 2], latencies[kRounds * 95 / 100], latencies.front(), kRounds);

    constexpr int kTasks = 20;
    service.expire_access_tokens();
    const long before = resident_kib();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int i = 0; i < kTasks; ++i) {
        threads.emplace_back([&] {
            if (!runtime.block_on(api::get_me(*client))) ++failures;
        });
    }
    for (auto& thread : threads) thread.join();
    std::printf(
        "refresh storm: %d concurrent 401s -> %zu refresh request(s), %zu requests in all, "
        "%d failures, %.1f ms, resident memory %+ld KiB\n",
        kTasks, service.count("POST /v1/auth/refresh"), service.count("GET /v1/me"),
        failures.load(), ms(Clock::now() - start), resident_kib() - before);
    return 0;
}
