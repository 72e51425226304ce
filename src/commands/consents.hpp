#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "commands/command.hpp"
#include "core/guarded_api_client.hpp"
#include "rt/task.hpp"

namespace kalmora::commands {

// The names holding a standing consent on the service, as sent; an empty list on any failure.
rt::Task<CommandResult> consents_list(std::shared_ptr<GuardedApiClient> api);

// {"name", "method"}, both required texts, passed on unchecked; the service's error comes back.
rt::Task<CommandResult> consents_add(std::shared_ptr<GuardedApiClient> api, nlohmann::json args);

// Whether speaker recognition is on for the user's organisation; false on any failure.
rt::Task<CommandResult> voice_recognition_enabled(std::shared_ptr<GuardedApiClient> api);

}  // namespace kalmora::commands
