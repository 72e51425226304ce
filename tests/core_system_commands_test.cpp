/*
 * Checks the commands that describe the build: the version string, a diagnostics object with a
 * fixed key order and an empty recentErrors list, and how the dashboard address joins a base URL
 * to the app path.
 */
#include <gtest/gtest.h>

#include "commands/system.hpp"

namespace kalmora {
namespace {

TEST(SystemCommandsTest, VersionAndDiagnosticsNameThisBuild) {
    EXPECT_EQ(commands::app_version(), "0.1.119");

    const auto diagnostics = commands::collect_diagnostics();
    std::vector<std::string> keys;
    for (const auto& [key, value] : diagnostics.items()) keys.push_back(key);
    // The key order is part of the contract, since the diagnostics object is ordered JSON.
    EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "os", "arch", "recentErrors"}));
    EXPECT_EQ(diagnostics["appVersion"], "0.1.119");
    EXPECT_EQ(diagnostics["os"], "linux");
#if defined(__x86_64__)
    EXPECT_EQ(diagnostics["arch"], "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(diagnostics["arch"], "aarch64");
#else
    EXPECT_FALSE(diagnostics["arch"].get<std::string>().empty());
#endif
    EXPECT_EQ(diagnostics["recentErrors"], nlohmann::ordered_json::array());
}

TEST(SystemCommandsTest, DashboardDirectAddressHasOneSlashBeforeApp) {
    // Any number of trailing slashes on the base collapse into one before "app"; a path inside the
    // base is kept.
    const std::pair<const char*, const char*> cases[] = {
        {"https://dash.example.test", "https://dash.example.test/app/aufnahmen"},
        {"https://dash.example.test///", "https://dash.example.test/app/aufnahmen"},
        {"https://dash.example.test/base/", "https://dash.example.test/base/app/aufnahmen"},
    };
    for (const auto& [base, expected] : cases) {
        EXPECT_EQ(commands::dashboard_direct_url(base), expected) << base;
    }
}

}  // namespace
}  // namespace kalmora
