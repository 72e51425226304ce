/*
 * Checks the modes the permission helpers leave behind and the events they log. Each test builds a
 * tree under a temporary folder with chosen modes, starts a ModuleEvents recorder, runs one helper
 * and reads the resulting modes back with lstat. An empty event list stands for "logs nothing";
 * where paths fail, the events' order and fields are checked one by one.
 */
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "fsperms/fsperms.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::fsperms {
namespace {

namespace fs = std::filesystem;

// Every event of this module, so "logs nothing" can be checked.
struct ModuleEvents : test::LogRecorder {
    ModuleEvents() : LogRecorder("kalmora_desktop_lib::fsperms") {}
};

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // lstat reads a link's own mode; the mask drops the file-type bits, so a regular file's
    // 0100644 becomes 0644.
    return info.st_mode & 07777;
}

void make_file(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "x";
    // chmod after creating, since the mode given at creation is reduced by the umask.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void make_dir(const fs::path& path, mode_t mode) {
    fs::create_directory(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(SecureDataDir, RestrictsFoldersAndTheirFilesButNotSubfolders) {
    test::TempDir tmp;
    const auto data = tmp / "data";
    make_dir(data, 0755);
    make_dir(data / "recordings", 0755);
    make_dir(data / "logs", 0775);
    make_file(data / "logs" / "kalmora.log.2026-01-01", 0644);
    make_file(data / "recordings" / "a.wav", 0666);
    make_dir(data / "recordings" / "sub", 0755);
    make_file(data / "recordings" / "sub" / "inner.wav", 0644);
    make_file(data / "kalmora.db", 0644);
    make_file(data / "other.txt", 0644);

    // Created just before the call, so only the call's own events are recorded.
    ModuleEvents events;
    secure_data_dir(data);

    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "recordings"), 0700u);
    EXPECT_EQ(mode_of(data / "logs"), 0700u);
    EXPECT_EQ(mode_of(data / "logs" / "kalmora.log.2026-01-01"), 0600u);
    EXPECT_EQ(mode_of(data / "recordings" / "a.wav"), 0600u);
    EXPECT_EQ(mode_of(data / "kalmora.db"), 0600u);
    // A nested folder and its file keep their modes, as does a file that is neither the database
    // nor inside a listed folder.
    EXPECT_EQ(mode_of(data / "recordings" / "sub"), 0755u);
    EXPECT_EQ(mode_of(data / "recordings" / "sub" / "inner.wav"), 0644u);
    EXPECT_EQ(mode_of(data / "other.txt"), 0644u);
    // Restricting the database's companion files does not create a missing one.
    EXPECT_FALSE(fs::exists(data / "kalmora.db-wal"));
    EXPECT_EQ(events.all().size(), 0u);
}

TEST(SecureDataDir, MissingFoldersAndDatabaseFilesAreSilent) {
    test::TempDir tmp;
    make_dir(tmp / "data", 0755);
    ModuleEvents events;

    secure_data_dir(tmp / "data");
    secure_data_dir(tmp / "never-created");

    EXPECT_EQ(mode_of(tmp / "data"), 0700u);
    EXPECT_FALSE(fs::exists(tmp / "data" / "recordings"));
    EXPECT_FALSE(fs::exists(tmp / "never-created"));
    EXPECT_EQ(events.all().size(), 0u);
}

TEST(SecureDataDir, FollowsLinksToFilesAndSkipsDanglingOnes) {
    test::TempDir tmp;
    const auto data = tmp / "data";
    make_dir(data, 0755);
    make_dir(data / "logs", 0755);
    make_file(tmp / "elsewhere.log", 0644);
    fs::create_symlink(tmp / "elsewhere.log", data / "logs" / "kalmora.log.link");
    fs::create_symlink(tmp / "gone", data / "logs" / "kalmora.log.dangling");
    ModuleEvents events;

    secure_data_dir(data);

    // The link's target is restricted, and the dangling link causes no warning.
    EXPECT_EQ(mode_of(tmp / "elsewhere.log"), 0600u);
    EXPECT_EQ(events.all().size(), 0u);
}

TEST(SecureDataDir, UnreadablePathsAreLoggedAndThePassGoesOn) {
    test::TempDir tmp;
    // A data "folder" that is a file: everything below it fails with "Not a directory".
    const auto data = tmp / "data";
    make_file(data, 0644);
    ModuleEvents events;

    secure_data_dir(data);

    // The data path itself is still restricted even though it is a file.
    EXPECT_EQ(mode_of(data), 0700u);
    const auto all = events.all();
    // Five warnings in this order: the two folders, then the database and its -wal and -shm files,
    // each naming its path and the system error text.
    ASSERT_EQ(all.size(), 5u);
    const char* expected[][2] = {
        {"fsperms.dir_failed", "recordings"},      {"fsperms.dir_failed", "logs"},
        {"fsperms.file_failed", "kalmora.db"},     {"fsperms.file_failed", "kalmora.db-wal"},
        {"fsperms.file_failed", "kalmora.db-shm"},
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i]["level"], "WARN");
        EXPECT_EQ(all[i]["fields"]["message"], expected[i][0]);
        EXPECT_EQ(all[i]["fields"]["path"], (data / expected[i][1]).string());
        EXPECT_EQ(all[i]["fields"]["error"], "Not a directory");
    }
}

TEST(CreatePrivateDirs, NewFoldersArePrivateAndExistingOnesKeepTheirMode) {
    test::TempDir tmp;
    make_dir(tmp / "home", 0755);

    // A false error_code means success; the already existing home keeps 0755 while each folder
    // made here gets 0700.
    EXPECT_FALSE(create_private_dirs(tmp / "home/.local/share/app"));
    EXPECT_EQ(mode_of(tmp / "home"), 0755u);
    for (const auto* made : {"home/.local", "home/.local/share", "home/.local/share/app"}) {
        EXPECT_EQ(mode_of(tmp / made), 0700u) << made;
    }
    // A second call on existing folders also succeeds.
    EXPECT_FALSE(create_private_dirs(tmp / "home/.local/share/app"));

    make_file(tmp / "home" / "file", 0644);
    // A file in the path yields an error that compares equal to std::errc::not_a_directory.
    EXPECT_EQ(create_private_dirs(tmp / "home/file/sub"), std::errc::not_a_directory);
}

TEST(RestrictPermissions, SetsOwnerOnlyModeThroughLinks) {
    test::TempDir tmp;
    make_file(tmp / "target.wav", 0644);
    fs::create_symlink(tmp / "target.wav", tmp / "link.wav");
    ModuleEvents events;

    restrict_permissions(tmp / "link.wav");
    // A missing file is passed over without a warning.
    restrict_permissions(tmp / "missing.wav");

    EXPECT_EQ(mode_of(tmp / "target.wav"), 0600u);
    EXPECT_EQ(events.all().size(), 0u);
}

}  // namespace
}  // namespace kalmora::fsperms
