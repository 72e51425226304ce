/*
 * Defines the service's endpoints as coroutines that take an ApiClient by value, build an
 * ApiRequest with make_request, and pick one of the client's roads. Sign-in calls go
 * unauthenticated through send_without_body or check_response with Credential::None. Bearer calls
 * go through read_bearer, which is read_authenticated followed by decode_reply, or through
 * send_authenticated when the reply is not read. Every per-recording path is built by
 * recording_path, which checks the identifier with remote_id_segment so that a bad one fails
 * before any request is sent.
 */
#include "api/endpoints.hpp"

#include <utility>

namespace kalmora::api {

namespace {

// Headers and form start empty, and the timeout stays at kApiRequestTimeout.
ApiRequest make_request(std::string method, std::string path,
                        std::optional<std::string> json_body = std::nullopt) {
    ApiRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.json_body = std::move(json_body);
    return request;
}

// Refused before any request when the identifier cannot name one recording.
Result<std::string> recording_path(const std::string& remote_id, std::string_view suffix = {}) {
    auto segment = remote_id_segment(remote_id);
    if (!segment) return std::unexpected(segment.error());
    // For example, a valid identifier with suffix "/ask" becomes "/v1/recordings/<segment>/ask".
    return "/v1/recordings/" + *segment + std::string(suffix);
}

// The client copy is held by the coroutine itself across its suspensions; copies share the slots
// and the refresh lock with the caller's client.
template <typename T>
rt::Task<Result<T>> read_bearer(ApiClient client, ApiRequest request,
                                Decoded<T> (*decoder)(std::string_view),
                                FailedRefresh failed_refresh = FailedRefresh::AsAnswered) {
    const auto body = co_await client.read_authenticated(std::move(request), failed_refresh);
    co_return decode_reply(body, decoder);
}

}  // namespace

// The reply body is not read, so any 2xx counts as success.
rt::Task<Result<void>> request_magic_link(ApiClient client, MagicLinkRequest body) {
    auto request = make_request("POST", "/v1/auth/magic-link/request", encode(body));
    co_return co_await client.send_without_body(std::move(request), Credential::None);
}

// Only decodes the tokens; storing them is left to the caller.
rt::Task<Result<TokenResponse>> verify_magic_link(ApiClient client, MagicLinkVerify body) {
    auto request = make_request("POST", "/v1/auth/magic-link/verify", encode(body));
    const auto reply = co_await client.check_response(std::move(request), Credential::None);
    co_return decode_reply(reply, decode_token_response);
}

// The refresh token goes in the body, and no bearer is sent.
rt::Task<Result<void>> revoke_session(ApiClient client, std::string refresh_token) {
    auto request = make_request("POST", "/v1/auth/logout", build_refresh_body(refresh_token));
    co_return co_await client.send_without_body(std::move(request), Credential::None);
}

rt::Task<Result<HandoverUrl>> issue_handover(ApiClient client, HandoverRequest body) {
    auto request = make_request("POST", "/v1/auth/handover/issue", encode(body));
    co_return co_await read_bearer(std::move(client), std::move(request), decode_handover_url);
}

rt::Task<Result<MeResponse>> get_me(ApiClient client) {
    auto request = make_request("GET", "/v1/me");
    co_return co_await read_bearer(std::move(client), std::move(request), decode_me_response);
}

rt::Task<Result<RecordingListResponse>> list_recordings(ApiClient client, int limit) {
    // The limit is sent as a decimal in the query string as given.
    auto request = make_request("GET", "/v1/recordings?limit=" + std::to_string(limit));
    co_return co_await read_bearer(std::move(client), std::move(request), decode_recording_list);
}

// RefusalEndsSignIn ends the sign-in only when the service refuses the refresh token; other
// refresh failures keep their own error.
rt::Task<Result<RecordingEnvelope>> get_server_recording(
    ApiClient client, std::string remote_id, std::shared_ptr<const std::atomic<bool>> cancel) {
    const auto path = recording_path(remote_id);
    if (!path) co_return std::unexpected(path.error());
    auto request = make_request("GET", *path);
    // The cancel flag is passed to the HTTP request; no other endpoint here sets one.
    request.cancel = std::move(cancel);
    co_return co_await read_bearer(std::move(client), std::move(request), decode_recording_envelope,
                                   FailedRefresh::RefusalEndsSignIn);
}

rt::Task<Result<void>> delete_server_recording(ApiClient client, std::string remote_id) {
    const auto path = recording_path(remote_id);
    if (!path) co_return std::unexpected(path.error());
    auto request = make_request("DELETE", *path);
    // Uses send_authenticated, so the reply is not read and a failed refresh is reported as
    // answered.
    co_return co_await client.send_authenticated(std::move(request));
}

rt::Task<Result<SummaryEnvelope>> get_summary(ApiClient client, std::string remote_id) {
    const auto path = recording_path(remote_id, "/summary");
    if (!path) co_return std::unexpected(path.error());
    auto request = make_request("GET", *path);
    co_return co_await read_bearer(std::move(client), std::move(request), decode_summary_envelope);
}

rt::Task<Result<SummaryEnvelope>> update_summary(ApiClient client, std::string remote_id,
                                                 SummaryUpdate body) {
    const auto path = recording_path(remote_id, "/summary");
    if (!path) co_return std::unexpected(path.error());
    // The PATCH reply carries the updated summary and is decoded like a GET.
    auto request = make_request("PATCH", *path, encode(body));
    co_return co_await read_bearer(std::move(client), std::move(request), decode_summary_envelope);
}

rt::Task<Result<AskOut>> ask_recording(ApiClient client, std::string remote_id, AskRequest body) {
    const auto path = recording_path(remote_id, "/ask");
    if (!path) co_return std::unexpected(path.error());
    auto request = make_request("POST", *path, encode(body));
    co_return co_await read_bearer(std::move(client), std::move(request), decode_ask_out);
}

rt::Task<Result<ConsentListResponse>> list_consents(ApiClient client) {
    auto request = make_request("GET", "/v1/consents");
    co_return co_await read_bearer(std::move(client), std::move(request), decode_consent_list);
}

rt::Task<Result<void>> add_consent(ApiClient client, ConsentCreate body) {
    auto request = make_request("POST", "/v1/consents", encode(body));
    // The reply still has to decode as some value, or the call fails, even though its content is
    // thrown away.
    const auto reply =
        co_await read_bearer(std::move(client), std::move(request), decode_any_value);
    if (!reply) co_return std::unexpected(reply.error());
    co_return Result<void>{};
}

rt::Task<Result<SpeakerProfileListResponse>> list_speaker_profiles(ApiClient client) {
    auto request = make_request("GET", "/v1/speaker-profiles");
    co_return co_await read_bearer(std::move(client), std::move(request),
                                   decode_speaker_profile_list);
}

rt::Task<Result<VoiceRecognitionOut>> get_voice_recognition(ApiClient client) {
    // Takes no identifier; the path names the current tenant.
    auto request = make_request("GET", "/v1/tenants/current/voice-recognition");
    co_return co_await read_bearer(std::move(client), std::move(request), decode_voice_recognition);
}

}  // namespace kalmora::api
