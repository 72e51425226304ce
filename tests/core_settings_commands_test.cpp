/*
 * Tests settings_update and settings_get_all against the fixture's database pool, run to
 * completion on a runtime. The update helper passes a callback that stands in for pointing the API
 * client at a new address; it records every address it receives and succeeds. The tests check
 * which address the client gets compared with the one that is stored, and that a refused update
 * stores nothing and never reaches the client. They also check that a failing client change keeps
 * the stored address, and that updates without an address leave the client alone.
 */
#include <gtest/gtest.h>

#include "commands/settings.hpp"
#include "rt/runtime.hpp"
#include "support/recordings_fixture.hpp"

namespace kalmora {
namespace {

using commands::ArgumentError;
using commands::CommandResult;

class SettingsCommandsTest : public test::DataFolderTest {
  protected:
    // Each call blocks until the command finishes. Addresses accumulate in api_addresses across
    // calls within one test.
    CommandResult update(const char* args_json) {
        return runtime.block_on(
            commands::settings_update(*pool, nlohmann::json::parse(args_json),
                                      [this](std::string address) -> rt::Task<Result<void>> {
                                          api_addresses.push_back(std::move(address));
                                          co_return Result<void>{};
                                      }));
    }

    rt::Runtime runtime;
    std::vector<std::string> api_addresses;
};

// The stored and returned address loses only its surrounding spaces and keeps "//". The client
// gets it with trailing slashes removed as well, so ".../api//" becomes ".../api". A retention of
// 0 days is accepted.
TEST_F(SettingsCommandsTest, AnAcceptedApiAddressReachesTheClientWithoutTrailingSlashes) {
    const auto result = update(
        R"({"updates": {"apiBaseUrl": "  https://core.example.test/api//  ", "localRetentionDays": 0}})");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)["apiBaseUrl"], "https://core.example.test/api//");
    EXPECT_EQ((*result)["localRetentionDays"], 0);
    EXPECT_EQ(api_addresses, std::vector<std::string>{"https://core.example.test/api"});

    // The update answers with the full settings object that settings_get_all returns afterwards,
    // not just the changed keys.
    const auto all = runtime.block_on(commands::settings_get_all(*pool));
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, *result);
}

TEST_F(SettingsCommandsTest, RefusedUpdatesChangeNothing) {
    struct Case {
        const char* args;
        bool argument_error;  // refused before the command runs, else an AppError
    };
    // The first two cases decode but are refused by the command, as a blank dashboard address and
    // an upper-case scheme are. The first case also carries a valid API address, yet nothing of it
    // is applied. The rest fail decoding, including a missing `updates`.
    const Case cases[] = {
        {R"({"updates": {"apiBaseUrl": "https://ok.test", "dashboardBaseUrl": "  "}})", false},
        {R"({"updates": {"apiBaseUrl": "HTTPS://core.test"}})", false},
        {R"({"updates": {"captureSystemAudio": "yes"}})", true},
        {R"({"updates": {"autoStopSilenceMinutes": -1}})", true},
        {R"({"updates": {"autoStopSilenceMinutes": 2.5}})", true},
        {R"({"updates": {"localRetentionDays": 4294967296}})", true},
        {R"({})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto result = update(c.args);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(std::holds_alternative<ArgumentError>(result.error()), c.argument_error);
        if (!c.argument_error) {
            EXPECT_EQ(std::get<AppError>(result.error()).kind(), AppError::Kind::InvalidInput);
        }
    }
    // Neither kind of refusal reached the client or wrote a settings row.
    EXPECT_TRUE(api_addresses.empty());
    const auto stored = pool->fetch_all("SELECT key FROM settings");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->empty());
}

// A session that could not be forgotten stays with its address, stored too, so that the next start
// does not hand its tokens to the new one.
TEST_F(SettingsCommandsTest, AnAddressChangeThatFailsLeavesTheStoredAddressAsItWas) {
    const auto before = runtime.block_on(commands::settings_get_all(*pool));
    ASSERT_TRUE(before.has_value());
    // A client that cannot take the new address makes the whole command fail.
    const auto result = runtime.block_on(commands::settings_update(
        *pool,
        nlohmann::json::parse(R"({"updates": {"apiBaseUrl": "https://other.example.test"}})"),
        [](std::string) -> rt::Task<Result<void>> {
            co_return std::unexpected(AppError::internal("keychain locked"));
        }));
    ASSERT_FALSE(result.has_value());
    const auto after = runtime.block_on(commands::settings_get_all(*pool));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ((*after)["apiBaseUrl"], (*before)["apiBaseUrl"]);
}

// A null device leaves its value unchanged, and here that reads back as "system_default".
TEST_F(SettingsCommandsTest, AnUpdateWithoutAnAddressLeavesTheClientAlone) {
    const auto result =
        update(R"({"updates": {"autoStopOnSilence": false, "defaultInputDevice": null}})");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)["autoStopOnSilence"], false);
    EXPECT_EQ((*result)["defaultInputDevice"], "system_default");
    EXPECT_TRUE(api_addresses.empty());
}

}  // namespace
}  // namespace kalmora
