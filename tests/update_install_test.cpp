/*
 * Tests Updater::download_and_install against the fixture's local server: a signed release
 * replaces the installed program, and every refusal leaves it as it was. The installed program is
 * a copy of /bin/true and the release a tar.gz holding /bin/echo, so the bytes tell which one is
 * in place. install routes the download observer into events_ and received_, and expect_untouched
 * checks both the executable and that its folder holds nothing else. Further tests require the
 * signature's trusted comment to name the offered package, install the bytes that were verified,
 * and clear leftovers of killed updates first.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/machine.hpp"
#include "update_server/update_fixture.hpp"

namespace kalmora::update {
namespace {

namespace fs = std::filesystem;

// The installed program is a copy of one executable; the release holds another.
class UpdateInstallTest : public test::UpdateFixture {
  protected:
    void SetUp() override {
        fs::create_directories(installed_dir_);
        fs::copy_file("/bin/true", executable_);
        fs::create_directories(release_dir_);
        fs::copy_file("/bin/echo", release_dir_ / "kalmora");
        // The package is named for version 0.1.120 and this machine's architecture, so the
        // signature's trusted comment names exactly the package the default manifest offers.
        package_ = test::make_tar_gz(release_dir_, package_name("0.1.120"), "kalmora");
        signature_ = test::sign_with_minisign(key, package_);
    }

    // As the release steps name a package, which minisign's trusted comment then names.
    static std::string package_name(const std::string& version,
                                    const std::string& arch = machine_architecture()) {
        return "kalmora-" + version + "-linux-" + arch + ".tar.gz";
    }

    // `bytes` saved under `name` in a folder of its own and signed there by the minisign tool.
    std::string sign_as(const std::string& bytes, const std::string& name,
                        const std::optional<std::string>& trusted_comment = std::nullopt) {
        // Each call signs in a fresh numbered folder, so signing the same name twice never
        // overwrites an earlier file.
        const auto folder = dir / ("signed-" + std::to_string(++signed_));
        fs::create_directories(folder);
        test::write_bytes(folder / name, bytes);
        return test::sign_with_minisign(key, folder / name, false, trusted_comment);
    }

    Manifest manifest(const std::string& url, const std::string& signature,
                      const std::string& version = "0.1.120") const {
        // The two optional fields stay empty; these tests need only version, address and
        // signature.
        return Manifest{version, std::nullopt, std::nullopt, url, signature};
    }

    std::string serve(const std::string& bytes) const {
        return server.put_package("kalmora.tar.gz", bytes);
    }

    Result<void> install(
        const UpdaterConfig& config, const Manifest& offered,
        const RecordingProbe& recording = [] { return false; }) {
        // Start logs the announced length or "-" when none was announced, each chunk adds to
        // received_, and finish logs once.
        const DownloadObserver observer{
            [this](std::optional<std::uint64_t> length) {
                events_.push_back("started " + (length ? std::to_string(*length) : "-"));
            },
            [this](std::uint64_t chunk) { received_ += chunk; },
            [this] { events_.push_back("finished"); },
        };
        // The updater replaces executable_ inside installed_dir_, not the dir/kalmora path of the
        // check tests.
        return Updater(config, http, executable_)
            .download_and_install(offered, observer, recording);
    }

    void expect_untouched(const std::string& name) const {
        EXPECT_EQ(test::read_bytes(executable_), test::read_bytes("/bin/true")) << name;
        EXPECT_EQ(test::names_in(installed_dir_), std::vector<std::string>{"kalmora"}) << name;
    }

    fs::path installed_dir_ = dir / "installed";
    fs::path executable_ = installed_dir_ / "kalmora";
    fs::path release_dir_ = dir / "release";
    fs::path package_;
    std::string signature_;
    std::vector<std::string> events_;
    std::uint64_t received_ = 0;
    int signed_ = 0;
};

TEST_F(UpdateInstallTest, ReplacesTheProgramWithTheSignedOne) {
    const auto size = fs::file_size(package_);
    const auto url = serve(test::read_bytes(package_));
    const auto installed = install(config(), manifest(url, signature_));
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(test::read_bytes(executable_), test::read_bytes("/bin/echo"));
    // 0755: the owner may write, group and others may read and execute.
    EXPECT_EQ(fs::status(executable_).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(test::names_in(installed_dir_), std::vector<std::string>{"kalmora"});
    // Exactly one start with the announced length, then finish, and the chunks add up to the file
    // size.
    EXPECT_EQ(events_, (std::vector<std::string>{"started " + std::to_string(size), "finished"}));
    EXPECT_EQ(received_, size);
}

TEST_F(UpdateInstallTest, AnUnannouncedLengthStartsWithout) {
    // Chunked transfer sends no Content-Length, so start gets no length.
    server.set_chunked(true);
    const auto installed =
        install(config(), manifest(serve(test::read_bytes(package_)), signature_));
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(events_, (std::vector<std::string>{"started -", "finished"}));
    EXPECT_EQ(received_, fs::file_size(package_));
}

TEST_F(UpdateInstallTest, RefusalsLeaveTheProgramAsItWas) {
    const auto good = test::read_bytes(package_);
    const auto other_key = test::make_minisign_key(dir.path(), "other");
    const auto by_other = test::sign_with_minisign(other_key, package_);
    test::write_bytes(release_dir_ / "readme", "no program here");
    const auto no_program =
        test::read_bytes(test::make_tar_gz(release_dir_, "empty.tar.gz", "readme"));
    const auto no_program_signature = sign_as(no_program, package_name("0.1.120"));

    struct Case {
        const char* name;
        std::function<Manifest(UpdaterConfig&)> arrange;
        const char* says;
        RecordingProbe recording = [] { return false; };
    };
    const Case cases[] = {
        {"tampered package",
         [&](auto&) {
             auto bytes = good;
             // Flips one bit in the middle byte, which keeps the size but no longer matches the
             // signature.
             bytes[bytes.size() / 2] ^= 0x20;
             return manifest(serve(bytes), signature_);
         },
         "das Paket wurde verändert"},
        {"wrong key", [&](auto&) { return manifest(serve(good), by_other); }, "fremden Schlüssel"},
        {"lower version", [&](auto&) { return manifest(serve(good), signature_, "0.1.118"); },
         "nicht neuer"},
        {"same version", [&](auto&) { return manifest(serve(good), signature_, "0.1.119"); },
         "nicht neuer"},
        {"plain-http address",
         [&](auto&) {
             const auto url = serve(good);
             // Dropping the five letters "https" and prefixing "http" keeps the rest of the served
             // address.
             return manifest("http" + url.substr(5), signature_);
         },
         "https-Adresse"},
        {"announced package over the limit",
         [&](auto& c) {
             // A limit one byte under the package; the chunked case below checks the same limit
             // without an announced length.
             c.max_package_bytes = good.size() - 1;
             return manifest(serve(good), signature_);
         },
         "größer als"},
        {"unannounced package over the limit",
         [&](auto& c) {
             c.max_package_bytes = good.size() - 1;
             server.set_chunked(true);
             return manifest(serve(good), signature_);
         },
         "größer als"},
        {"missing package",
         [&](auto&) { return manifest(server.base_url() + "/packages/none", signature_); },
         "Status 404"},
        {"package without the program",
         [&](auto&) {
             return manifest(server.put_package("empty.tar.gz", no_program), no_program_signature);
         },
         "kein Programm"},
        {"no key",
         [&](auto& c) {
             c.public_key.clear();
             return manifest(serve(good), signature_);
         },
         "keinen Update-Schlüssel"},
        {"recording runs", [&](auto&) { return manifest(serve(good), signature_); },
         "Update erst nach der Aufnahme installieren.", [] { return true; }},
        {"recording started during the download",
         [&](auto&) { return manifest(serve(good), signature_); },
         "Update erst nach der Aufnahme installieren.",
         [asked = 0]() mutable { return ++asked > 1; }},
    };
    for (const auto& c : cases) {
        // One case turns chunking on, so each round resets it and starts from a fresh config.
        server.set_chunked(false);
        auto options = config();
        const auto offered = c.arrange(options);
        const auto installed = install(options, offered, c.recording);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_NE(installed.error().text().find(c.says), std::string::npos)
            << c.name << ": " << installed.error().text();
        // After every refusal the executable still holds /bin/true's bytes and no temporary file
        // stays beside it.
        expect_untouched(c.name);
    }
}

TEST_F(UpdateInstallTest, OnlyThePackageTheSignatureNamesIsInstalled) {
    const auto good = test::read_bytes(package_);
    // Picks an architecture other than this machine's for the foreign-package case.
    const std::string other_arch = machine_architecture() == "aarch64" ? "x86_64" : "aarch64";
    // The file field as the trusted comment must carry it: "file:" followed by the package name.
    const auto right = "file:" + package_name("0.1.120");
    struct Case {
        const char* name;
        std::string version;
        std::string signature;
    };
    // Each case serves the good bytes but with a signature whose name does not match the offered
    // version: an older release's name, another architecture, a far higher version with the
    // 0.1.120 signature, a comment without the file field, the name followed by ".old", or the
    // name after another field key.
    const Case cases[] = {
        {"an older release offered as newer", "0.1.120", sign_as(good, package_name("0.1.100"))},
        {"another processor's package", "0.1.120",
         sign_as(good, package_name("0.1.120", other_arch))},
        {"a version far ahead with this release's package", "999999999.0.0", signature_},
        {"a trusted comment without the file", "0.1.120",
         sign_as(good, package_name("0.1.120"), "kalmora 0.1.120")},
        {"the name only as the start of another", "0.1.120",
         sign_as(good, package_name("0.1.120"), "timestamp:1\t" + right + ".old")},
        {"the name inside another field", "0.1.120",
         sign_as(good, package_name("0.1.120"), "note:" + right)},
    };
    for (const auto& c : cases) {
        const auto installed = install(config(), manifest(serve(good), c.signature, c.version));
        ASSERT_FALSE(installed) << c.name;
        EXPECT_NE(installed.error().text().find("ist nicht das angekündigte Update " + c.version),
                  std::string::npos)
            << c.name << ": " << installed.error().text();
        expect_untouched(c.name);
    }

    // The name may stand among other fields of a comment written by hand, and the legacy form
    // carries it too.
    for (const auto& signature :
         {sign_as(good, package_name("0.1.120"), "timestamp:1\t" + right + "\tby hand"),
          test::sign_with_minisign(key, package_, true)}) {
        const auto installed = install(config(), manifest(serve(good), signature));
        ASSERT_TRUE(installed) << installed.error().display();
        EXPECT_EQ(test::read_bytes(executable_), test::read_bytes("/bin/echo"));
        // Putting /bin/true back lets the next signature install over the old program again.
        fs::copy_file("/bin/true", executable_, fs::copy_options::overwrite_existing);
    }
}

// The hook between the check and the unpacking exists in test builds only.
#ifdef KALMORA_UPDATE_TEST_OVERRIDE
TEST_F(UpdateInstallTest, InstallsTheBytesItVerifiedThoughThePackageIsRewritten) {
    // An unsigned package of another program, written over the verified one in place.
    const auto swapped_dir = dir / "swapped";
    fs::create_directories(swapped_dir);
    fs::copy_file("/bin/false", swapped_dir / "kalmora");
    const auto unsigned_package =
        test::read_bytes(test::make_tar_gz(swapped_dir, "unsigned.tar.gz", "kalmora"));
    int rewrites = 0;
    std::vector<int> refusals;
    auto options = config();
    // Runs once between verification and unpacking and tries to overwrite the package in place;
    // the test expects that attempt to fail with EPERM and the installed program to be /bin/echo.
    options.after_verification = [&](const fs::path& package) {
        ++rewrites;
        const int fd = ::open(package.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            refusals.push_back(errno);
            return;
        }
        if (::pwrite(fd, unsigned_package.data(), unsigned_package.size(), 0) < 0)
            refusals.push_back(errno);
        ::close(fd);
    };
    const auto installed =
        install(options, manifest(serve(test::read_bytes(package_)), signature_));
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(rewrites, 1);
    EXPECT_EQ(refusals, std::vector<int>{EPERM});
    EXPECT_EQ(test::read_bytes(executable_), test::read_bytes("/bin/echo"));
    EXPECT_EQ(test::names_in(installed_dir_), std::vector<std::string>{"kalmora"});
}
#endif

TEST_F(UpdateInstallTest, LeftoversOfKilledUpdatesAreRemovedBeforeTheDownload) {
    const auto outside = dir / "outside";
    test::write_bytes(outside, "not ours to remove");
    // Files named like the updater's leftovers, .kalmora-update-* and .kalmora-new-*, go; the
    // symlink with that prefix, the config file and the file the link points to stay.
    test::write_bytes(installed_dir_ / ".kalmora-update-Ab12Cd", std::string(1 << 20, 'p'));
    test::write_bytes(installed_dir_ / ".kalmora-new-Xy34Zw", "half a program");
    test::write_bytes(installed_dir_ / "kalmora.conf", "kept");
    fs::create_symlink(outside, installed_dir_ / ".kalmora-update-link");
    // Expected names in sorted order, as names_in returns them.
    std::vector<std::string> kept = {".kalmora-update-link", "kalmora", "kalmora.conf"};
    // Another user's file is not this user's to remove (only a superuser can make one).
    if (::geteuid() == 0) {
        test::write_bytes(installed_dir_ / ".kalmora-update-other", "theirs");
        ASSERT_EQ(::chown((installed_dir_ / ".kalmora-update-other").c_str(), 65534, 65534), 0);
        // Index 1 keeps the order: ".kalmora-update-other" sorts after "-link" and before
        // "kalmora".
        kept.insert(kept.begin() + 1, ".kalmora-update-other");
    }

    const auto installed =
        install(config(), manifest(serve(test::read_bytes(package_)), signature_));
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(test::names_in(installed_dir_), kept);
    EXPECT_EQ(test::read_bytes(outside), "not ours to remove");
}

}  // namespace
}  // namespace kalmora::update
