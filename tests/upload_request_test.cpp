/*
 * Tests upload_file against the fixture's fake service. Each test signs in, writes an audio file
 * into the fixture's folder, uploads it and inspects the requests the service recorded. They cover
 * the order of the multipart form, the key and length headers, file name and type rules, and a
 * missing file. They also cover one refresh and resend after an expired token, how refresh
 * failures and error statuses map to AppError, and cancelling a slow transfer through the shared
 * flag.
 */
#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_service/client_fixture.hpp"
#include "support/log_capture.hpp"
#include "upload/request.hpp"

namespace kalmora::upload {
namespace {

using test::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// The fake service counts and scripts requests under these method-and-path keys.
constexpr const char* kUpload = "POST /v1/recordings";
constexpr const char* kRefresh = "POST /v1/auth/refresh";

class UploadRequestTest : public test::ApiClientFixture {
  protected:
    std::filesystem::path write_audio(const std::string& name, const std::string& bytes) {
        const auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    Result<api::RecordingEnvelope> upload(const std::filesystem::path& path, UploadForm form,
                                          CancelFlag cancel = nullptr) {
        return run(upload_file(client, path, std::move(form), std::move(cancel)));
    }
};

TEST_F(UploadRequestTest, StreamsTheFormInItsOrderWithKeyAndLength) {
    sign_in();
    const std::string audio(100'000, '\x7f');
    const auto path = write_audio("rec-local.ogg", audio);
    auto reply = upload(path, {"Planung", R"({"mandant":"A"})", "rec-local"});
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(reply->recording.state, "processing");

    const auto sent = service.requests(kUpload);
    ASSERT_EQ(sent.size(), 1u);
    const auto& request = sent.front();
    // Parts must arrive in this order. Language and source_type are filled in although the form
    // does not give them.
    EXPECT_THAT(request.form, ElementsAre(Pair("audio", audio), Pair("language", "de"),
                                          Pair("source_type", "desktop"), Pair("title", "Planung"),
                                          Pair("metadata", R"({"mandant":"A"})")));
    EXPECT_EQ(request.form_files.at("audio"), "rec-local.ogg");
    EXPECT_EQ(request.form_types.at("audio"), "audio/ogg");
    // Text parts carry no type of their own.
    EXPECT_EQ(request.form_types.size(), 1u);
    EXPECT_EQ(request.headers.at("x-idempotency-key"), "rec-local");
    EXPECT_THAT(request.headers.at("content-type"), StartsWith("multipart/form-data; boundary="));
    // A known content-length and no transfer-encoding show the body is sent with its size
    // announced rather than chunked.
    EXPECT_TRUE(request.headers.contains("content-length"));
    EXPECT_FALSE(request.headers.contains("transfer-encoding"));
    // The length also covers boundaries and the text parts, so it exceeds the 100 000 audio bytes.
    EXPECT_GT(std::stoull(request.headers.at("content-length")), audio.size());
}

TEST_F(UploadRequestTest, TitleAndMetadataPartsOnlyWhenGiven) {
    sign_in();
    const auto path = write_audio("a.wav", "RIFF");
    struct Case {
        std::optional<std::string> title;
        std::optional<std::string> metadata;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {"audio", "language", "source_type"}},
        {"", std::nullopt, {"audio", "language", "source_type", "title"}},
        {std::nullopt, "{}", {"audio", "language", "source_type", "metadata"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // Each case uses its own idempotency key, k0 to k2, and reads the newest upload request.
        ASSERT_TRUE(upload(path, {cases[i].title, cases[i].metadata, "k" + std::to_string(i)}));
        const auto request = service.requests(kUpload).back();
        std::vector<std::string> names;
        for (const auto& [name, content] : request.form) names.push_back(name);
        EXPECT_EQ(names, cases[i].names);
        // An empty title is still sent as the fourth part, after audio, language and source_type.
        if (cases[i].title) {
            EXPECT_EQ(request.form[3].second, "");
        }
    }
}

TEST_F(UploadRequestTest, FileNameAndTypeRules) {
    struct Case {
        std::string path;
        std::string name;
        std::string type;
    };
    // Extensions match case-sensitively, so .OGG falls back to audio/wav like a file without an
    // extension. A path ending in a slash has no name and gets recording.bin. A byte that is not
    // valid UTF-8 becomes EF BF BD, the encoding of U+FFFD.
    const std::vector<Case> cases = {
        {"/x/id.ogg", "id.ogg", "audio/ogg"},
        {"/x/id.OGG", "id.OGG", "audio/wav"},
        {"/x/id.opus", "id.opus", "audio/ogg"},
        {"/x/id.m4a", "id.m4a", "audio/mp4"},
        {"/x/id.mp3", "id.mp3", "audio/mpeg"},
        {"/x/id", "id", "audio/wav"},
        {"/x/id.wav", "id.wav", "audio/wav"},
        {"/x/", "recording.bin", "audio/wav"},
        {"/x/a\xff.wav", "a\xEF\xBF\xBD.wav", "audio/wav"},
        {"/x/a.\xff", "a.\xEF\xBF\xBD", "audio/wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(upload_file_name(c.path), c.name);
        EXPECT_EQ(upload_content_type(c.path), c.type);
    }
    // The same rules reach the service.
    sign_in();
    ASSERT_TRUE(upload(write_audio("b\xff.opus", "x"), {std::nullopt, std::nullopt, "k"}));
    const auto request = service.requests(kUpload).back();
    EXPECT_EQ(request.form_files.at("audio"), "b\xEF\xBF\xBD.opus");
    EXPECT_EQ(request.form_types.at("audio"), "audio/ogg");
}

TEST_F(UploadRequestTest, MissingFileIsAnIoErrorAndSendsNothing) {
    sign_in();
    auto reply = upload(dir.path() / "absent.ogg", {std::nullopt, std::nullopt, "k"});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), AppError::Kind::IoError);
    EXPECT_EQ(reply.error().text(), "No such file or directory");
    EXPECT_EQ(service.count(kUpload), 0u);
}

TEST_F(UploadRequestTest, ExpiredSignInIsRefreshedOnceAndResentWithTheSameKey) {
    const auto first = sign_in();
    // From here the service refuses the current access token, so the first send is refused and a
    // refresh follows.
    service.expire_access_tokens();
    const auto path = write_audio("r.ogg", "abc");
    auto reply = upload(path, {std::nullopt, std::nullopt, "same-key"});
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    const auto sent = service.requests(kUpload);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer " + first.access_token);
    EXPECT_NE(sent[1].headers.at("authorization"), sent[0].headers.at("authorization"));
    // The resend uses the token stored by the refresh, read back through api::read_token.
    EXPECT_EQ(sent[1].headers.at("authorization"), "Bearer " + *api::read_token(access));
    EXPECT_EQ(sent[0].headers.at("x-idempotency-key"), "same-key");
    EXPECT_EQ(sent[1].headers.at("x-idempotency-key"), "same-key");
    // The resend carries the whole file again, not an empty body left over from the first send.
    EXPECT_EQ(sent[1].form.front().second, "abc");

    // A resend refused again is the answer; there is no third request.
    service.script(kUpload, ScriptedReply::unauthorized());
    service.script(kUpload, ScriptedReply::unauthorized());
    auto refused = upload(path, {std::nullopt, std::nullopt, "other"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::NotAuthenticated);
    EXPECT_EQ(service.count(kUpload), 4u);
}

TEST_F(UploadRequestTest, OnlyARefusedRefreshEndsTheSignInAndNothingIsResent) {
    using Kind = AppError::Kind;
    struct Case {
        std::string name;
        ScriptedReply refresh;
        Kind kind;
        std::optional<int> status;
    };
    // Refresh answers of 400, 401 and 403 become NotAuthenticated without a status. Server errors,
    // timeouts and rate limits stay ApiError with their status, and a cut-off answer has none.
    const std::vector<Case> cases = {
        {"401", ScriptedReply::unauthorized(), Kind::NotAuthenticated, std::nullopt},
        {"400", ScriptedReply::error(400, "INVALID_TOKEN", "unknown"), Kind::NotAuthenticated,
         std::nullopt},
        {"403", ScriptedReply::error(403, "REVOKED", "revoked"), Kind::NotAuthenticated,
         std::nullopt},
        {"503", ScriptedReply::error(503, "UNAVAILABLE", "later"), Kind::ApiError, 503},
        {"500", ScriptedReply::text(500, "oops"), Kind::ApiError, 500},
        {"408", ScriptedReply::error(408, "TIMEOUT", "slow"), Kind::ApiError, 408},
        {"429", ScriptedReply::too_many_requests(3), Kind::ApiError, 429},
        // The connection breaks in the middle of the answer.
        {"cut off", ScriptedReply::cut(), Kind::ApiError, std::nullopt},
    };
    const auto path = write_audio("r.ogg", "abc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in();
        service.expire_access_tokens();
        // Only the refresh is scripted; the upload itself is refused because its token has
        // expired.
        service.script(kRefresh, c.refresh);
        const auto before = service.count(kUpload);
        auto reply = upload(path, {std::nullopt, std::nullopt, "k"});
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().kind(), c.kind);
        EXPECT_EQ(reply.error().http_status(), c.status);
        // Exactly one more upload is counted, so after a failed refresh nothing is resent,
        // whatever the refresh answered.
        EXPECT_EQ(service.count(kUpload), before + 1);
    }
}

TEST_F(UploadRequestTest, ErrorStatusesKeepStatusCodeAndRetryAfter) {
    sign_in();
    const auto path = write_audio("r.ogg", "abc");
    service.script(kUpload, ScriptedReply::too_many_requests(7));
    auto limited = upload(path, {std::nullopt, std::nullopt, "k"});
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error().kind(), AppError::Kind::ApiError);
    EXPECT_EQ(limited.error().http_status(), 429);
    // The Retry-After of the scripted 429 reply is carried into the error as 7.
    EXPECT_EQ(limited.error().retry_after(), 7);

    service.script(kUpload, ScriptedReply::error(413, "TOO_LARGE", "zu groß"));
    auto large = upload(path, {std::nullopt, std::nullopt, "k"});
    ASSERT_FALSE(large.has_value());
    // The error text joins status, code and message in this form, and a 413 carries no retry hint.
    EXPECT_EQ(large.error().text(), "HTTP 413: TOO_LARGE: zu groß");
    EXPECT_EQ(large.error().retry_after(), std::nullopt);
}

TEST_F(UploadRequestTest, CancelFlagAbortsARunningTransfer) {
    sign_in();
    const auto path = write_audio("r.ogg", "abc");
    // The reply is held back 4 seconds, leaving time to cancel while the transfer runs.
    service.script(kUpload, ScriptedReply::slow(std::chrono::seconds(4)));
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([&] {
        // The thread polls every 5 ms until the service has seen the upload, so the flag is set
        // during the transfer rather than before it starts.
        while (service.count(kUpload) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel->store(true);
    });
    auto reply = upload(path, {std::nullopt, std::nullopt, "k"}, cancel);
    canceller.join();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), AppError::Kind::ApiError);
    // A cancelled transfer shows up as a send error, not as a separate kind.
    EXPECT_THAT(reply.error().text(), StartsWith("send: "));
}

}  // namespace
}  // namespace kalmora::upload
