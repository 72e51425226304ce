/*
 * Tests remove_local_file and sweep_orphan_files on real files in temporary folders, checking the
 * count each call returns, which names remain afterwards and which module events are logged.
 * remove_local_file is given one recording path and removes that file and its .ogg sibling.
 * sweep_orphan_files removes the lowercase .wav and .ogg entries of a folder that no known path
 * claims, and logs each removal. ModuleEvents is created after each fixture is built, so it sees
 * only what the call under test logs.
 */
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
using test::names_in;

// Every event of this module, so "logs nothing" can be checked.
struct ModuleEvents : test::LogRecorder {
    // Records under this module's log target, so all() holds the events this module logs and "logs
    // nothing" can be checked as size zero.
    ModuleEvents() : LogRecorder("kalmora_desktop_lib::localfiles") {}

    // The `path` field of each event named `message`.
    std::vector<std::string> paths_of(const std::string& message) const {
        std::vector<std::string> paths;
        // Paths come in the order named() returns them; callers that compare several paths sort
        // them first.
        for (const auto& event : named(message)) paths.push_back(event["fields"]["path"]);
        return paths;
    }
};

void touch(const fs::path& path) {
    // The temporary stream is flushed and closed at the end of the statement, so the file exists
    // with four bytes before the next line runs.
    std::ofstream(path) << "data";
}

// Which of rec.wav and rec.ogg exist before the call, and the count the call must return.
struct RemoveCase {
    bool wav;
    bool ogg;
    std::size_t removed;
};

TEST(RemoveLocalFile, CountsTheFilesRemovedAndIgnoresMissingOnes) {
    // For {false, true, 1}, only rec.ogg exists: removing rec.wav still removes rec.ogg and
    // returns 1, and the missing rec.wav is neither counted nor logged.
    const RemoveCase cases[] = {
        {true, false, 1}, {true, true, 2}, {false, false, 0}, {false, true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "wav=" << c.wav << " ogg=" << c.ogg);
        test::TempDir tmp;
        if (c.wav) touch(tmp / "rec.wav");
        if (c.ogg) touch(tmp / "rec.ogg");
        // other.wav shares the extension but not the stem, so it must survive every case.
        touch(tmp / "other.wav");
        ModuleEvents events;

        EXPECT_EQ(remove_local_file((tmp / "rec.wav").string()), c.removed);

        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"other.wav"});
        EXPECT_EQ(events.all().size(), 0u);
    }
}

// With no extension, the sibling is the path with .ogg appended, rec.ogg, so both files go and the
// count is 2.
TEST(RemoveLocalFile, PathWithoutExtensionGetsOggAppended) {
    test::TempDir tmp;
    touch(tmp / "rec");
    touch(tmp / "rec.ogg");
    EXPECT_EQ(remove_local_file(tmp / "rec"), 2u);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(RemoveLocalFile, EmptyPathRemovesNothingInTheWorkingFolder) {
    test::TempDir tmp;
    touch(tmp / ".ogg");
    touch(tmp / ".wav");
    const auto previous = fs::current_path();
    // An empty path resolved against this folder could reach .ogg or .wav; both must survive.
    fs::current_path(tmp.path());

    const auto removed = remove_local_file("");

    // Restored before the checks and before tmp removes the folder the process is standing in.
    fs::current_path(previous);
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{".ogg", ".wav"}));
}

TEST(RemoveLocalFile, OtherFailuresAreLoggedAndNotCounted) {
    test::TempDir tmp;
    // A folder under the recording's name makes its removal fail with an error other than a
    // missing file; rec.ogg is still removed, so the count is 1.
    fs::create_directory(tmp / "rec.wav");
    touch(tmp / "rec.ogg");
    ModuleEvents events;

    EXPECT_EQ(remove_local_file(tmp / "rec.wav"), 1u);

    const auto all = events.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["level"], "WARN");
    EXPECT_EQ(all[0]["fields"]["message"], "localfiles.remove_failed");
    EXPECT_EQ(all[0]["fields"]["path"], (tmp / "rec.wav").string());
    EXPECT_EQ(all[0]["fields"]["error"], "Is a directory");
    EXPECT_TRUE(fs::is_directory(tmp / "rec.wav"));
}

// A.wav, A.ogg, B.wav, B.ogg, C.WAV, notes.txt and a folder D.wav/.
void make_sweep_fixture(const fs::path& folder) {
    // D.wav is a folder and must survive; C.WAV shows that extensions match by case; notes.txt is
    // not a recording.
    fs::create_directories(folder / "D.wav");
    for (const char* name : {"A.wav", "A.ogg", "B.wav", "B.ogg", "C.WAV", "notes.txt"})
        touch(folder / name);
}

TEST(SweepOrphanFiles, RemovesUnknownRecordingFilesOnly) {
    test::TempDir tmp;
    const auto folder = tmp / "recordings";
    make_sweep_fixture(folder);
    ModuleEvents events;

    const std::vector<fs::path> known{folder / "A.wav"};
    // Knowing A.wav also protects A.ogg; only B.wav and B.ogg go, so 2.
    EXPECT_EQ(sweep_orphan_files(folder, known), 2u);

    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{"A.ogg", "A.wav", "C.WAV", "D.wav", "notes.txt"}));
    auto removed = events.paths_of("localfiles.orphan_removed");
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed,
              (std::vector<std::string>{(folder / "B.ogg").string(), (folder / "B.wav").string()}));
    EXPECT_EQ(events.all().size(), 2u);
}

TEST(SweepOrphanFiles, EmptyKnownListRemovesEveryRecordingFile) {
    test::TempDir tmp;
    const auto folder = tmp / "recordings";
    make_sweep_fixture(folder);
    touch(tmp / "outside.wav");
    // link.wav is removed as a link while its target outside the folder survives; dangling.wav
    // survives; the count of 5 is A and B in both formats plus link.wav.
    fs::create_symlink(tmp / "outside.wav", folder / "link.wav");
    fs::create_symlink(tmp / "gone.wav", folder / "dangling.wav");

    EXPECT_EQ(sweep_orphan_files(folder, {}), 5u);

    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{"C.WAV", "D.wav", "dangling.wav", "notes.txt"}));
    EXPECT_TRUE(fs::exists(tmp / "outside.wav"));
}

TEST(SweepOrphanFiles, KnownFilesSurviveWhateverPathTheRowsUsed) {
    test::TempDir tmp;
    const auto real_data = tmp / "real-data";
    const auto linked_data = tmp / "linked-data";
    fs::create_directories(real_data / "recordings");
    // real_data is also reachable through the linked_data symlink, so the swept folder and the
    // known paths can name one folder in two ways.
    fs::create_directory_symlink(real_data, linked_data);

    struct Case {
        const char* label;
        fs::path swept;
        fs::path known_folder;
    };
    const Case cases[] = {
        {"swept through link, rows real", linked_data / "recordings", real_data / "recordings"},
        {"swept real, rows through link", real_data / "recordings", linked_data / "recordings"},
        {"rows in a folder that no longer exists", real_data / "recordings",
         tmp / "old-home" / "recordings"},
        {"rows with dot segments", real_data / "recordings",
         real_data / "recordings" / ".." / "recordings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Recreates orphan.wav after the previous case removed it, so every case starts from the
        // same four files.
        for (const char* name : {"A.wav", "A.ogg", "B.wav", "orphan.wav"})
            touch(real_data / "recordings" / name);
        const std::vector<fs::path> known{c.known_folder / "A.wav", c.known_folder / "B.wav"};

        // In every case only orphan.wav goes, and A.ogg survives as A.wav's sibling.
        EXPECT_EQ(sweep_orphan_files(c.swept, known), 1u);

        EXPECT_EQ(names_in(real_data / "recordings"),
                  (std::vector<std::string>{"A.ogg", "A.wav", "B.wav"}));
    }
}

TEST(SweepOrphanFiles, UnlistableFolderRemovesNothingAndLogsNothing) {
    test::TempDir tmp;
    touch(tmp / "file.wav");
    ModuleEvents events;
    // A missing folder and a regular file both fail to list: 0 is returned and nothing is logged.
    EXPECT_EQ(sweep_orphan_files(tmp / "missing", {}), 0u);
    EXPECT_EQ(sweep_orphan_files(tmp / "file.wav", {}), 0u);
    EXPECT_EQ(events.all().size(), 0u);
    EXPECT_TRUE(fs::exists(tmp / "file.wav"));
}

TEST(SweepOrphanFiles, FailedRemovalIsLoggedAndNotCounted) {
    // Root too: it is refused like everyone once it cannot override the folder's mode.
    test::TempDir tmp;
    const auto folder = tmp / "recordings";
    fs::create_directory(folder);
    touch(folder / "B.wav");
    // Read and exec without write: B.wav can be listed but not unlinked.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    ModuleEvents events;

    ASSERT_TRUE(test::run_without_permission_override(
        [&] { EXPECT_EQ(sweep_orphan_files(folder, {}), 0u); }));

    EXPECT_EQ(events.paths_of("localfiles.orphan_remove_failed"),
              std::vector<std::string>{(folder / "B.wav").string()});
    // The failure is the only event, so it is at index 0.
    EXPECT_EQ(events.all().at(0)["fields"]["error"], "Permission denied");
}

}  // namespace
}  // namespace kalmora::localfiles
