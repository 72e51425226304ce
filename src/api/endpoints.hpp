#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "api/client.hpp"
#include "api/messages.hpp"
#include "base/error.hpp"
#include "rt/task.hpp"

namespace kalmora::api {

// The core service's endpoints as the application calls them. Calls marked "bearer" follow the
// authenticated request pattern; the others send no credential and are never repeated. Each takes
// the client by value: copies share the tokens, so this costs a string copy and keeps the call
// independent of the caller's lifetime. Calls with a recording's service identifier refuse one
// that cannot name a recording (`remote_id_segment`) before any request.

// POST /v1/auth/magic-link/request (reply not read).
rt::Task<Result<void>> request_magic_link(ApiClient client, MagicLinkRequest body);
// POST /v1/auth/magic-link/verify.
rt::Task<Result<TokenResponse>> verify_magic_link(ApiClient client, MagicLinkVerify body);
// POST /v1/auth/logout with the refresh token (reply not read).
rt::Task<Result<void>> revoke_session(ApiClient client, std::string refresh_token);
// Bearer: POST /v1/auth/handover/issue.
rt::Task<Result<HandoverUrl>> issue_handover(ApiClient client, HandoverRequest body);
// Bearer: GET /v1/me.
rt::Task<Result<MeResponse>> get_me(ApiClient client);
// Bearer: GET /v1/recordings?limit=N, N from 1 to 100.
rt::Task<Result<RecordingListResponse>> list_recordings(ApiClient client, int limit);
// Bearer: GET /v1/recordings/{id}, the upload road's status poll: a refresh the service refuses
// ends as NotAuthenticated (`FailedRefresh::RefusalEndsSignIn`). `cancel` as in `ApiRequest`.
rt::Task<Result<RecordingEnvelope>> get_server_recording(
    ApiClient client, std::string remote_id,
    std::shared_ptr<const std::atomic<bool>> cancel = nullptr);
// Bearer: DELETE /v1/recordings/{id} (reply not read).
rt::Task<Result<void>> delete_server_recording(ApiClient client, std::string remote_id);
// Bearer: GET and PATCH /v1/recordings/{id}/summary.
rt::Task<Result<SummaryEnvelope>> get_summary(ApiClient client, std::string remote_id);
rt::Task<Result<SummaryEnvelope>> update_summary(ApiClient client, std::string remote_id,
                                                 SummaryUpdate body);
// Bearer: POST /v1/recordings/{id}/ask.
rt::Task<Result<AskOut>> ask_recording(ApiClient client, std::string remote_id, AskRequest body);
// Bearer: GET and POST /v1/consents; the reply of adding is read as any JSON value and dropped.
rt::Task<Result<ConsentListResponse>> list_consents(ApiClient client);
rt::Task<Result<void>> add_consent(ApiClient client, ConsentCreate body);
// Bearer: GET /v1/speaker-profiles.
rt::Task<Result<SpeakerProfileListResponse>> list_speaker_profiles(ApiClient client);
// Bearer: GET /v1/tenants/current/voice-recognition.
rt::Task<Result<VoiceRecognitionOut>> get_voice_recognition(ApiClient client);

}  // namespace kalmora::api
