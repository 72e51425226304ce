#pragma once

#include <memory>

#include "commands/command.hpp"
#include "core/guarded_api_client.hpp"
#include "rt/task.hpp"

namespace kalmora::commands {

// {"mandanten": [...], "teilnehmer": [...]}: the clients and participants named in the first 100
// recordings on the service, the participants completed by the service's speaker profiles; each
// list trimmed, without duplicates, in byte order. Only feeds choices to the page, so it never
// fails: without the recordings both lists are empty.
rt::Task<CommandResult> recordings_suggestions(std::shared_ptr<GuardedApiClient> api);

}  // namespace kalmora::commands
