#include "commands/system.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include "rt/runtime.hpp"
#include "settings/store.hpp"
#include "settings/urls.hpp"

namespace kalmora::commands {
namespace {

std::string machine_architecture() {
    struct utsname names {};
    if (::uname(&names) != 0) return "unknown";
    return names.machine;
}

}  // namespace

nlohmann::ordered_json app_version() {
    return std::string(kAppVersion);
}

nlohmann::ordered_json collect_diagnostics() {
    nlohmann::ordered_json diagnostics;
    diagnostics["appVersion"] = std::string(kAppVersion);
    diagnostics["os"] = "linux";
    diagnostics["arch"] = machine_architecture();
    diagnostics["recentErrors"] = nlohmann::ordered_json::array();
    return diagnostics;
}

std::string dashboard_direct_url(const std::string& dashboard_base_url) {
    return fmt::format("{}/app/aufnahmen", settings::trim_trailing_slashes(dashboard_base_url));
}

rt::Task<CommandResult> open_dashboard(db::Pool settings, std::shared_ptr<UrlOpener> opener) {
    auto loaded =
        co_await rt::spawn_blocking([&settings] { return settings::load_settings(settings); });
    if (!loaded) co_return std::unexpected(loaded.error());
    // The hand-over link needs the service connection; until then the direct address is opened.
    const std::string url = dashboard_direct_url(loaded->dashboard_base_url);
    auto opened = co_await rt::spawn_blocking([&opener, &url] { return opener->open_url(url); });
    if (!opened)
        co_return std::unexpected(AppError::internal(fmt::format("open url: {}", opened.error())));
    co_return nullptr;
}

}  // namespace kalmora::commands
