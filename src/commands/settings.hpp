#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "rt/task.hpp"
#include "settings/store.hpp"

namespace kalmora::commands {

// Hands a newly saved API address (without trailing slashes) to the service clients.
using ApiAddressChange = std::function<rt::Task<Result<void>>(std::string)>;

// The change for the commands' client and the upload worker; it waits while a command holds the
// client for a request. A different address ends the session first (the tokens were issued by
// the old host and must not reach the new one) and tells the page with "auth:expired"; when the
// tokens cannot be forgotten, the clients keep the old address until the next start.
ApiAddressChange change_api_address_of(std::shared_ptr<AppState> state);

rt::Task<CommandResult> settings_get_all(db::Pool settings);

// The page's {"updates": {...}}: an absent or null key leaves that setting unchanged, unknown keys
// are ignored, a value of the wrong type or range refuses the whole call.
std::expected<settings::SettingsUpdate, ArgumentError> decode_settings_update(
    const nlohmann::json& args);

// `args` is the page's argument object, {"updates": {...}}.
rt::Task<CommandResult> settings_update(db::Pool settings, nlohmann::json args,
                                        ApiAddressChange on_api_address);

}  // namespace kalmora::commands
