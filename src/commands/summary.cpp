/*
 * Commands that read a recording's summary from the service, save an edited Markdown version and
 * ask questions with earlier turns. Each command decodes its arguments with Arguments and returns
 * the first refusal before it takes any client. It then takes the current client from the
 * GuardedApiClient, awaits one endpoint call and uses `converted` to turn the reply into the
 * page's camelCase JSON. Service errors pass through unchanged.
 */
#include "commands/summary.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/endpoints.hpp"
#include "commands/args.hpp"

namespace kalmora::commands {
namespace {

using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& text) {
    // An absent value becomes null rather than a missing key, so the page always finds every key.
    return text ? Json(*text) : Json(nullptr);
}

// Only the content and the edit flag reach the page; the envelope's other fields are dropped.
Json summary_view(const api::SummaryEnvelope& reply) {
    const auto& summary = reply.summary;
    Json view;
    view["contentMarkdown"] = summary.content_markdown;
    view["contentStructured"] = Json(summary.content_structured);
    view["isEdited"] = summary.is_edited;
    return view;
}

Json ask_answer(const api::AskOut& reply) {
    // Starting from an explicit array means an answer without citations serializes as [] instead
    // of null.
    Json citations = Json::array();
    for (const auto& citation : reply.citations) {
        Json item;
        item["recordingId"] = citation.recording_id;
        item["recordingTitle"] = citation.recording_title;
        item["mandant"] = optional_text(citation.mandant);
        item["speaker"] = optional_text(citation.speaker);
        item["start"] = citation.start;
        item["end"] = citation.end;
        item["quote"] = citation.quote;
        citations.push_back(std::move(item));
    }
    Json answer;
    answer["answer"] = reply.answer;
    answer["citations"] = std::move(citations);
    // "retrieved" is copied from the reply as it is.
    answer["retrieved"] = reply.retrieved;
    return answer;
}

template <typename T>
CommandResult converted(const Result<T>& reply, Json (*convert)(const T&)) {
    if (!reply) return std::unexpected(reply.error());
    return convert(*reply);
}

// Each earlier turn must carry both texts; other keys (the page keeps citations there) are
// ignored. Refusals name `history`, as the framework names a list of structures.
std::expected<std::vector<api::AskTurnIn>, ArgumentError> decode_history(
    const Arguments& arguments) {
    auto history = arguments.value("history");
    if (!history) return std::unexpected(history.error());
    // A history that is present but not an array is refused with a message shaped like the
    // framework's own refusals.
    if (!history->is_array()) {
        return std::unexpected(ArgumentError{fmt::format(
            "invalid args `history` for command `recording_ask`: invalid type: {}, expected a "
            "sequence",
            history->type_name())});
    }
    std::vector<api::AskTurnIn> turns;
    for (auto& element : *history) {
        // Each element is wrapped under the key "history" of a fresh holder, so that a bad turn or
        // a missing text is reported with `history` and `recording_ask` in its message.
        const Arguments holder("recording_ask", nlohmann::json{{"history", std::move(element)}});
        auto turn = holder.object("history", "AskTurnIn");
        if (!turn) return std::unexpected(turn.error());
        auto question = turn->text("question");
        if (!question) return std::unexpected(question.error());
        auto answer = turn->text("answer");
        if (!answer) return std::unexpected(answer.error());
        // Turns keep the page's order, and the first bad element refuses the whole call.
        turns.push_back({std::move(*question), std::move(*answer)});
    }
    return turns;
}

}  // namespace

rt::Task<CommandResult> recording_summary(std::shared_ptr<GuardedApiClient> api,
                                          nlohmann::json args) {
    const Arguments arguments("recording_summary", std::move(args));
    auto remote_id = arguments.text("remoteId");
    // A missing or non-text remoteId refuses the call before any client is taken or request is
    // sent.
    if (!remote_id) co_return std::unexpected(remote_id.error());

    auto client = co_await api->current();
    auto fetching = api::get_summary(client, std::move(*remote_id));
    const auto reply = co_await std::move(fetching);
    co_return converted(reply, summary_view);
}

rt::Task<CommandResult> recording_update_summary(std::shared_ptr<GuardedApiClient> api,
                                                 nlohmann::json args) {
    const Arguments arguments("recording_update_summary", std::move(args));
    auto remote_id = arguments.text("remoteId");
    if (!remote_id) co_return std::unexpected(remote_id.error());
    auto content = arguments.text("contentMarkdown");
    // Both texts are checked before the request, so a bad contentMarkdown sends nothing to the
    // service.
    if (!content) co_return std::unexpected(content.error());

    // The body carries only the new Markdown, and the reply is shown through the same view as a
    // fresh read.
    api::SummaryUpdate body{std::move(*content)};
    auto client = co_await api->current();
    auto updating = api::update_summary(client, std::move(*remote_id), std::move(body));
    const auto reply = co_await std::move(updating);
    co_return converted(reply, summary_view);
}

rt::Task<CommandResult> recording_ask(std::shared_ptr<GuardedApiClient> api, nlohmann::json args) {
    const Arguments arguments("recording_ask", std::move(args));
    auto remote_id = arguments.text("remoteId");
    if (!remote_id) co_return std::unexpected(remote_id.error());
    auto question = arguments.text("question");
    if (!question) co_return std::unexpected(question.error());
    // The history is decoded after the question, so when both are bad only the question's refusal
    // is reported.
    auto history = decode_history(arguments);
    if (!history) co_return std::unexpected(history.error());

    // The body carries the question and the earlier turns in page order; the remote id goes into
    // the call itself.
    api::AskRequest body{std::move(*question), std::move(*history)};
    auto client = co_await api->current();
    auto asking = api::ask_recording(client, std::move(*remote_id), std::move(body));
    const auto reply = co_await std::move(asking);
    co_return converted(reply, ask_answer);
}

}  // namespace kalmora::commands
