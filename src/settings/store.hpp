#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "db/database.hpp"

namespace kalmora::settings {

// The user's settings, in the order of their JSON keys and of the writes of an update.
struct Settings {
    std::string api_base_url;
    std::string dashboard_base_url;
    std::string default_input_device;
    bool capture_system_audio = true;
    bool auto_delete_local_after_upload = true;
    std::uint32_t local_retention_days = 7;
    bool enable_calendar_prompts = false;
    bool auto_stop_on_silence = true;
    std::uint32_t auto_stop_silence_minutes = 3;

    static Settings defaults();

    // camelCase keys in field order; numbers and booleans as JSON numbers and booleans.
    nlohmann::ordered_json to_json() const;

    bool operator==(const Settings&) const = default;
};

// What the settings view sends: an absent key leaves that setting unchanged.
struct SettingsUpdate {
    std::optional<std::string> api_base_url;
    std::optional<std::string> dashboard_base_url;
    std::optional<std::string> default_input_device;
    std::optional<bool> capture_system_audio;
    std::optional<bool> auto_delete_local_after_upload;
    std::optional<std::uint32_t> local_retention_days;
    std::optional<bool> enable_calendar_prompts;
    std::optional<bool> auto_stop_on_silence;
    std::optional<std::uint32_t> auto_stop_silence_minutes;

    bool operator==(const SettingsUpdate&) const = default;
};

// True for "1", "yes" and "true" in any ASCII letter case; false for everything else.
bool parse_bool_setting(std::string_view stored);

// The stored rows read over the defaults. Unreadable values never fail: numbers fall back to
// their defaults, booleans to false. DatabaseError when the query fails.
Result<Settings> load_settings(const db::Pool& pool);

// Validates both addresses, then writes every present setting in one transaction (all or none)
// and reads the settings back. InvalidInput (nothing written) or DatabaseError.
Result<Settings> save_settings(const db::Pool& pool, const SettingsUpdate& update);

// The account the service last confirmed (`auth_status`'s answer), kept so that it can be named
// while the service cannot be reached. It holds no secret. Loading gives nullopt when none is
// kept or what is kept cannot be read; DatabaseError when the query fails.
Result<void> store_last_account(const db::Pool& pool, const nlohmann::ordered_json& account);
Result<std::optional<nlohmann::ordered_json>> load_last_account(const db::Pool& pool);
Result<void> forget_last_account(const db::Pool& pool);

}  // namespace kalmora::settings
