#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kalmora::api {

// ---- Request bodies (encoded compactly) ----

struct MagicLinkRequest {
    std::string email;
};
struct MagicLinkVerify {
    std::string token;
};
struct HandoverRequest {
    std::optional<std::string> redirect_to;
};
struct SummaryUpdate {
    std::string content_markdown;
};
struct AskTurnIn {
    std::string question;
    std::string answer;
};
struct AskRequest {
    std::string question;
    std::vector<AskTurnIn> history;
};
struct ConsentCreate {
    std::string method;
    std::string name;
};

std::string encode(const MagicLinkRequest& body);
std::string encode(const MagicLinkVerify& body);
// `RefreshRequest` and `LogoutRequest`: {"refresh_token": ...}.
std::string build_refresh_body(std::string_view refresh_token);
std::string encode(const HandoverRequest& body);
std::string encode(const SummaryUpdate& body);
std::string encode(const AskRequest& body);
std::string encode(const ConsentCreate& body);

// ---- Reply types ----

struct UserOut {
    std::string id;
    std::string email;
    std::optional<std::string> name;
    std::string role;
    bool is_active = false;
};

struct TenantOut {
    std::string id;
    std::string name;
    std::string slug;
};

struct TokenResponse {
    std::string access_token;
    std::int64_t expires_in = 0;
    std::string refresh_token;
    std::int64_t refresh_expires_in = 0;
    std::string token_type;
    UserOut user;
    TenantOut tenant;
};

struct MeResponse {
    UserOut user;
    TenantOut tenant;
};

struct HandoverUrl {
    std::string url;
    std::int64_t expires_in_seconds = 0;
};

struct AudioInfo {
    std::optional<std::int64_t> duration_seconds;
    std::int64_t size_bytes = 0;
    std::string format;
};

struct RecordingResource {
    std::string id;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> title;
    std::string state;
    std::string language;
    std::string source_type;
    AudioInfo audio;
    bool transcript_available = false;
    bool summary_available = false;
    std::optional<std::string> error_message;
    std::optional<nlohmann::json> extra_metadata;
};

struct RecordingEnvelope {
    RecordingResource recording;
};

struct RecordingListResponse {
    std::vector<RecordingResource> items;
    std::optional<std::string> next_cursor;
};

struct SummaryOut {
    std::string content_markdown;
    nlohmann::json content_structured;
    std::string model_used;
    std::string prompt_version;
    bool is_edited = false;
};

struct SummaryEnvelope {
    SummaryOut summary;
};

struct AskCitationOut {
    std::string recording_id;
    std::string recording_title;
    std::optional<std::string> mandant;
    std::optional<std::string> speaker;
    double start = 0;
    double end = 0;
    std::string quote;
};

struct AskOut {
    std::string answer;
    std::vector<AskCitationOut> citations;
    std::int64_t retrieved = 0;
};

struct ConsentResource {
    std::string name;
};
struct ConsentListResponse {
    std::vector<ConsentResource> items;
};

struct SpeakerProfileResource {
    std::string display_name;
};
struct SpeakerProfileListResponse {
    std::vector<SpeakerProfileResource> items;
};

struct VoiceRecognitionOut {
    bool enabled = false;
    bool available = false;
};

// The error is why the reply did not decode: for tests, never shown (the error text is fixed).
template <typename T>
using Decoded = std::expected<T, std::string>;

// Strict decoders of whole reply bodies: unknown members are ignored; a missing required member,
// a wrong type, an integer written with a fraction or exponent, a listed member given twice,
// invalid UTF-8 or text after the value fail the whole reply.
Decoded<TokenResponse> decode_token_response(std::string_view body);
Decoded<MeResponse> decode_me_response(std::string_view body);
Decoded<HandoverUrl> decode_handover_url(std::string_view body);
Decoded<RecordingEnvelope> decode_recording_envelope(std::string_view body);
Decoded<RecordingListResponse> decode_recording_list(std::string_view body);
Decoded<SummaryEnvelope> decode_summary_envelope(std::string_view body);
Decoded<AskOut> decode_ask_out(std::string_view body);
Decoded<ConsentListResponse> decode_consent_list(std::string_view body);
Decoded<SpeakerProfileListResponse> decode_speaker_profile_list(std::string_view body);
Decoded<VoiceRecognitionOut> decode_voice_recognition(std::string_view body);
// Any JSON value (the reply of creating a consent, which is dropped).
Decoded<nlohmann::json> decode_any_value(std::string_view body);

// A remote identifier as one path segment: everything but letters, digits and - . _ ~ is
// percent-encoded, so it cannot add segments or a query; so are the dots of an identifier made of
// dots alone, which a path would otherwise take for "this" or "the parent" folder.
std::string encode_path_segment(std::string_view identifier);

// The path segment of a recording's service identifier; `InvalidInput` for one that cannot name a
// recording and would address its whole collection or the level above: empty, "." or "..".
Result<std::string> remote_id_segment(std::string_view remote_id);

}  // namespace kalmora::api
