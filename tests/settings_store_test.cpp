/*
 * Tests for settings stored as text rows of key, value and updated_at in a database file in a
 * temporary folder. load_settings turns those rows into a Settings, using defaults for absent or
 * unreadable values, and save_settings writes only the fields present in a SettingsUpdate,
 * checking addresses before any write and keeping all or nothing. The fixture opens a fresh
 * database for each test and plants rows with raw SQL under an old timestamp. It then reads the
 * table back directly, so a changed timestamp shows that save_settings rewrote that row.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "settings/store.hpp"
#include "settings/urls.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::settings {
namespace {

class SettingsStore : public testing::Test {
  protected:
    void SetUp() override {
        auto opened = db::open_database(tmp_ / "kalmora.db");
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        pool_ = std::move(*opened);
    }

    // Inserts directly, so tests can plant values save_settings would never write: bad numbers,
    // odd booleans and unknown keys. The fixed old timestamp lets a test tell untouched rows from
    // rewritten ones.
    void store(const std::string& key, const std::string& value) {
        auto done =
            pool_.execute("INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)",
                          {key, value, std::string(kOldStamp)});
        ASSERT_TRUE(done.has_value()) << done.error().display();
    }

    // key -> (value, updated_at), straight from the table.
    std::map<std::string, std::pair<std::string, std::string>> table() {
        std::map<std::string, std::pair<std::string, std::string>> rows;
        auto fetched = pool_.fetch_all("SELECT key, value, updated_at FROM settings");
        EXPECT_TRUE(fetched.has_value());
        // On a failed query the test is already marked failed; the empty map lets the remaining
        // comparisons run and report.
        if (!fetched) return rows;
        for (const auto& row : *fetched) {
            rows[*row.text("key")] = {*row.text("value"), *row.text("updated_at")};
        }
        return rows;
    }

    std::map<std::string, std::string> values() {
        std::map<std::string, std::string> result;
        for (const auto& [key, entry] : table()) result[key] = entry.first;
        return result;
    }

    // A failed load is recorded, and the defaults come back so the caller's checks still run.
    Settings load() {
        auto loaded = load_settings(pool_);
        EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
        return loaded.value_or(Settings{});
    }

    static constexpr const char* kOldStamp = "2000-01-01 00:00:00";

    test::TempDir tmp_;
    db::Pool pool_;
};

TEST_F(SettingsStore, EmptyTableGivesTheDefaults) {
    const auto loaded = load();
    EXPECT_EQ(loaded, Settings::defaults());
    EXPECT_EQ(loaded.to_json().dump(),
              nlohmann::ordered_json({{"apiBaseUrl", KALMORA_DEFAULT_API_BASE_URL},
                                      {"dashboardBaseUrl", KALMORA_DEFAULT_DASHBOARD_BASE_URL},
                                      {"defaultInputDevice", "system_default"},
                                      {"captureSystemAudio", true},
                                      {"autoDeleteLocalAfterUpload", true},
                                      {"localRetentionDays", 7},
                                      {"enableCalendarPrompts", false},
                                      {"autoStopOnSilence", true},
                                      {"autoStopSilenceMinutes", 3}})
                  .dump());
    EXPECT_TRUE(Settings::defaults().api_base_url.starts_with("https://"));
    EXPECT_TRUE(Settings::defaults().dashboard_base_url.starts_with("https://"));
}

// Both numbers are cleared and replanted with the same text for each case. Only plain ASCII digits
// parse, with at most one leading '+', up to 4294967295; "+5" gives 5 and "007" gives 7. Anything
// else falls back to 7 days and 3 minutes rather than failing the load: a minus sign, blanks, an
// empty text, hex, an exponent, a decimal point, non-ASCII bytes, or 4294967296, which overflows
// 32 bits.
TEST_F(SettingsStore, StoredNumbersFallBackToTheirDefaultsWhenUnreadable) {
    struct Case {
        const char* stored;
        std::uint32_t retention_days;
        std::uint32_t silence_minutes;
    };
    const Case cases[] = {
        {"-1", 7, 3},         {" 7", 7, 3},
        {"7 ", 7, 3},         {"", 7, 3},
        {"+", 7, 3},          {"++5", 7, 3},
        {"+5", 5, 5},         {"0", 0, 0},
        {"007", 7, 7},        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 7, 3}, {"0x10", 7, 3},
        {"1e3", 7, 3},        {"5.0", 7, 3},
        {"\xD9\xA3", 7, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.stored << "'");
        ASSERT_TRUE(pool_.execute("DELETE FROM settings").has_value());
        store("local_retention_days", c.stored);
        store("auto_stop_silence_minutes", c.stored);
        const auto loaded = load();
        EXPECT_EQ(loaded.local_retention_days, c.retention_days);
        EXPECT_EQ(loaded.auto_stop_silence_minutes, c.silence_minutes);
    }
}

// Booleans never fail the load. The cases accept "true" and "yes" in any letter case, and "1".
// Every other text reads as false, including "on", "01", "y" and a value with a leading blank.
TEST_F(SettingsStore, StoredBooleansReadAsFalseUnlessRecognised) {
    struct Case {
        const char* stored;
        bool value;
    };
    const Case cases[] = {
        {"TRUE", true}, {"Yes", true},    {"yEs", true}, {"1", true},
        {"true", true}, {"on", false},    {"0", false},  {"false", false},
        {"", false},    {" true", false}, {"01", false}, {"y", false},
    };
    const char* keys[] = {"capture_system_audio", "auto_delete_local_after_upload",
                          "enable_calendar_prompts", "auto_stop_on_silence"};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.stored << "'");
        ASSERT_TRUE(pool_.execute("DELETE FROM settings").has_value());
        for (const char* key : keys) store(key, c.stored);
        const auto loaded = load();
        EXPECT_EQ(loaded.capture_system_audio, c.value);
        EXPECT_EQ(loaded.auto_delete_local_after_upload, c.value);
        EXPECT_EQ(loaded.enable_calendar_prompts, c.value);
        EXPECT_EQ(loaded.auto_stop_on_silence, c.value);
    }
}

// On load, texts are taken exactly as stored: not trimmed, not checked for https, and an empty
// address stays empty. An unknown key such as "theme" is skipped without an error.
TEST_F(SettingsStore, StoredTextsAreTakenUnchangedAndUnknownKeysIgnored) {
    store("api_base_url", "  http://not-checked-on-load/ ");
    store("dashboard_base_url", "");
    store("default_input_device", " USB Mic ");
    store("theme", "dark");
    auto expected = Settings::defaults();
    expected.api_base_url = "  http://not-checked-on-load/ ";
    expected.dashboard_base_url = "";
    expected.default_input_device = " USB Mic ";
    EXPECT_EQ(load(), expected);
}

// Dropping the table makes the query itself fail. This is reported as a DatabaseError instead of
// falling back to the defaults.
TEST_F(SettingsStore, LoadFailsWithDatabaseErrorWhenTheQueryFails) {
    ASSERT_TRUE(pool_.execute("DROP TABLE settings").has_value());
    const auto loaded = load_settings(pool_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), AppError::Kind::DatabaseError);
}

// An update with no fields writes no row, not even a new timestamp. The result is the settings as
// stored, here with 14 days.
TEST_F(SettingsStore, EmptyUpdateWritesNothingAndReturnsTheCurrentSettings) {
    store("local_retention_days", "14");
    const auto before = table();

    const auto saved = save_settings(pool_, SettingsUpdate{});

    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(saved->local_retention_days, 14u);
    EXPECT_EQ(table(), before);
}

// The positional order of SettingsUpdate and Settings follows the rows listed below. Booleans are
// stored as "true"/"false" and numbers in decimal; zero is accepted for both numbers, and the
// device name keeps its blanks. Every row, including the planted default_input_device row, ends
// with a new timestamp.
TEST_F(SettingsStore, EveryKeyIsStoredAsTextAndReadBack) {
    store("default_input_device", "old");
    const SettingsUpdate update{
        "https://api.test", "https://dash.test", "  USB Mic ", false, false, 0u, true, false, 0u};

    const auto saved = save_settings(pool_, update);

    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    const std::map<std::string, std::string> expected_rows{
        {"api_base_url", "https://api.test"},        {"dashboard_base_url", "https://dash.test"},
        {"default_input_device", "  USB Mic "},      {"capture_system_audio", "false"},
        {"auto_delete_local_after_upload", "false"}, {"local_retention_days", "0"},
        {"enable_calendar_prompts", "true"},         {"auto_stop_on_silence", "false"},
        {"auto_stop_silence_minutes", "0"},
    };
    EXPECT_EQ(values(), expected_rows);
    for (const auto& [key, entry] : table()) EXPECT_NE(entry.second, kOldStamp) << key;
    const Settings expected{
        "https://api.test", "https://dash.test", "  USB Mic ", false, false, 0u, true, false, 0u};
    EXPECT_EQ(*saved, expected);
    EXPECT_EQ(load(), expected);
}

// Only the two fields present get rows. The untouched auto_stop_on_silence row keeps its old
// timestamp, and the returned settings combine that stored row with the update.
TEST_F(SettingsStore, OnlyPresentKeysAreWritten) {
    store("auto_stop_on_silence", "false");
    SettingsUpdate update;
    update.capture_system_audio = true;
    update.auto_stop_silence_minutes = 10;

    const auto saved = save_settings(pool_, update);

    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(values(), (std::map<std::string, std::string>{{"auto_stop_on_silence", "false"},
                                                            {"auto_stop_silence_minutes", "10"},
                                                            {"capture_system_audio", "true"}}));
    EXPECT_EQ(table()["auto_stop_on_silence"].second, kOldStamp);
    EXPECT_FALSE(saved->auto_stop_on_silence);
    EXPECT_EQ(saved->auto_stop_silence_minutes, 10u);
}

// Blanks and a tab are trimmed from both ends before saving, but the trailing slash stays. It is
// dropped only when trim_trailing_slashes is called.
TEST_F(SettingsStore, AddressIsSavedTrimmedOfBlanksButWithItsSlash) {
    SettingsUpdate update;
    update.api_base_url = "  https://api.example.test/ \t";

    const auto saved = save_settings(pool_, update);

    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(values()["api_base_url"], "https://api.example.test/");
    EXPECT_EQ(saved->to_json()["apiBaseUrl"], "https://api.example.test/");
    EXPECT_EQ(load().api_base_url, "https://api.example.test/");
    EXPECT_EQ(trim_trailing_slashes(saved->api_base_url), "https://api.example.test");
}

// Addresses are checked before anything is written. In each case the retention and capture fields
// of the same update are also not written, the kind is InvalidInput, and the German message names
// the field. An address of only blanks counts as empty, the scheme prefix must be lowercase, and
// plain http to localhost is refused here.
TEST_F(SettingsStore, RejectedAddressSavesNothingOfTheUpdate) {
    struct Case {
        const char* api;
        const char* dashboard;
        const char* message;
    };
    const Case cases[] = {
        {"https://ok.test", "   ", "Dashboard-URL darf nicht leer sein."},
        {"HTTPS://caps.test", "https://ok.test", "API-URL muss mit https:// beginnen."},
        {"http://localhost:3000", nullptr,
         "API-URL muss HTTPS verwenden. Unverschlüsselte Verbindungen sind nur für localhost in "
         "Entwicklungs-Builds erlaubt."},
        {nullptr, "app.example.test", "Dashboard-URL muss mit https:// beginnen."},
    };
    store("api_base_url", "https://old.test");
    const auto before = table();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        SettingsUpdate update;
        if (c.api) update.api_base_url = c.api;
        if (c.dashboard) update.dashboard_base_url = c.dashboard;
        update.local_retention_days = 30;
        update.capture_system_audio = false;

        const auto saved = save_settings(pool_, update);

        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().kind(), AppError::Kind::InvalidInput);
        EXPECT_EQ(saved.error().text(), c.message);
        EXPECT_EQ(table(), before);
    }
}

// The trigger aborts only the insert of auto_stop_silence_minutes. The other fields of the same
// update may already have been written by then, yet the table must come out unchanged, so the
// whole update rolls back together.
TEST_F(SettingsStore, FailedWriteLeavesNothingOfTheUpdate) {
    store("api_base_url", "https://old.test");
    store("local_retention_days", "7");
    ASSERT_TRUE(pool_
                    .execute("CREATE TRIGGER refuse_minutes BEFORE INSERT ON settings "
                             "WHEN NEW.key = 'auto_stop_silence_minutes' "
                             "BEGIN SELECT RAISE(ABORT, 'minutes refused'); END")
                    .has_value());
    const auto before = table();
    SettingsUpdate update;
    update.api_base_url = "https://new.test";
    update.capture_system_audio = false;
    update.local_retention_days = 1;
    update.auto_stop_silence_minutes = 9;

    const auto saved = save_settings(pool_, update);

    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), AppError::Kind::DatabaseError);
    EXPECT_NE(saved.error().text().find("minutes refused"), std::string::npos)
        << saved.error().text();
    EXPECT_EQ(table(), before);

    // The connection went back to the pool outside any transaction: the next update works.
    update.auto_stop_silence_minutes.reset();
    // The same update without the refused key now succeeds, showing the earlier failure left no
    // open transaction behind.
    const auto retried = save_settings(pool_, update);
    ASSERT_TRUE(retried.has_value()) << retried.error().display();
    EXPECT_EQ(values()["api_base_url"], "https://new.test");
    EXPECT_EQ(values()["local_retention_days"], "1");
}

TEST_F(SettingsStore, SavedSettingsSurviveReopeningTheDatabase) {
    SettingsUpdate update;
    update.dashboard_base_url = "https://dash.test";
    update.enable_calendar_prompts = true;
    ASSERT_TRUE(save_settings(pool_, update).has_value());
    // Replacing pool_ drops the first pool before the file is reopened, so the loaded values must
    // come from the file itself.
    pool_ = db::Pool();

    auto reopened = db::open_database(tmp_ / "kalmora.db");
    ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
    const auto loaded = load_settings(*reopened);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->dashboard_base_url, "https://dash.test");
    EXPECT_TRUE(loaded->enable_calendar_prompts);
}

}  // namespace
}  // namespace kalmora::settings
