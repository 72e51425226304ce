/*
 * Drives the API endpoint functions against the fixture's in-process fake core service. Each test
 * seeds or scripts the fake, calls an endpoint through `run`, then checks both the decoded reply
 * and the raw requests the fake recorded under a "METHOD path-template" key. Most tests begin with
 * sign_in so calls carry a bearer token; others put a token into the access slot with set_token. A
 * scripted reply replaces the fake's normal answer on one route, which lets tests inject
 * malformed, non-JSON or deeply nested bodies.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "api/endpoints.hpp"
#include "fake_service/client_fixture.hpp"
#include "support/refused_remote_ids.hpp"

namespace kalmora::api {
namespace {

using test::FakeCoreService;
using test::ScriptedReply;

// Adds nothing to the fixture; it only gives TEST_F a suite name, and gtest builds a fresh
// fixture, client and fake for each test.
class ApiEndpointsTest : public test::ApiClientFixture {};

TEST_F(ApiEndpointsTest, SignInAndSessionCalls) {
    // The magic-link request is made before any token is set, so the sent request must carry no
    // authorization header.
    ASSERT_TRUE(run(request_magic_link(client, MagicLinkRequest{"anna@example.com"})));
    EXPECT_EQ(service.requested_emails(), std::vector<std::string>{"anna@example.com"});
    // Recorded requests are grouped by method and path template; at(0) is the first one of that
    // kind.
    const auto sent = service.requests("POST /v1/auth/magic-link/request").at(0);
    EXPECT_EQ(sent.headers.at("content-type"), "application/json");
    EXPECT_FALSE(sent.headers.contains("authorization"));

    const auto link = service.add_magic_link("anna@example.com");
    auto tokens = run(verify_magic_link(client, MagicLinkVerify{link}));
    ASSERT_TRUE(tokens) << tokens.error().display();
    EXPECT_EQ(tokens->user.email, "anna@example.com");
    EXPECT_EQ(tokens->tenant.name, "Kanzlei Beispiel");
    // A link verifies only once: the error text joins the HTTP status, the service code and the
    // message, and the code is also readable on its own.
    auto reused = run(verify_magic_link(client, MagicLinkVerify{link}));
    EXPECT_EQ(reused.error().text(), "HTTP 400: INVALID_TOKEN: link expired or used");
    EXPECT_EQ(reused.error().service_code(), "INVALID_TOKEN");

    // get_me is authenticated, so the access token from the verify reply must go into the slot the
    // client reads.
    set_token(access, tokens->access_token);
    auto me = run(get_me(client));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->user.id, "user-1");

    // Revocation is checked on the fake's side, since the client keeps no record of it.
    ASSERT_TRUE(run(revoke_session(client, tokens->refresh_token)));
    EXPECT_FALSE(service.refresh_token_valid(tokens->refresh_token));
}

// The id must travel as one percent-encoded segment: "/" becomes %2F, "?" %3F, "=" %3D and a space
// %20, while the fake decodes it back to the same id.
TEST_F(ApiEndpointsTest, RecordingCallsEncodeTheIdentifierAsOneSegment) {
    sign_in();
    const std::string odd_id = "a/b?c=d e";
    service.add_recording(FakeCoreService::make_recording(odd_id, "2026-03-01T10:00:00Z"));
    service.add_recording(FakeCoreService::make_recording("newer", "2026-04-01T10:00:00Z"));

    auto list = run(list_recordings(client, 100));
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->items.size(), 2u);
    // The recording with the later timestamp (April) comes first, ahead of the March one.
    EXPECT_EQ(list->items[0].id, "newer");
    EXPECT_EQ(list->items[0].extra_metadata->at("mandant"), "Müller GmbH");
    // The limit argument appears as a query parameter on the plain collection path.
    EXPECT_EQ(service.requests("GET /v1/recordings").at(0).target, "/v1/recordings?limit=100");

    auto one = run(get_server_recording(client, odd_id));
    ASSERT_TRUE(one) << one.error().display();
    EXPECT_EQ(one->recording.id, odd_id);
    const auto sent = service.requests("GET /v1/recordings/{id}").at(0);
    EXPECT_EQ(sent.target, "/v1/recordings/a%2Fb%3Fc%3Dd%20e");
    EXPECT_EQ(sent.id, odd_id);

    // After deletion the same lookup fails with the fake's 404, exposed both as an HTTP status and
    // as a service code.
    ASSERT_TRUE(run(delete_server_recording(client, odd_id)));
    auto gone = run(get_server_recording(client, odd_id));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().http_status(), 404);
    EXPECT_EQ(gone.error().service_code(), "NOT_FOUND");
}

// The list is reloaded every few seconds: an answer nested without end must be an ordinary
// decode failure, and so must an error body of that kind be ordinary text.
TEST_F(ApiEndpointsTest, AnAnswerNestedWithoutEndIsRefusedNotWalked) {
    set_token(access, service.sign_in().access_token);
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const auto recording = FakeCoreService::make_recording("r1", "2026-12-01T10:00:00Z").dump();
    // substr drops the closing brace of the dumped recording, so an extra_metadata key holding the
    // 100,000-deep array can be appended and the object closed again.
    service.script(
        "GET /v1/recordings",
        ScriptedReply::raw(200, R"({"items":[)" + recording.substr(0, recording.size() - 1) +
                                    R"(,"extra_metadata":)" + deep + "}]}"));
    auto listed = run(list_recordings(client, 50));
    ASSERT_FALSE(listed.has_value());
    // The decoder refuses the depth with the generic decode message, not a crash or deep
    // recursion.
    EXPECT_EQ(listed.error(), AppError::api("decode: error decoding response body"));

    service.script("GET /v1/recordings", ScriptedReply::text(500, deep));
    auto failed = run(list_recordings(client, 50));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().http_status(), 500);
    // The error body is kept as text and cut to its first 512 characters, so "HTTP 500: " is
    // followed by 512 opening brackets.
    EXPECT_EQ(failed.error().text(), "HTTP 500: " + deep.substr(0, 512));
}

TEST_F(ApiEndpointsTest, ProcessingStatesFollowTheScript) {
    sign_in();
    // "queued" is never seen: the first lookup already returns the first scripted state.
    service.add_recording(FakeCoreService::make_recording("r1", "2026-03-01T10:00:00Z", "queued"));
    service.script_states("r1", {"processing", "failed"});
    EXPECT_EQ(run(get_server_recording(client, "r1"))->recording.state, "processing");
    auto failed = run(get_server_recording(client, "r1"));
    EXPECT_EQ(failed->recording.state, "failed");
    EXPECT_EQ(failed->recording.error_message, "transcription failed");
    // Once the scripted states are used up, the last one keeps being returned.
    EXPECT_EQ(run(get_server_recording(client, "r1"))->recording.state, "failed");
}

TEST_F(ApiEndpointsTest, SummariesAndQuestions) {
    sign_in();
    service.add_recording(FakeCoreService::make_recording("r1", "2026-03-01T10:00:00Z"));
    // With no summary stored yet, the lookup fails with 404.
    auto missing = run(get_summary(client, "r1"));
    EXPECT_EQ(missing.error().http_status(), 404);

    // content_structured is null here, and the decoder must still accept the summary.
    service.set_summary("r1", {{"content_markdown", "# Alt"},
                               {"content_structured", nullptr},
                               {"model_used", "m"},
                               {"prompt_version", "3"}});
    EXPECT_EQ(run(get_summary(client, "r1"))->summary.content_markdown, "# Alt");
    // The PATCH body carries only content_markdown; is_edited comes back set by the fake.
    auto updated = run(update_summary(client, "r1", SummaryUpdate{"# Neu"}));
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->summary.content_markdown, "# Neu");
    EXPECT_TRUE(updated->summary.is_edited);
    EXPECT_EQ(service.requests("PATCH /v1/recordings/{id}/summary").at(0).body,
              R"({"content_markdown":"# Neu"})");

    // The request holds a question and one earlier question-answer pair; the fake echoes the
    // question and cites a segment starting at 12.0 seconds.
    auto answer = run(ask_recording(client, "r1", AskRequest{"Was?", {{"Wer?", "Anna"}}}));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->answer, "Antwort auf: Was?");
    EXPECT_EQ(answer->citations.at(0).start, 12.0);
}

TEST_F(ApiEndpointsTest, ChoicesConsentsAndHandover) {
    sign_in();
    ASSERT_TRUE(run(add_consent(client, ConsentCreate{"verbal", "Anna"})));
    EXPECT_EQ(service.requests("POST /v1/consents").at(0).body,
              R"({"method":"verbal","name":"Anna"})");
    // A success status with a non-JSON body still fails, as an ordinary decode error.
    service.script("POST /v1/consents", ScriptedReply::raw(201, "created"));
    EXPECT_EQ(run(add_consent(client, ConsentCreate{"verbal", "Ben"})).error().text(),
              "decode: error decoding response body");
    EXPECT_EQ(run(list_consents(client))->items.at(0).name, "Anna");

    service.add_speaker_profile("Ben");
    EXPECT_EQ(run(list_speaker_profiles(client))->items.at(0).display_name, "Ben");
    // The two flags are expected back as enabled false and available true.
    service.set_voice_recognition(false, true);
    auto voice = run(get_voice_recognition(client));
    EXPECT_FALSE(voice->enabled);
    EXPECT_TRUE(voice->available);

    // The reply's URL must start with the dashboard handover address followed by a code query
    // parameter.
    auto handover = run(issue_handover(client, HandoverRequest{"/recordings/r1"}));
    ASSERT_TRUE(handover);
    EXPECT_TRUE(handover->url.starts_with("https://dashboard.example/auth/handover?code="));
    EXPECT_EQ(service.requests("POST /v1/auth/handover/issue").at(0).body,
              R"({"redirect_to":"/recordings/r1"})");
}

// The multipart facility the upload builds on: parts in order, the file streamed with its
// declared size, and the service's de-duplication by idempotency key.
TEST_F(ApiEndpointsTest, MultipartUploadsAreDeduplicatedByKey) {
    sign_in();
    const auto audio = dir / "rec-1.ogg";
    const std::string bytes(10'000, '\x4f');
    // The 10,000-byte audio file is written into the fixture's temporary directory before any
    // upload.
    std::ofstream(audio, std::ios::binary) << bytes;

    // A fresh request is built on each call because read_authenticated takes it by move.
    const auto upload = [&] {
        ApiRequest request;
        request.method = "POST";
        request.path = "/v1/recordings";
        request.timeout = kUploadRequestTimeout;
        request.headers.push_back({"X-Idempotency-Key", "local-1"});
        FormPart file;
        file.name = "audio";
        file.file = audio;
        // The declared size lets the body length be known in advance: the sent request has a
        // content-length and no chunked transfer-encoding.
        file.file_size = bytes.size();
        file.file_name = "rec-1.ogg";
        file.content_type = "audio/ogg";
        request.form.push_back(file);
        // Text parts fill the aggregate in order: name, value, no file path, size zero, empty file
        // name and content type.
        request.form.push_back({"language", "de", std::nullopt, 0, "", ""});
        request.form.push_back({"source_type", "desktop", std::nullopt, 0, "", ""});
        // An empty title is still sent as its own part, with an empty value.
        request.form.push_back({"title", "", std::nullopt, 0, "", ""});
        return run(client.read_authenticated(std::move(request)));
    };
    // With the token expired, the first upload is refused, renewed and resent, so the two uploads
    // make three POSTs, each with the same idempotency key.
    service.expire_access_tokens();  // the first attempt is refused and sent again
    auto first = decode_reply(upload(), decode_recording_envelope);
    ASSERT_TRUE(first) << first.error().display();
    auto second = decode_reply(upload(), decode_recording_envelope);
    ASSERT_TRUE(second);
    // The same key yields the same recording, and the fake creates only one.
    EXPECT_EQ(first->recording.id, second->recording.id);
    EXPECT_EQ(service.recordings_created(), 1u);
    EXPECT_EQ(first->recording.audio.size_bytes, 10'000);
    EXPECT_EQ(first->recording.title, "");

    const auto sent = service.requests("POST /v1/recordings");
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& request : sent) EXPECT_EQ(request.headers.at("x-idempotency-key"), "local-1");
    // sent[1] is the resent first upload; it must carry the whole file again in declared part
    // order.
    const auto& parts = sent[1].form;
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0], (std::pair<std::string, std::string>{"audio", bytes}));
    EXPECT_EQ(parts[1].first, "language");
    EXPECT_EQ(parts[2].first, "source_type");
    EXPECT_EQ(parts[3], (std::pair<std::string, std::string>{"title", ""}));
    EXPECT_EQ(sent[1].form_files.at("audio"), "rec-1.ogg");
    EXPECT_EQ(sent[1].form_types.at("audio"), "audio/ogg");
    EXPECT_EQ(sent[1].headers.at("content-length").empty(), false);
    EXPECT_FALSE(sent[1].headers.contains("transfer-encoding"));
}

TEST_F(ApiEndpointsTest, StatusRequestEncodesTheIdAndDecodesStrictly) {
    sign_in();
    service.add_recording(FakeCoreService::make_recording("a/b?c", "2026-12-01T10:00:00Z"));
    auto reply = run(get_server_recording(client, "a/b?c"));
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(reply->recording.id, "a/b?c");
    EXPECT_EQ(service.requests("GET /v1/recordings/{id}").back().target,
              "/v1/recordings/a%2Fb%3Fc");

    auto broken = FakeCoreService::make_recording("r1", "2026-12-01T10:00:00Z");
    // Without the required state field the recording no longer decodes, so the whole reply fails.
    broken.erase("state");
    service.script("GET /v1/recordings/{id}",
                   ScriptedReply::raw(200, nlohmann::json{{"recording", broken}}.dump()));
    auto undecodable = run(get_server_recording(client, "r1"));
    ASSERT_FALSE(undecodable.has_value());
    EXPECT_EQ(undecodable.error().text(), "decode: error decoding response body");

    // An expired sign-in is renewed once here too.
    service.expire_access_tokens();
    // The expired token is renewed once and the lookup then succeeds.
    auto renewed = run(get_server_recording(client, "a/b?c"));
    ASSERT_TRUE(renewed.has_value()) << renewed.error().display();
}

// The worker polls with the id the service gave; one that names no recording is never sent.
TEST_F(ApiEndpointsTest, StatusRequestRefusesIdsThatNameNoRecording) {
    sign_in();
    // Each entry pairs an id with the exact error text expected for it.
    for (const auto& [id, text] : test::refused_remote_ids()) {
        auto reply = run(get_server_recording(client, id));
        ASSERT_FALSE(reply.has_value()) << id;
        EXPECT_EQ(reply.error().kind(), AppError::Kind::InvalidInput) << id;
        EXPECT_EQ(reply.error().text(), text);
    }
    // Every refused id fails locally as InvalidInput, before any request reaches the fake.
    EXPECT_TRUE(service.requests("GET /v1/recordings/{id}").empty());
    // Three dots are a name: sent, with the dots escaped.
    service.add_recording(FakeCoreService::make_recording("...", "2026-12-01T10:00:00Z"));
    auto dots = run(get_server_recording(client, "..."));
    ASSERT_TRUE(dots.has_value()) << dots.error().display();
    EXPECT_EQ(service.requests("GET /v1/recordings/{id}").back().target,
              "/v1/recordings/%2E%2E%2E");
}

}  // namespace
}  // namespace kalmora::api
