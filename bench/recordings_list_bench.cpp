// Latency of the recordings list command (run by hand): 10 000 local rows in a real database, a
// 100-item page from the fake core service on loopback, merged and sorted. Also the page's usual
// call (limit 50) and the signed-in service call alone, to show what the merge adds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "commands/recordings.hpp"
#include "db/database.hpp"
#include "rt/rt.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kalmora;
using Clock = std::chrono::steady_clock;

constexpr int kLocalRows = 10'000;
constexpr int kServerItems = 100;
constexpr int kRounds = 200;

// Writes all rows inside one BEGIN/COMMIT so the 10 000 inserts commit once; any failed statement
// returns false at once.
bool fill_database(const db::Pool& pool) {
    auto connection = pool.acquire();
    if (!connection || !(*connection)->execute("BEGIN")) return false;
    for (int i = 0; i < kLocalRows; ++i) {
        const auto id = "local-" + std::to_string(i);
        // Every tenth row is uploaded; a few of those are on the service's first page.
        const db::Param remote =
            i % 10 == 0 ? db::Param("rec-" + std::to_string(i / 10)) : db::Param(nullptr);
        // started_at is now minus i minutes through the strftime modifier, so row 0 is the newest;
        // rows with i % 7 == 0 (0, 7, 14, ...) are failed, the rest completed, and row 70 is both
        // failed and uploaded as rec-7.
        const auto inserted =
            (*connection)
                ->execute(
                    "INSERT INTO recordings (id, remote_id, started_at, local_path, state, "
                    "metadata_json) "
                    "VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', ?3), ?4, ?5, ?6)",
                    {id, remote, std::to_string(-i) + " minutes", "/tmp/recordings/" + id + ".wav",
                     std::string(i % 7 == 0 ? "failed" : "completed"),
                     std::string(R"({"mandant":" Kanzlei Berg "})")});
        if (!inserted) return false;
    }
    return static_cast<bool>((*connection)->execute("COMMIT"));
}

struct Figures {
    double min, median, p95, max;
};

// Times kRounds calls, each from a fresh future made by call() and driven to the end by block_on;
// a failed call is reported but its time still counts.
template <typename Call>
Figures measure(rt::Runtime& runtime, Call call) {
    std::vector<double> ms;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        if (!runtime.block_on(call())) std::fprintf(stderr, "call failed\n");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::ranges::sort(ms);
    // With 200 sorted samples the median is index 100, p95 index 190 and max index 199.
    return {ms.front(), ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back()};
}

void print(const char* what, const Figures& f) {
    std::printf("%-44s min %7.2f ms  median %7.2f ms  p95 %7.2f ms  max %7.2f ms\n", what, f.min,
                f.median, f.p95, f.max);
}

}  // namespace

int main() {
    test::TempDir dir;
    auto pool = db::open_database(dir.path() / "kalmora.db");
    if (!pool || !fill_database(*pool)) {
        std::fprintf(stderr, "database set-up failed\n");
        return 1;
    }

    bench::SignedInService fake(dir.path(), kServerItems);
    if (!fake.client) return 1;
    rt::Runtime runtime;
    auto api = std::make_shared<GuardedApiClient>(std::move(*fake.client));

    // list(args) returns a factory for fresh calls; args are captured by value so every round
    // sends the same arguments, pool by reference and api through the shared pointer.
    const auto list = [&](nlohmann::json args) {
        return [&pool, api, args] { return commands::recordings_list(*pool, api, nullptr, args); };
    };
    // One untimed call first, which also checks that the merged listing answers and reports how
    // many items limit 100 gives.
    const auto warm =
        runtime.block_on(commands::recordings_list(*pool, api, nullptr, {{"limit", 100}}));
    if (!warm) return 1;
    std::printf("%d local rows, %d server items; limit 100 answers %zu items, %d rounds each\n",
                kLocalRows, kServerItems, warm->size(), kRounds);

    print("recordings_list limit 100", measure(runtime, list({{"limit", 100}})));
    print("recordings_list limit 50 (the page's call)",
          measure(runtime, list(nlohmann::json::object())));
    print("server page of 100 alone",
          measure(runtime, [&] { return commands::list_server_recordings(api->client, 100); }));
    return 0;
}
