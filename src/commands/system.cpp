/*
 * Answers the shell's system questions: this build's version, a small diagnostics object, and
 * opening the dashboard. `open_dashboard` reads the stored settings on the blocking pool and
 * builds the direct recordings address as a fallback target. It then hands that target and the
 * base address to `open_through_handover`, which runs the hand-over attempt and its fallback.
 */
#include "commands/system.hpp"

#include <fmt/format.h>

#include "base/machine.hpp"
#include "commands/dashboard.hpp"
#include "rt/runtime.hpp"
#include "settings/store.hpp"
#include "settings/urls.hpp"

namespace kalmora::commands {

nlohmann::ordered_json app_version() {
    return std::string(kAppVersion);
}

nlohmann::ordered_json collect_diagnostics() {
    nlohmann::ordered_json diagnostics;
    diagnostics["appVersion"] = std::string(kAppVersion);
    // The system name is a fixed text; only the processor architecture is asked for at call time.
    diagnostics["os"] = "linux";
    diagnostics["arch"] = machine_architecture();
    // Always an empty array here.
    diagnostics["recentErrors"] = nlohmann::ordered_json::array();
    return diagnostics;
}

std::string dashboard_direct_url(const std::string& dashboard_base_url) {
    return fmt::format("{}/app/aufnahmen", settings::trim_trailing_slashes(dashboard_base_url));
}

rt::Task<CommandResult> open_dashboard(db::Pool settings, std::shared_ptr<GuardedApiClient> api,
                                       std::shared_ptr<UrlOpener> opener) {
    // The lambda captures `settings` by reference; it stays valid because this frame waits for the
    // blocking call to finish.
    auto loaded =
        co_await rt::spawn_blocking([&settings] { return settings::load_settings(settings); });
    if (!loaded) co_return std::unexpected(loaded.error());
    // The direct address is built from `dashboard_base_url` here, before the next statement moves
    // that string out of `loaded`.
    DashboardTarget target{std::nullopt, dashboard_direct_url(loaded->dashboard_base_url)};
    auto opening = open_through_handover(
        *api, *opener, std::move(loaded->dashboard_base_url), std::move(target),
        "open_dashboard: handover failed, falling back to direct URL");
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
    // Success answers null. Any error from loading settings or from opening is passed on
    // unchanged.
    co_return nullptr;
}

}  // namespace kalmora::commands
