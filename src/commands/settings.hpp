#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/command.hpp"
#include "db/database.hpp"
#include "rt/task.hpp"

namespace kalmora::commands {

// Hands a newly saved API address (without trailing slashes) to the API client the commands use.
using ApiAddressChange = std::function<rt::Task<void>(std::string)>;

rt::Task<CommandResult> settings_get_all(db::Pool settings);

// `args` is the page's argument object, {"updates": {...}}.
rt::Task<CommandResult> settings_update(db::Pool settings, nlohmann::json args, ApiAddressChange on_api_address);

}  // namespace kalmora::commands
