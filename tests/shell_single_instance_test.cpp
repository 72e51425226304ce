/*
 * Checks that claim_data_dir turns whatever sits at a data folder's lock path into a regular 0600
 * file owned by the effective user. It also checks that the claim tightens the folder to
 * owner-only, reports the first claim as First and a second claim as AlreadyRunning. Each case
 * plants something in a fresh world-open folder: a pipe, a symlink, nothing, this user's own lock
 * or, when running as root only, another user's lock held open. A second test shows that a lock
 * path which cannot be removed ends the claim with an error starting "replace <path>: ".
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::shell {
namespace {

namespace fs = std::filesystem;

// An open lock file, held exclusively as a running instance holds it.
struct HeldLock {
    // The file is opened without O_CREAT, so a missing file leaves fd at -1 and held false.
    // LOCK_NB makes a lock taken elsewhere report false instead of blocking.
    explicit HeldLock(const fs::path& path) : fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldLock() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
    bool held = false;
};

// A data folder once open to all, with what was left as its lock.
TEST(InstanceLock, OnlyAPlainFileOfThisUserIsTheLock) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock)> plant;
        bool hold;            // the planted file is held as a running instance holds it
        std::string content;  // of the lock once claimed: a lock of ours is kept as it is
    };
    const test::TempDir elsewhere;
    const fs::path outside = elsewhere / "outside";
    // Only root can fchown a file to another user, so the foreign-owner case is added only then.
    const bool root = ::geteuid() == 0;
    std::vector<Case> cases = {
        {"a pipe", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0); }, false,
         ""},
        {"a link to a file elsewhere",
         [&](const fs::path& lock) { fs::create_symlink(outside, lock); }, false, ""},
        {"a folder of ours without a lock", [](const fs::path&) {}, false, ""},
        {"our own lock, not held",
         [](const fs::path& lock) {
             std::ofstream(lock) << "ours";
             fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
         },
         false, "ours"},
    };
    // Only a superuser can make a file that another user owns.
    if (root) {
        cases.push_back({"another user's file open to all, held by them",
                         [](const fs::path& lock) {
                             const int fd =
                                 ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
                             ASSERT_GE(fd, 0);
                             // 65534 only needs to differ from root's id, so that the planted file
                             // belongs to someone else.
                             ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
                             ASSERT_EQ(::fchmod(fd, 0666), 0);
                             ASSERT_EQ(::write(fd, "theirs", 6), 6);
                             ::close(fd);
                         },
                         true, ""});
    } else {
        std::cerr << "not root: another user's lock cannot be planted, that case is left out\n";
    }
    for (const auto& c : cases) {
        test::TempDir root_dir;
        const auto data_dir = root_dir / "com.kalmora.desktop";
        fs::create_directories(data_dir);
        // Opens the folder to everyone, which is the state the claim must tighten back to
        // owner_all.
        fs::permissions(data_dir, fs::perms::all);
        const auto lock = data_dir / "kalmora.lock";
        c.plant(lock);
        // Kept alive across the claim so the planted lock stays held. The claim still gets First,
        // because the lock is then found as a new file with empty content.
        std::optional<HeldLock> theirs;
        if (c.hold) {
            theirs.emplace(lock);
            ASSERT_TRUE(theirs->held) << c.name;
        }

        const auto claim = claim_data_dir(data_dir);
        ASSERT_TRUE(claim) << c.name << ": " << claim.error();
        EXPECT_EQ(*claim, InstanceClaim::First) << c.name;
        struct stat after {};
        // Uses lstat rather than stat, so a symlink left in place would show as a link and fail
        // S_ISREG.
        ASSERT_EQ(::lstat(lock.c_str(), &after), 0) << c.name;
        EXPECT_TRUE(S_ISREG(after.st_mode)) << c.name;
        EXPECT_EQ(after.st_uid, ::geteuid()) << c.name;
        EXPECT_EQ(after.st_mode & 07777, 0600u) << c.name;
        std::ifstream in(lock);
        // Replaced files start empty; only this user's own lock keeps its "ours".
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content) << c.name;
        // The link's target must never come into being, which shows that nothing was written
        // through the link.
        EXPECT_FALSE(fs::exists(outside)) << c.name;
        EXPECT_EQ(fs::status(data_dir).permissions(), fs::perms::owner_all) << c.name;
        // This process holds it now: a second start finds it taken.
        const auto second = claim_data_dir(data_dir);
        ASSERT_TRUE(second) << c.name << ": " << second.error();
        EXPECT_EQ(*second, InstanceClaim::AlreadyRunning) << c.name;
    }
}

TEST(InstanceLock, AFolderThatCannotLoseItsPlantedLockEndsTheStart) {
    test::TempDir root_dir;
    const auto data_dir = root_dir / "com.kalmora.desktop";
    // A folder with a child at the lock path cannot simply be removed, so replacing it fails.
    fs::create_directories(data_dir / "kalmora.lock" / "inside");
    const auto claim = claim_data_dir(data_dir);
    ASSERT_FALSE(claim);
    EXPECT_TRUE(claim.error().starts_with("replace " + (data_dir / "kalmora.lock").string() + ": "))
        << claim.error();
}

}  // namespace
}  // namespace kalmora::shell
