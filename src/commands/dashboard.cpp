/*
 * Opens a recording's dashboard page through a one-time hand-over link, or through the plain
 * dashboard address when that fails. recording_open_in_dashboard reads the arguments, and
 * open_in_dashboard builds the page path and loads the base address from settings.
 * open_through_handover then asks the service for a link, accepts it only on the dashboard's https
 * origin, and opens one address through the opener. without_link keeps the link out of the error
 * text.
 */
#include "commands/dashboard.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "api/endpoints.hpp"
#include "commands/args.hpp"
#include "log/log.hpp"
#include "rt/runtime.hpp"
#include "settings/store.hpp"
#include "settings/urls.hpp"

namespace kalmora::commands {
namespace {

constexpr std::string_view kLogTarget = "kalmora_desktop_lib::commands::recordings";
constexpr std::string_view kRefusedLink =
    "hand-over link refused: not an https address on the dashboard's origin";
// Stands for the one-time link wherever a text would otherwise carry it.
constexpr std::string_view kLinkPlaceholder = "<hand-over link>";

struct Origin {
    std::string host;  // lower case
    unsigned port = 0;
    bool operator==(const Origin&) const = default;
};

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Strict on purpose: a browser drops tabs and line breaks and reads "\" as "/", so an address
// holding any of them, a blank or a non-ASCII byte might lead elsewhere than it seems to.
bool plain_ascii(std::string_view url) {
    // Only bytes 0x21 to 0x7E other than backslash pass; an empty string passes here and is
    // refused by the length check that follows.
    return std::ranges::all_of(url, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7F && c != '\\';
    });
}

// Host and port of an absolute https address without user information; nothing otherwise.
std::optional<Origin> https_origin(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!plain_ascii(url) || url.size() < scheme.size()) return std::nullopt;
    if (!std::ranges::equal(url.substr(0, scheme.size()), scheme,
                            [](char a, char b) { return ascii_lower(a) == b; })) {
        return std::nullopt;
    }
    const auto rest = url.substr(scheme.size());
    // The authority ends at the first '/', '?' or '#'; any '@' in it means user information and is
    // refused.
    auto host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view port;
    // For a bracketed host the port colon is searched only after ']': "[::1]:8443" gives "[::1]"
    // and "8443". Without ']' nothing is found and the bracket check refuses the host.
    const auto colon = host.starts_with('[') ? host.find(':', host.find(']')) : host.find(':');
    if (colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty() || (host.starts_with('[') && !host.ends_with(']'))) return std::nullopt;
    Origin origin{std::string(host), 443};
    std::ranges::transform(origin.host, origin.host.begin(), ascii_lower);
    // A colon with no digits keeps 443; otherwise the whole port must be decimal and at most
    // 65535, so ":8o" or ":70000" is refused.
    if (!port.empty()) {
        const auto* end = port.data() + port.size();
        const auto parsed = std::from_chars(port.data(), end, origin.port);
        if (parsed.ec != std::errc{} || parsed.ptr != end || origin.port > 65535) {
            return std::nullopt;
        }
    }
    return origin;
}

std::string without_link(std::string text, std::string_view link) {
    // An empty link would match at every position and the loop would never end; each search
    // resumes after the inserted placeholder, so that placeholder is never searched again.
    if (link.empty()) return text;
    for (auto at = text.find(link); at != std::string::npos;
         at = text.find(link, at + kLinkPlaceholder.size())) {
        text.replace(at, link.size(), kLinkPlaceholder);
    }
    return text;
}

}  // namespace

Result<std::string> recording_dashboard_path(std::string_view remote_id,
                                             std::optional<std::uint32_t> position) {
    const auto segment = api::remote_id_segment(remote_id);
    if (!segment) return std::unexpected(segment.error());
    auto path = "/app/aufnahmen/" + *segment;
    // A position of 0 is still written; 90 gives "?t=90&tab=audio".
    if (position) path += fmt::format("?t={}&tab=audio", *position);
    return path;
}

bool is_dashboard_link(std::string_view url, std::string_view dashboard_base_url) {
    const auto link = https_origin(url);
    const auto dashboard = https_origin(dashboard_base_url);
    // When the configured base is not a valid https address, no link matches and the direct
    // address is opened.
    return link && dashboard && *link == *dashboard;
}

rt::Task<Result<api::HandoverUrl>> issue_handover(const api::ApiClient& client,
                                                  std::optional<std::string> path) {
    api::HandoverRequest body{std::move(path)};
    auto task = api::issue_handover(client, std::move(body));
    co_return co_await std::move(task);
}

rt::Task<Result<void>> open_through_handover(GuardedApiClient& api, UrlOpener& opener,
                                             std::string dashboard_base_url, DashboardTarget target,
                                             std::string_view fallback_event) {
    auto client = co_await api.current();
    auto issuing = issue_handover(client, std::move(target.path));
    auto handover = co_await std::move(issuing);

    // The link is a credential: it is opened, never logged.
    std::string link;
    // A refused link is logged only with the fixed refusal text. On either failure link stays
    // empty, which selects the direct address.
    if (handover && is_dashboard_link(handover->url, dashboard_base_url)) {
        link = std::move(handover->url);
    } else {
        const auto error = handover ? AppError::api(std::string(kRefusedLink)) : handover.error();
        log::warn(kLogTarget, fallback_event, {{"error", error.display()}});
    }
    const std::string& url = link.empty() ? target.direct_url : link;
    // The opener runs on the blocking pool; its error is scrubbed of the link in case it echoes
    // the address.
    auto opened = co_await rt::spawn_blocking([&opener, &url] { return opener.open_url(url); });
    if (!opened) {
        co_return std::unexpected(
            AppError::internal(fmt::format("open url: {}", without_link(opened.error(), link))));
    }
    co_return Result<void>{};
}

rt::Task<Result<void>> open_in_dashboard(db::Pool settings, std::shared_ptr<GuardedApiClient> api,
                                         std::shared_ptr<UrlOpener> opener, std::string remote_id,
                                         std::optional<std::uint32_t> position) {
    // The path is built first, so an unusable identifier is refused before settings are read or
    // the service is asked.
    auto path = recording_dashboard_path(remote_id, position);
    if (!path) co_return std::unexpected(path.error());
    auto loaded =
        co_await rt::spawn_blocking([&settings] { return settings::load_settings(settings); });
    if (!loaded) co_return std::unexpected(loaded.error());
    // The direct address joins the trimmed base and the path; the untrimmed base goes on only for
    // the origin comparison.
    DashboardTarget target{*path,
                           settings::trim_trailing_slashes(loaded->dashboard_base_url) + *path};
    auto opening = open_through_handover(
        *api, *opener, std::move(loaded->dashboard_base_url), std::move(target),
        "recording_open_in_dashboard: handover failed, falling back to direct URL");
    co_return co_await std::move(opening);
}

rt::Task<CommandResult> recording_open_in_dashboard(db::Pool settings,
                                                    std::shared_ptr<GuardedApiClient> api,
                                                    std::shared_ptr<UrlOpener> opener,
                                                    nlohmann::json args) {
    const Arguments arguments("recording_open_in_dashboard", std::move(args));
    auto remote_id = arguments.text("remoteId");
    if (!remote_id) co_return std::unexpected(remote_id.error());
    // A missing or null "t" gives no position.
    auto position = arguments.optional_u32("t");
    if (!position) co_return std::unexpected(position.error());

    auto opening = open_in_dashboard(std::move(settings), std::move(api), std::move(opener),
                                     std::move(*remote_id), *position);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
    co_return nullptr;
}

}  // namespace kalmora::commands
