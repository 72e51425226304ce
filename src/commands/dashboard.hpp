#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/messages.hpp"
#include "base/error.hpp"
#include "commands/command.hpp"
#include "commands/system.hpp"
#include "core/guarded_api_client.hpp"
#include "db/database.hpp"
#include "rt/task.hpp"

namespace kalmora::commands {

// "/app/aufnahmen/{id}", or with a position "/app/aufnahmen/{id}?t={seconds}&tab=audio"; the
// identifier is percent-encoded as one path segment; one that cannot name a recording is refused.
Result<std::string> recording_dashboard_path(std::string_view remote_id,
                                             std::optional<std::uint32_t> position);

// Whether the service's hand-over link may be opened: an absolute https address on the origin
// (host and port) of `dashboard_base_url`, without user information. The link is a one-time
// credential, so anything else is refused rather than handed to the browser.
bool is_dashboard_link(std::string_view url, std::string_view dashboard_base_url);

// POST /v1/auth/handover/issue with `path` as `redirect_to` (left out when there is none). The
// caller holds the client's mutex for the whole call.
rt::Task<Result<api::HandoverUrl>> issue_handover(const api::ApiClient& client,
                                                  std::optional<std::string> path);

// Where a dashboard link leads: the page asked of the hand-over, and the address opened when the
// hand-over fails.
struct DashboardTarget {
    std::optional<std::string> path;
    std::string direct_url;
};

// Asks for a hand-over link under the client's mutex, releases it, and opens the link; when the
// hand-over fails or its link is refused, logs `fallback_event` with the error and opens the
// direct address. Fails only when the opener does ("open url: ...").
rt::Task<Result<void>> open_through_handover(GuardedApiClient& api, UrlOpener& opener,
                                             std::string dashboard_base_url, DashboardTarget target,
                                             std::string_view fallback_event);

// Opens a recording's dashboard page; also used by the tray's recent recordings. The caller must
// not hold the client's mutex.
rt::Task<Result<void>> open_in_dashboard(db::Pool settings, std::shared_ptr<GuardedApiClient> api,
                                         std::shared_ptr<UrlOpener> opener, std::string remote_id,
                                         std::optional<std::uint32_t> position);

// The page's {"remoteId": text, "t": optional u32}.
rt::Task<CommandResult> recording_open_in_dashboard(db::Pool settings,
                                                    std::shared_ptr<GuardedApiClient> api,
                                                    std::shared_ptr<UrlOpener> opener,
                                                    nlohmann::json args);

}  // namespace kalmora::commands
