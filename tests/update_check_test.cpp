/*
 * Tests Updater::check against a local update server: an empty answer means no update, only a
 * version above the current 0.1.119 counts, each failure returns an error whose German text names
 * its cause, a build without a public key never contacts the server, and a manifest is read up to
 * exactly kMaxManifestBytes. The fixture supplies the server, an http client trusting it, the key
 * and the default config.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/machine.hpp"
#include "update_server/update_fixture.hpp"

namespace kalmora::update {
namespace {

using namespace std::chrono_literals;

class UpdateCheckTest : public test::UpdateFixture {
  protected:
    // Builds an updater with the fixture's http client and install path dir/kalmora from the given
    // config.
    Updater updater_with(const UpdaterConfig& config) const {
        return Updater(config, http, dir / "kalmora");
    }
};

TEST_F(UpdateCheckTest, NoContentMeansNoUpdate) {
    const auto found = updater_with(config()).check();
    ASSERT_TRUE(found) << found.error().display();
    // The outer result succeeds and holds an empty optional; the request carries platform,
    // architecture and current version as query parameters.
    EXPECT_FALSE(found->has_value());
    ASSERT_EQ(server.check_targets().size(), 1u);
    EXPECT_EQ(server.check_targets()[0], "/api/update/check?platform=linux&arch=" +
                                             machine_architecture() + "&current=0.1.119");
}

TEST_F(UpdateCheckTest, AnswersOnlyAHigherVersion) {
    const struct {
        const char* offered;
        bool update;
    } cases[] = {{"0.1.120", true},
                 {"0.2", true},
                 {"0.1.119", false},
                 {"0.1.118", false},
                 {"0.1.99", false}};
    // Versions compare part by part as numbers: 0.1.99 is below 0.1.119 though it sorts higher as
    // text, and 0.2 beats 0.1.120 despite fewer parts.
    for (const auto& [offered, update] : cases) {
        server.write_manifest(
            manifest_json(offered, server.base_url() + "/packages/k.tar.gz", "c2ln"));
        const auto found = updater_with(config()).check();
        ASSERT_TRUE(found) << offered << ": " << found.error().display();
        ASSERT_EQ(found->has_value(), update) << offered;
        if (update) {
            EXPECT_EQ((*found)->version, offered);
            EXPECT_EQ((*found)->notes, "Fehlerbehebungen.");
        }
    }
}

TEST_F(UpdateCheckTest, FailuresAreErrorsThatSayWhy) {
    struct Case {
        const char* name;
        std::function<void(test::UpdateServer&, UpdaterConfig&)> arrange;
        const char* says;
    };
    const Case cases[] = {
        {"server error", [](auto& s, auto&) { s.set_check_status(500); }, "Status 500"},
        {"slow server",
         [](auto& s, auto& c) {
             s.set_check_delay(3s);
             // The one-second timeout is shorter than the three-second delay, so the check gives
             // up.
             c.check_timeout = 1s;
         },
         "nicht erreichbar"},
        {"unreadable manifest", [](auto& s, auto&) { s.write_manifest("{\"version\":"); },
         "unlesbar"},
        {"plain-http package",
         [](auto& s, auto&) {
             s.write_manifest(manifest_json("0.2", "http://127.0.0.1/p", "c2ln"));
         },
         "https-Adresse"},
        {"plain-http endpoint",
         [](auto& s, auto& c) {
             // Keeps the path after the base address but swaps in a plain-http host.
             c.endpoint = "http://127.0.0.1:1" + s.endpoint().substr(s.base_url().size());
         },
         "keine https-Adresse"},
        {"no key", [](auto&, auto& c) { c.public_key.clear(); }, "keinen Update-Schlüssel"},
    };
    // Each case gets a fresh server in its own folder and a client trusting that server's
    // certificate, so a changed status, delay or manifest does not leak into the next case.
    for (const auto& c : cases) {
        test::TempDir folder;
        test::UpdateServer fresh(folder.path());
        auto options = config();
        options.endpoint = fresh.endpoint();
        c.arrange(fresh, options);
        const auto found =
            Updater(options, make_http(fresh.certificate_file()), dir / "kalmora").check();
        ASSERT_FALSE(found) << c.name;
        EXPECT_NE(found.error().text().find(c.says), std::string::npos)
            << c.name << ": " << found.error().text();
    }
}

TEST_F(UpdateCheckTest, ABuildWithoutAKeyNeverAsks) {
    auto options = config();
    options.public_key.clear();
    EXPECT_FALSE(updater_with(options).check());
    EXPECT_TRUE(server.check_targets().empty());
}

TEST_F(UpdateCheckTest, AManifestLargerThanSixtyFourKibibytesIsNotRead) {
    const auto url = server.base_url() + "/packages/k.tar.gz";
    // padding brings the manifest to exactly kMaxManifestBytes: extra 0 sits on the limit and is
    // read, extra 1 is one byte over and refused with the 64 KiB message.
    const auto padding = kMaxManifestBytes - manifest_json("0.2", url, "c2ln", "").size();
    for (const std::size_t extra : {0, 1}) {
        const auto body = manifest_json("0.2", url, "c2ln", std::string(padding + extra, 'a'));
        ASSERT_EQ(body.size(), kMaxManifestBytes + extra);
        server.write_manifest(body);
        const auto found = updater_with(config()).check();
        if (extra == 0) {
            ASSERT_TRUE(found) << found.error().display();
            ASSERT_TRUE(found->has_value());
            EXPECT_EQ((*found)->version, "0.2");
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().text(), "Die Update-Beschreibung ist größer als 64 KiB.");
        }
    }
}

}  // namespace
}  // namespace kalmora::update
