/*
 * Tests unpack_executable, which reads a .tar.gz from one descriptor and writes the program's
 * bytes to another. Each case tars a prepared work folder with the system tar, unpacks it into one
 * output file and checks either the program text or a fragment of the refusal text. The layout
 * covers path escapes, links, a folder in place of the program and huge sparse entries. A
 * hand-edited pax archive checks the message given for a broken sparse map.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update/package.hpp"
#include "update_server/minisign_tool.hpp"

namespace kalmora::update {
namespace {

namespace fs = std::filesystem;

// Unpacks into a fresh file and answers its content, or the error text.
std::expected<std::string, std::string> unpack(const fs::path& archive, const fs::path& out) {
    const int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    // O_TRUNC empties the shared output file, so a case never sees an earlier case's bytes.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || fd < 0) return std::unexpected("cannot open " + out.string());
    const auto unpacked = unpack_executable(in, fd);
    ::close(fd);
    ::close(in);
    if (!unpacked) return std::unexpected(unpacked.error().text());
    // Success is judged by what was actually written through the descriptor.
    return test::read_bytes(out);
}

TEST(PackageTest, UnpacksOnlyTheProgramAndRefusesWhatCouldEscape) {
    test::TempDir dir;
    const auto work = dir / "work";
    fs::create_directories(work / "sub");
    test::write_bytes(work / "kalmora", "#!/bin/sh\necho new\n");
    test::write_bytes(work / "notes.txt", "read me");
    // "sub/kalmora" is a symbolic link, so the -C sub case puts a link entry under the program's
    // name.
    fs::create_symlink("/bin/sh", work / "sub" / "kalmora");
    const auto outside = dir / "outside";
    fs::create_directories(outside);
    test::write_bytes(outside / "kalmora", "outside");
    fs::create_directory(work / "dir");
    fs::create_directory(work / "dir" / "kalmora");
    // Packages of a few hundred bytes: 100 GiB of hole, with and without a last byte of data.
    for (const char* folder : {"sparse", "sparse-tail"}) {
        fs::create_directory(work / folder);
        test::write_bytes(work / folder / "kalmora", "");
        // (100 << 30) - 1 = 107,374,182,399 bytes with no data written. The appended 'x' brings
        // sparse-tail to exactly 100 GiB, ending in data.
        fs::resize_file(work / folder / "kalmora", (100ull << 30) - 1);
    }
    {
        std::ofstream tail(work / "sparse-tail" / "kalmora", std::ios::binary | std::ios::app);
        tail << 'x';
    }

    struct Case {
        const char* name;
        std::string members;
        std::string extra;
        std::optional<std::string> refusal;
    };
    // -P keeps absolute paths and ".." steps in the archive, and --sparse stores holes compactly.
    // The sparse archives are therefore small, while the sizes they declare must still be refused.
    const Case cases[] = {
        {"the program alone", "kalmora", "", std::nullopt},
        {"with dot prefixes", "./notes.txt ./kalmora", "", std::nullopt},
        {"beside other files", "notes.txt kalmora", "", std::nullopt},
        {"absolute path", (outside / "kalmora").string(), "-P", "absoluter Pfad"},
        {"parent step", "../outside/kalmora", "-P", "führt aus dem Paket hinaus"},
        {"symbolic link", "kalmora", "-C sub", "Verknüpfung"},
        {"hard link", "kalmora kalmora-again", "", "Verknüpfung"},
        {"a folder named like the program", "kalmora", "-C dir", "keine Datei"},
        {"no program", "notes.txt", "", "kein Programm"},
        {"sparse program of holes", "kalmora", "--sparse -C sparse", "zu groß"},
        {"sparse program ending in data", "kalmora", "--sparse -C sparse-tail", "zu groß"},
    };
    // Made before any archive, so tar stores the second name of this inode as a hard-link entry;
    // archives that name only one of the two hold no link entry.
    fs::create_hard_link(work / "kalmora", work / "kalmora-again");
    int index = 0;
    for (const auto& c : cases) {
        const auto archive =
            test::make_tar_gz(work, "p" + std::to_string(++index) + ".tar.gz", c.members, c.extra);
        const auto unpacked = unpack(archive, dir / "out");
        if (!c.refusal) {
            ASSERT_TRUE(unpacked) << c.name << ": " << unpacked.error();
            EXPECT_EQ(*unpacked, "#!/bin/sh\necho new\n") << c.name;
        } else {
            ASSERT_FALSE(unpacked) << c.name;
            EXPECT_NE(unpacked.error().find(*c.refusal), std::string::npos)
                << c.name << ": " << unpacked.error();
        }
    }
    // After the absolute-path and parent-step cases, the file outside the package must still hold
    // its own content.
    EXPECT_EQ(test::read_bytes(outside / "kalmora"), "outside");
}

TEST(PackageTest, RefusesWhatIsNoPackage) {
    test::TempDir dir;
    test::write_bytes(dir / "plain", "just some bytes, neither gzip nor tar");
    EXPECT_FALSE(unpack(dir / "plain", dir / "out"));
    // A missing archive makes open fail, which unpack reports as an error before unpack_executable
    // is called.
    EXPECT_FALSE(unpack(dir / "missing", dir / "out"));
}

// libarchive refuses a sparse map that is no number without saying why.
TEST(PackageTest, AMalformedSparseMapIsRefusedWithAText) {
    // A 1,000,000-byte hole followed by one byte gives tar a sparse map to write. In pax sparse
    // format 1.0 that map sits at the start of the entry's data, beginning with the entry count in
    // decimal.
    test::TempDir dir;
    test::write_bytes(dir / "kalmora", "");
    fs::resize_file(dir / "kalmora", 1'000'000);
    {
        std::ofstream tail(dir / "kalmora", std::ios::binary | std::ios::app);
        tail << 'y';
    }
    const std::string command = "tar --format=pax --sparse --sparse-version=1.0 -C '" +
                                dir.path().string() + "' -cf '" + (dir / "p.tar").string() +
                                "' kalmora";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::string tar = test::read_bytes(dir / "p.tar");
    // Past the extended header to the entry, whose data begins with the map's entry count.
    std::size_t at = 0;
    // Each header is 512 bytes, its type flag is at offset 156 and its size is an 11-digit octal
    // field at offset 124. Headers that are not regular files, such as the pax extended header,
    // are skipped along with their data rounded up to 512 bytes. For example, a size of 100
    // advances `at` by 1024.
    while (at + 512 <= tar.size() && tar[at + 156] != '0') {
        const auto size = std::stoull(tar.substr(at + 124, 11), nullptr, 8);
        at += 512 + (size + 511) / 512 * 512;
    }
    // Proves the regular entry was found and that its first data byte exists.
    ASSERT_LT(at + 512, tar.size());
    // Replacing the first digit of the entry count makes the map no number.
    tar[at + 512] = 'x';
    test::write_bytes(dir / "p.tar", tar);

    const auto unpacked = unpack(dir / "p.tar", dir / "out");
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error(), "Das Update-Paket wird abgelehnt: unlesbares Archiv.");
}

}  // namespace
}  // namespace kalmora::update
