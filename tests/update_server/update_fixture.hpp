/*
 * Gives update tests a running update server serving from its own temporary folder, a release key
 * made by the minisign tool and an HTTP client that trusts the server's certificate. Members are
 * built in declaration order, so the server exists before the client reads its certificate file
 * and the key's folder exists before the key is made. config() ties endpoint, key and running
 * version together. manifest_json writes a manifest with a fixed date.
 */
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "api/http.hpp"
#include "support/temp_dir.hpp"
#include "update/updater.hpp"
#include "update_server/minisign_tool.hpp"
#include "update_server/update_server.hpp"

namespace kalmora::test {

// A running update server, a release key made by the minisign tool and an HTTP client that
// trusts the server; the running version is "0.1.119".
class UpdateFixture : public ::testing::Test {
  protected:
    static std::shared_ptr<api::HttpClient> make_http(const std::filesystem::path& ca_file) {
        api::HttpOptions options;
        options.extra_ca_file = ca_file;
        auto http = api::HttpClient::create(options);
        // Throwing from the member initializer makes setup fail instead of leaving the client
        // null.
        if (!http) throw std::runtime_error(http.error().display());
        return *http;
    }

    update::UpdaterConfig config() const {
        update::UpdaterConfig config;
        config.endpoint = server.endpoint();
        config.public_key = key.public_key_text();
        config.current_version = "0.1.119";
        return config;
    }

    static std::string manifest_json(const std::string& version, const std::string& url,
                                     const std::string& signature,
                                     const std::string& notes = "Fehlerbehebungen.") {
        return nlohmann::json{{"version", version},
                              {"notes", notes},
                              {"pub_date", "2026-12-14T10:00:00Z"},
                              {"url", url},
                              {"signature", signature}}
            .dump();
    }

    TempDir server_dir;
    UpdateServer server{server_dir.path()};
    TempDir dir;
    MinisignKey key = make_minisign_key(dir.path(), "release");
    std::shared_ptr<api::HttpClient> http = make_http(server.certificate_file());
};

}  // namespace kalmora::test
