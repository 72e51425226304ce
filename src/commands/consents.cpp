/*
 * Passes consent commands to the service through with_api_client and shapes the replies for the
 * page. Listing and the voice-recognition check turn every failure into an empty list or false,
 * while adding a consent returns argument refusals and the service's error.
 */
#include "commands/consents.hpp"

#include <utility>

#include "api/endpoints.hpp"
#include "commands/args.hpp"
#include "commands/recordings.hpp"

namespace kalmora::commands {

rt::Task<CommandResult> consents_list(std::shared_ptr<GuardedApiClient> api) {
    auto fetch = with_api_client(std::move(api), &api::list_consents);
    const auto reply = co_await std::move(fetch);
    auto names = nlohmann::ordered_json::array();
    // A failed request leaves the list empty, so the page cannot tell a failure from having no
    // consents.
    if (reply) {
        for (const auto& consent : reply->items) names.push_back(consent.name);
    }
    co_return names;
}

rt::Task<CommandResult> consents_add(std::shared_ptr<GuardedApiClient> api, nlohmann::json args) {
    const Arguments arguments("consents_add", std::move(args));
    auto name = arguments.text("name");
    // "name" is checked before "method", so when both are wrong only the refusal for "name" comes
    // back.
    if (!name) co_return std::unexpected(name.error());
    auto method = arguments.text("method");
    if (!method) co_return std::unexpected(method.error());

    api::ConsentCreate body{.method = std::move(*method), .name = std::move(*name)};
    auto add = with_api_client(std::move(api), [body = std::move(body)](api::ApiClient client) {
        return api::add_consent(std::move(client), body);
    });
    const auto added = co_await std::move(add);
    if (!added) co_return std::unexpected(added.error());
    co_return nullptr;
}

rt::Task<CommandResult> voice_recognition_enabled(std::shared_ptr<GuardedApiClient> api) {
    auto fetch = with_api_client(std::move(api), &api::get_voice_recognition);
    const auto reply = co_await std::move(fetch);
    co_return reply && reply->enabled;
}

}  // namespace kalmora::commands
