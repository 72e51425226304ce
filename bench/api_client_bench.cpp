// Core-API client against the fake core service on loopback (run by hand):
//   - latency of listing 100 recordings (request, TLS on a pooled connection, strict decoding);
//   - a refresh storm: 20 concurrent requests refused with 401, counting refresh requests and
//     measuring time and resident memory.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "api/endpoints.hpp"
#include "bench_support.hpp"
#include "rt/rt.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kalmora;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main() {
    test::TempDir dir;
    bench::SignedInService fake(dir.path(), 100);
    auto& service = fake.service;
    auto& client = fake.client;
    if (!client) return 1;
    rt::Runtime runtime;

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
    const long before = bench::status_kib("VmRSS:");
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
        failures.load(), ms(Clock::now() - start), bench::status_kib("VmRSS:") - before);
    return 0;
}
