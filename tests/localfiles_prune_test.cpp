/*
 * Checks prune_logs, which removes files named kalmora.log or kalmora.log.* from one folder once
 * their modification time is more than the retention days behind "now", returns how many it
 * removed and logs one summary event. Tests pass the fixed kNow so ages are exact to the
 * nanosecond, and set_own_mtime dates each entry without touching link targets. The cases cover
 * the age boundary, which entries match, links, the default clock, a folder that cannot be listed
 * and a removal that fails.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "localfiles/localfiles.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"
#include "support/no_permission_override.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::localfiles {
namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using test::names_in;
using Clock = std::chrono::system_clock;

// Every event of this module, so "logs nothing" can be checked.
struct ModuleEvents : test::LogRecorder {
    ModuleEvents() : LogRecorder("kalmora_desktop_lib::localfiles") {}
};

// A fixed "now" with a fraction, so that ages of whole seconds plus or minus a nanosecond exist.
const Clock::time_point kNow = Clock::time_point(seconds(1'780'000'000)) + nanoseconds(500'000'000);

void touch(const fs::path& path) {
    std::ofstream(path) << "line\n";
}

// Sets the entry's own modification time, never the target's when it is a link.
void set_own_mtime(const fs::path& path, Clock::time_point at) {
    // The time is split into whole seconds and the nanosecond rest for timespec; for kNow that is
    // 1,780,000,000 s and 500,000,000 ns.
    const auto since_epoch = std::chrono::duration_cast<nanoseconds>(at.time_since_epoch());
    // floor keeps the rest non-negative, as tv_nsec requires.
    const auto whole = std::chrono::floor<seconds>(since_epoch);
    timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(whole.count());
    times[1].tv_nsec = static_cast<long>((since_epoch - whole).count());
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct AgeCase {
    const char* label;
    std::uint32_t retention_days;
    nanoseconds age;
    bool removed;
};

TEST(PruneLogs, RemovesOnlyFilesOlderThanTheRetentionPeriod) {
    // Exactly N days is kept and anything older, even by 1 ns, goes; N=0 never removes. For 49,711
    // days the seconds are 4,295,030,400, above 2^32; held in 32 bits they would be 63,104 s,
    // under a day, and the two-day-old file would count as old.
    const AgeCase cases[] = {
        {"N=0 keeps ancient files", 0, days(3650), false},
        {"N=1, a second over a day", 1, days(1) + seconds(1), true},
        {"N=1, a nanosecond over a day", 1, days(1) + nanoseconds(1), true},
        {"N=1, exactly a day is not old", 1, days(1), false},
        {"N=1, just under a day", 1, days(1) - nanoseconds(1), false},
        {"N=1, an hour old", 1, hours(1), false},
        {"N=7, eight days old", 7, days(8), true},
        {"N=7, six days old", 7, days(6), false},
        {"future time is skipped", 1, -hours(1), false},
        {"largest N does not wrap", 4'294'967'295u, days(365 * 50), false},
        {"N whose seconds overflow 32 bits", 49'711, days(2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir tmp;
        const auto file = tmp / "kalmora.log.2026-01-01";
        touch(file);
        set_own_mtime(file, kNow - std::chrono::duration_cast<Clock::duration>(c.age));
        ModuleEvents events;

        // Each case has one file, so the count is 1 or 0.
        EXPECT_EQ(prune_logs(tmp.path(), c.retention_days, kNow), c.removed ? 1u : 0u);

        EXPECT_EQ(fs::exists(file), !c.removed);
        const auto all = events.all();
        // A removal logs one INFO summary carrying the count and the retention days; keeping the
        // file logs nothing.
        if (c.removed) {
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0]["level"], "INFO");
            EXPECT_EQ(all[0]["fields"]["message"], "localfiles.logs_pruned");
            EXPECT_EQ(all[0]["fields"]["removed"], 1);
            EXPECT_EQ(all[0]["fields"]["retention_days"], c.retention_days);
        } else {
            EXPECT_EQ(all.size(), 0u);
        }
    }
}

TEST(PruneLogs, ConsidersOnlyRegularFilesNamedLikeLogs) {
    test::TempDir tmp;
    const auto old = kNow - days(30);
    for (const char* name :
         {"kalmora.log", "kalmora.log.2025-01-01", "kalmora.log.old", "other.log", "kalmora.lo",
          "xkalmora.log", "KALMORA.LOG.2025-01-01", "kalmora.log\xff"}) {
        touch(tmp / name);
        set_own_mtime(tmp / name, old);
    }
    fs::create_directory(tmp / "kalmora.log.d");
    set_own_mtime(tmp / "kalmora.log.d", old);
    fs::create_symlink(tmp / "gone", tmp / "kalmora.log.dangling");
    set_own_mtime(tmp / "kalmora.log.dangling", old);
    ModuleEvents events;

    // Only kalmora.log, kalmora.log.2025-01-01 and kalmora.log.old go: matching is case-sensitive
    // and anchored at the name's start, and the folder and the dangling link are skipped even
    // though their names match.
    EXPECT_EQ(prune_logs(tmp.path(), 1, kNow), 3u);

    EXPECT_EQ(names_in(tmp.path()),
              (std::vector<std::string>{"KALMORA.LOG.2025-01-01", "kalmora.lo", "kalmora.log.d",
                                        "kalmora.log.dangling", "kalmora.log\xff", "other.log",
                                        "xkalmora.log"}));
    const auto all = events.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["fields"]["removed"], 3);
    EXPECT_EQ(all[0]["fields"]["retention_days"], 1);
}

TEST(PruneLogs, LinksAgeByTheirOwnTime) {
    test::TempDir tmp;
    const auto logs = tmp / "logs";
    fs::create_directory(logs);
    touch(tmp / "fresh-target");
    set_own_mtime(tmp / "fresh-target", kNow - hours(1));
    touch(tmp / "old-target");
    set_own_mtime(tmp / "old-target", kNow - days(30));
    fs::create_symlink(tmp / "fresh-target", logs / "kalmora.log.old-link");
    set_own_mtime(logs / "kalmora.log.old-link", kNow - days(30));
    fs::create_symlink(tmp / "old-target", logs / "kalmora.log.new-link");
    set_own_mtime(logs / "kalmora.log.new-link", kNow - hours(1));

    // Each link is aged by its own time, not its target's, and removing a link leaves its target
    // in place.
    EXPECT_EQ(prune_logs(logs, 1, kNow), 1u);

    EXPECT_EQ(names_in(logs), std::vector<std::string>{"kalmora.log.new-link"});
    EXPECT_TRUE(fs::exists(tmp / "fresh-target"));
    EXPECT_TRUE(fs::exists(tmp / "old-target"));
}

TEST(PruneLogs, UsesTheWallClockByDefault) {
    test::TempDir tmp;
    touch(tmp / "kalmora.log.a");
    touch(tmp / "kalmora.log.b");
    // Dated through the filesystem clock, 49 hours back, since without a "now" argument prune_logs
    // uses the current time; the fresh b stays.
    fs::last_write_time(tmp / "kalmora.log.a", fs::file_time_type::clock::now() - hours(49));

    EXPECT_EQ(prune_logs(tmp.path(), 1), 1u);

    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"kalmora.log.b"});
}

TEST(PruneLogs, UnlistableFolderRemovesNothingAndLogsNothing) {
    test::TempDir tmp;
    ModuleEvents events;
    // A folder that cannot be listed logs nothing at all.
    EXPECT_EQ(prune_logs(tmp / "missing", 1, kNow), 0u);
    EXPECT_EQ(events.all().size(), 0u);
}

TEST(PruneLogs, FailedRemovalIsLoggedAndNotCounted) {
    // Root too: it is refused like everyone once it cannot override the folder's mode.
    test::TempDir tmp;
    const auto logs = tmp / "logs";
    fs::create_directory(logs);
    touch(logs / "kalmora.log.2025-01-01");
    set_own_mtime(logs / "kalmora.log.2025-01-01", kNow - days(30));
    // Read and search but no write, so removing an entry is refused with "Permission denied".
    fs::permissions(logs, fs::perms::owner_read | fs::perms::owner_exec);
    ModuleEvents events;

    ASSERT_TRUE(
        test::run_without_permission_override([&] { EXPECT_EQ(prune_logs(logs, 1, kNow), 0u); }));

    const auto all = events.all();
    // Only the WARN for the failed path is logged; the failed file is not counted, and no summary
    // event follows.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["level"], "WARN");
    EXPECT_EQ(all[0]["fields"]["message"], "localfiles.log_prune_failed");
    EXPECT_EQ(all[0]["fields"]["path"], (logs / "kalmora.log.2025-01-01").string());
    EXPECT_EQ(all[0]["fields"]["error"], "Permission denied");
}

}  // namespace
}  // namespace kalmora::localfiles
