// Start-up cost on a data folder with 10 000 recordings: the whole core start, and the share of
// the maintenance steps, list_local_paths and the settings load. Run by hand:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKALMORA_BUILD_BENCH=ON
//   -DKALMORA_BUILD_TESTS=OFF cmake --build build/bench --target startup_bench &&
//   build/bench/bench/startup_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/lib.hpp"
#include "core/maintenance.hpp"
#include "db/recordings.hpp"
#include "fsperms/fsperms.hpp"
#include "localfiles/localfiles.hpp"
#include "support/fake_keychain.hpp"

namespace fs = std::filesystem;
using namespace kalmora;

namespace {

// Recordings written, and timed runs per figure.
constexpr int kRecordings = 10'000;
constexpr int kRuns = 7;

// Median wall time of `runs` calls, in milliseconds.
double median_ms(const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    // With kRuns = 7 the sorted index 3 is the middle value.
    return times[times.size() / 2];
}

// Rows in states the maintenance keeps, so every run sees the same data; one WAV file each.
void populate(const fs::path& data_dir) {
    fs::create_directories(data_dir / "recordings");
    auto pool = db::open_database(data_dir / "kalmora.db");
    if (!pool) throw std::runtime_error(pool.error().display());
    auto conn = pool->acquire();
    if (!conn) throw std::runtime_error(conn.error().display());
    (void)(*conn)->execute("BEGIN");
    const char* states[] = {"completed", "recorded", "awaiting_consent", "failed"};
    for (int i = 0; i < kRecordings; ++i) {
        // Ids end in i padded to twelve digits, e.g. i = 42 gives ...-000000000042, and each row's
        // local_path names its own 2048-byte zero-filled WAV.
        const auto id = fmt::format("0190c3a2-0000-7000-8000-{:012}", i);
        const auto wav = data_dir / "recordings" / (id + ".wav");
        std::ofstream(wav, std::ios::binary) << std::string(2048, '\0');
        // States cycle by i % 4: 0 completed, 1 recorded, 2 awaiting_consent, 3 failed; only
        // completed rows get remote id remote-i and only failed rows an error message.
        const std::string state = states[i % 4];
        // started_at goes back i % 2000 hours, so ages repeat every 2000 rows; e.g. i = 2001 and i
        // = 1 both start one hour ago.
        auto inserted = (*conn)->execute(
            "INSERT INTO recordings (id, remote_id, title, started_at, local_path, state, "
            "error_message, metadata_json) "
            "VALUES (?1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', ?4), ?5, ?6, ?7, ?8)",
            {id, state == "completed" ? db::Param(fmt::format("remote-{}", i)) : db::Param(nullptr),
             fmt::format("Besprechung {}", i), fmt::format("-{} hours", i % 2000), wav.string(),
             state, state == "failed" ? db::Param("HTTP 500: boom") : db::Param(nullptr),
             std::string(R"({"attendees":["A","B"],"mandant":"M"})")});
        // A failed insert throws, and nothing here catches it, so the bench ends.
        if (!inserted) throw std::runtime_error(inserted.error().display());
    }
    (void)(*conn)->execute("COMMIT");
}

}  // namespace

int main() {
    // Each process gets its own folder under the system temp directory, named by its pid.
    const auto data_dir = fs::temp_directory_path() / fmt::format("kalmora-bench-{}", ::getpid());
    populate(data_dir);
    rt::Runtime runtime;
    const SetupInputs inputs{.data_dir = data_dir,
                             .runtime = &runtime,
                             .session = api::SessionStore(std::make_shared<test::FakeKeychain>())};
    // The first setup runs untimed and must succeed; the timed setup calls below ignore their
    // result.
    if (auto first = setup(inputs); !first) {
        std::fprintf(stderr, "setup failed: %s\n", first.error().c_str());
        return 1;
    }
    // A second pool for the step timings, dereferenced without a check.
    auto pool = *db::open_database(data_dir / "kalmora.db");

    // The total is the median of whole setup calls on the already started folder.
    const double total = median_ms([&] { (void)setup(inputs); });
    struct Step {
        const char* name;
        std::function<void()> work;
    };
    // Each step is timed alone against the same data, with 7 as the retention for the pruning
    // steps; run_orphan_sweep includes list_local_paths, so the shares overlap and need not add up
    // to 100 %.
    const Step steps[] = {
        {"secure_data_dir", [&] { fsperms::secure_data_dir(data_dir); }},
        {"load_settings", [&] { (void)settings::load_settings(pool); }},
        {"recover_interrupted_recordings",
         [&] { maintenance::recover_interrupted_recordings(pool); }},
        {"prune_local_recordings", [&] { maintenance::prune_local_recordings(pool, 7); }},
        {"purge_tombstones", [&] { maintenance::purge_tombstones(pool, 7); }},
        {"list_local_paths", [&] { (void)db::list_local_paths(pool); }},
        {"run_orphan_sweep (incl. list_local_paths)",
         [&] { maintenance::run_orphan_sweep(pool, data_dir); }},
        {"prune_logs", [&] { (void)localfiles::prune_logs(data_dir / "logs", 7); }},
        {"normalize_consent_failures", [&] { maintenance::normalize_consent_failures(pool); }},
    };
    std::printf("%d recordings, median of %d runs\n", kRecordings, kRuns);
    std::printf("%-45s %9.2f ms\n", "setup (core start, total)", total);
    for (const auto& step : steps) {
        const double ms = median_ms(step.work);
        // Share of the total, e.g. 12.5 ms of a 50 ms setup prints 25.0 %.
        std::printf("%-45s %9.2f ms  %5.1f %%\n", step.name, ms, 100.0 * ms / total);
    }
    // Removes the whole bench folder, WAV files and database included.
    fs::remove_all(data_dir);
    return 0;
}
