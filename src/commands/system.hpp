#pragma once

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "commands/command.hpp"
#include "core/guarded_api_client.hpp"
#include "db/database.hpp"
#include "rt/task.hpp"

namespace kalmora::commands {

inline constexpr std::string_view kAppVersion = "0.1.119";

// Opens an address with the system's default handler; implemented by the desktop shell. Blocks
// until the handler has been asked, so it is called from the blocking pool.
class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

nlohmann::ordered_json app_version();

// {"appVersion", "os", "arch", "recentErrors"}: this build's system and the processor it runs on.
nlohmann::ordered_json collect_diagnostics();

// "{dashboard_base_url without trailing slashes}/app/aufnahmen".
std::string dashboard_direct_url(const std::string& dashboard_base_url);

// Opens the dashboard's list of recordings through a hand-over link, or directly when that fails.
rt::Task<CommandResult> open_dashboard(db::Pool settings, std::shared_ptr<GuardedApiClient> api,
                                       std::shared_ptr<UrlOpener> opener);

}  // namespace kalmora::commands
