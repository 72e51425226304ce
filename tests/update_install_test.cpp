#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
        package_ = test::make_tar_gz(release_dir_, "kalmora.tar.gz", "kalmora");
        signature_ = test::sign_with_minisign(key, package_);
    }

    Manifest manifest(const std::string& url, const std::string& signature,
                      const std::string& version = "0.1.120") const {
        return Manifest{version, std::nullopt, std::nullopt, url, signature};
    }

    std::string serve(const std::string& bytes) const {
        return server.put_package("kalmora.tar.gz", bytes);
    }

    Result<void> install(
        const UpdaterConfig& config, const Manifest& offered,
        const RecordingProbe& recording = [] { return false; }) {
        const DownloadObserver observer{
            [this](std::optional<std::uint64_t> length) {
                events_.push_back("started " + (length ? std::to_string(*length) : "-"));
            },
            [this](std::uint64_t chunk) { received_ += chunk; },
            [this] { events_.push_back("finished"); },
        };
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
};

TEST_F(UpdateInstallTest, ReplacesTheProgramWithTheSignedOne) {
    const auto size = fs::file_size(package_);
    const auto url = serve(test::read_bytes(package_));
    const auto installed = install(config(), manifest(url, signature_));
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(test::read_bytes(executable_), test::read_bytes("/bin/echo"));
    EXPECT_EQ(fs::status(executable_).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(test::names_in(installed_dir_), std::vector<std::string>{"kalmora"});
    EXPECT_EQ(events_, (std::vector<std::string>{"started " + std::to_string(size), "finished"}));
    EXPECT_EQ(received_, size);
}

TEST_F(UpdateInstallTest, AnUnannouncedLengthStartsWithout) {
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
    const auto no_program = test::make_tar_gz(release_dir_, "empty.tar.gz", "readme");
    const auto no_program_signature = test::sign_with_minisign(key, no_program);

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
             return manifest("http" + url.substr(5), signature_);
         },
         "https-Adresse"},
        {"announced package over the limit",
         [&](auto& c) {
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
             return manifest(server.put_package("empty.tar.gz", test::read_bytes(no_program)),
                             no_program_signature);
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
        server.set_chunked(false);
        auto options = config();
        const auto offered = c.arrange(options);
        const auto installed = install(options, offered, c.recording);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_NE(installed.error().text().find(c.says), std::string::npos)
            << c.name << ": " << installed.error().text();
        expect_untouched(c.name);
    }
}

}  // namespace
}  // namespace kalmora::update
