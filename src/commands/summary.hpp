#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "commands/command.hpp"
#include "core/guarded_api_client.hpp"
#include "rt/task.hpp"

namespace kalmora::commands {

// A recording's summary on the service and questions about it. Each holds the client's mutex for
// its request (refresh and repeat included) and passes every service error on unchanged.

// {"remoteId"} -> {"contentMarkdown", "contentStructured", "isEdited"}.
rt::Task<CommandResult> recording_summary(std::shared_ptr<GuardedApiClient> api,
                                          nlohmann::json args);

// {"remoteId", "contentMarkdown"} -> the stored summary, as `recording_summary` answers it.
rt::Task<CommandResult> recording_update_summary(std::shared_ptr<GuardedApiClient> api,
                                                 nlohmann::json args);

// {"remoteId", "question", "history": [{"question", "answer"}, ...]} ->
// {"answer", "citations", "retrieved"}.
rt::Task<CommandResult> recording_ask(std::shared_ptr<GuardedApiClient> api, nlohmann::json args);

}  // namespace kalmora::commands
