/*
 * Keeps the user's settings as key/value text rows in one table and turns them into and out of a
 * typed Settings. Loading starts from the defaults and lays each known row over them, reading
 * booleans and numbers leniently. Saving first validates the two base addresses, then turns each
 * present field of the update into a text row and writes them all in one transaction through the
 * shared upsert, then reads the whole table back. A "last_account" row in the same table holds
 * account JSON; it is stored, loaded and deleted with single statements, and load_settings skips
 * it because its key matches no branch.
 */
#include "settings/store.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "settings/urls.hpp"

namespace kalmora::settings {
namespace {

// Not one of the settings: load_settings passes over it.
constexpr std::string_view kLastAccountKey = "last_account";

// ?1 is the key and ?2 the value text; an existing key has its value replaced and its timestamp
// renewed, so each key keeps exactly one row and a repeated save never fails on the key.
constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
    "ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=CURRENT_TIMESTAMP";

// Digits with at most one leading "+"; nothing else, not even white space.
std::optional<std::uint32_t> parse_u32_setting(std::string_view stored) {
    // Only one "+" is removed, so "++5" leaves "+5", which from_chars rejects for an unsigned
    // type; "+" alone leaves "" and gives nullopt.
    if (stored.starts_with('+')) stored.remove_prefix(1);
    if (stored.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto* end = stored.data() + stored.size();
    const auto [ptr, ec] = std::from_chars(stored.data(), end, value);
    // Trailing text fails as well: "12 " and "12x" give nullopt, not 12. An overflow such as
    // "4294967296" sets result_out_of_range and also gives nullopt.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Compares byte by byte and folds only A to Z, so bytes outside ASCII must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The text written for a boolean; parse_bool_setting reads "true" back as true and "false" as
// false.
std::string bool_text(bool value) {
    return value ? "true" : "false";
}

// The rows an update writes, in table order: key as stored and value as text.
std::vector<std::pair<std::string_view, std::string>> stored_values(
    const SettingsUpdate& update, const std::optional<std::string>& api_base_url,
    const std::optional<std::string>& dashboard_base_url) {
    std::vector<std::pair<std::string_view, std::string>> rows;
    // Absent optionals add no row, so the vector holds only what the update changes, in the order
    // of the calls below.
    const auto add = [&](std::string_view key, auto&& value) {
        if (value) rows.emplace_back(key, *value);
    };
    // Turns each optional into optional text: bool becomes "true"/"false", uint32 becomes decimal,
    // a string passes through, and absent stays absent. For example, local_retention_days = 14
    // becomes the row ("local_retention_days", "14").
    const auto as_text = [](const auto& optional) -> std::optional<std::string> {
        if (!optional) return std::nullopt;
        using T = std::decay_t<decltype(*optional)>;
        if constexpr (std::is_same_v<T, bool>) {
            return bool_text(*optional);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            return std::to_string(*optional);
        } else {
            return *optional;
        }
    };
    // The two addresses come from the parameters, already validated and trimmed, not from the raw
    // update.
    add("api_base_url", api_base_url);
    add("dashboard_base_url", dashboard_base_url);
    add("default_input_device", update.default_input_device);
    add("capture_system_audio", as_text(update.capture_system_audio));
    add("auto_delete_local_after_upload", as_text(update.auto_delete_local_after_upload));
    add("local_retention_days", as_text(update.local_retention_days));
    add("enable_calendar_prompts", as_text(update.enable_calendar_prompts));
    add("auto_stop_on_silence", as_text(update.auto_stop_on_silence));
    add("auto_stop_silence_minutes", as_text(update.auto_stop_silence_minutes));
    return rows;
}

// Runs every row on one connection. BEGIN IMMEDIATE takes the write lock at the start rather than
// at the first write, so the upserts that follow cannot be refused the lock halfway through.
Result<void> write_all(const db::Pool& pool,
                       const std::vector<std::pair<std::string_view, std::string>>& rows) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    if (auto begun = (*conn)->execute("BEGIN IMMEDIATE"); !begun)
        return std::unexpected(begun.error());
    // Any failure after BEGIN rolls back, which ignores its own result, and returns the first
    // error, so either every row is written or none is.
    const auto abandon = [&](AppError error) -> Result<void> {
        (void)(*conn)->execute("ROLLBACK");
        return std::unexpected(std::move(error));
    };
    for (const auto& [key, value] : rows) {
        if (auto written = (*conn)->execute(kUpsert, {std::string(key), value}); !written) {
            return abandon(written.error());
        }
    }
    if (auto committed = (*conn)->execute("COMMIT"); !committed) return abandon(committed.error());
    return {};
}

}  // namespace

// The two addresses come from build-time constants and the device is "system_default"; every other
// field keeps the initializer in the struct.
Settings Settings::defaults() {
    Settings settings;
    settings.api_base_url = KALMORA_DEFAULT_API_BASE_URL;
    settings.dashboard_base_url = KALMORA_DEFAULT_DASHBOARD_BASE_URL;
    settings.default_input_device = "system_default";
    return settings;
}

nlohmann::ordered_json Settings::to_json() const {
    nlohmann::ordered_json json;
    json["apiBaseUrl"] = api_base_url;
    json["dashboardBaseUrl"] = dashboard_base_url;
    json["defaultInputDevice"] = default_input_device;
    json["captureSystemAudio"] = capture_system_audio;
    json["autoDeleteLocalAfterUpload"] = auto_delete_local_after_upload;
    json["localRetentionDays"] = local_retention_days;
    json["enableCalendarPrompts"] = enable_calendar_prompts;
    json["autoStopOnSilence"] = auto_stop_on_silence;
    json["autoStopSilenceMinutes"] = auto_stop_silence_minutes;
    return json;
}

bool parse_bool_setting(std::string_view stored) {
    return stored == "1" || equals_ignoring_ascii_case(stored, "yes") ||
           equals_ignoring_ascii_case(stored, "true");
}

// Rows may arrive in any order, and unknown keys (last_account among them) are ignored. A row
// whose key or value cannot be read as text fails the whole load as a database error.
Result<Settings> load_settings(const db::Pool& pool) {
    auto rows = pool.fetch_all("SELECT key, value FROM settings");
    if (!rows) return std::unexpected(rows.error());
    auto settings = Settings::defaults();
    for (const auto& row : *rows) {
        auto key = row.text("key");
        if (!key) return std::unexpected(AppError::database(key.error()));
        auto value = row.text("value");
        if (!value) return std::unexpected(AppError::database(value.error()));
        const auto& k = *key;
        if (k == "api_base_url") {
            settings.api_base_url = std::move(*value);
        } else if (k == "dashboard_base_url") {
            settings.dashboard_base_url = std::move(*value);
        } else if (k == "default_input_device") {
            settings.default_input_device = std::move(*value);
        } else if (k == "capture_system_audio") {
            settings.capture_system_audio = parse_bool_setting(*value);
        } else if (k == "auto_delete_local_after_upload") {
            settings.auto_delete_local_after_upload = parse_bool_setting(*value);
        } else if (k == "local_retention_days") {
            // An unreadable number falls back to the same value as the struct's initializer: "abc"
            // gives 7 here and 3 below.
            settings.local_retention_days = parse_u32_setting(*value).value_or(7);
        } else if (k == "enable_calendar_prompts") {
            settings.enable_calendar_prompts = parse_bool_setting(*value);
        } else if (k == "auto_stop_on_silence") {
            settings.auto_stop_on_silence = parse_bool_setting(*value);
        } else if (k == "auto_stop_silence_minutes") {
            settings.auto_stop_silence_minutes = parse_u32_setting(*value).value_or(3);
        }
    }
    return settings;
}

// Both addresses are checked before anything is written, so an invalid one leaves the table as it
// was.
Result<Settings> save_settings(const db::Pool& pool, const SettingsUpdate& update) {
    std::optional<std::string> api_base_url;
    if (update.api_base_url) {
        auto valid = validate_base_url(*update.api_base_url, "API-URL");
        if (!valid) return std::unexpected(valid.error());
        api_base_url = std::move(*valid);
    }
    std::optional<std::string> dashboard_base_url;
    if (update.dashboard_base_url) {
        auto valid = validate_base_url(*update.dashboard_base_url, "Dashboard-URL");
        if (!valid) return std::unexpected(valid.error());
        dashboard_base_url = std::move(*valid);
    }
    const auto rows = stored_values(update, api_base_url, dashboard_base_url);
    // An empty update takes no write lock at all.
    if (!rows.empty()) {
        // An empty update skips write_all but still reads the settings back.
        if (auto written = write_all(pool, rows); !written) return std::unexpected(written.error());
    }
    // The result is what the table now holds, not the update applied in memory.
    return load_settings(pool);
}

// Compact JSON text under the fixed key; a later call overwrites the previous account.
Result<void> store_last_account(const db::Pool& pool, const nlohmann::ordered_json& account) {
    const auto written = pool.execute(kUpsert, {std::string(kLastAccountKey), account.dump()});
    if (!written) return std::unexpected(written.error());
    return {};
}

Result<std::optional<nlohmann::ordered_json>> load_last_account(const db::Pool& pool) {
    auto rows =
        pool.fetch_all("SELECT value FROM settings WHERE key = ?1", {std::string(kLastAccountKey)});
    if (!rows) return std::unexpected(rows.error());
    // No row means no account is kept, which is not an error.
    if (rows->empty()) return std::nullopt;
    const auto value = rows->front().text("value");
    if (!value) return std::nullopt;
    // Parsing without exceptions yields a discarded value on bad text, which is not an object, so
    // unreadable or non-object JSON gives nullopt instead of failing.
    auto account = nlohmann::ordered_json::parse(*value, nullptr, false);
    if (!account.is_object()) return std::nullopt;
    return account;
}

// Deleting a key that has no row still succeeds.
Result<void> forget_last_account(const db::Pool& pool) {
    const auto removed =
        pool.execute("DELETE FROM settings WHERE key = ?1", {std::string(kLastAccountKey)});
    if (!removed) return std::unexpected(removed.error());
    return {};
}

}  // namespace kalmora::settings
