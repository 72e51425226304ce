/*
 * Tests the JSON reply decoders, the request encoders and the path-segment encoding from
 * api/messages.hpp. Replies are assembled from small text builders, so each case differs from a
 * valid body by one member. The checks fix the member rules: listed members must have the right
 * JSON type, appear at most once and be present unless optional. Unlisted members are ignored, and
 * a bad nested value fails the whole reply. The last tests run every decoder on very deep nesting
 * and on random or mutated bytes.
 */
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/messages.hpp"
#include "support/refused_remote_ids.hpp"

namespace kalmora::api {
namespace {

using Json = nlohmann::json;

// A complete user object with every required member; name is present here but may be null or
// missing.
const std::string kUser =
    R"({"id":"u1","email":"a@b.de","name":"Anna","role":"member","is_active":true})";
const std::string kTenant = R"({"id":"t1","name":"Kanzlei","slug":"k"})";

// Appends `members` just before the closing brace, so it must start with a comma; an empty string
// leaves out expires_in.
std::string token_reply(const std::string& members) {
    return R"({"access_token":"A","refresh_token":"R","refresh_expires_in":100,"user":)" + kUser +
           R"(,"tenant":)" + kTenant + members + "}";
}

// `extra` is spliced in after the audio object and must start with a comma; the base has no title,
// duration or metadata.
std::string recording(const std::string& extra) {
    return R"({"id":"r1","created_at":"2026-01-01T00:00:00Z","updated_at":"x","state":"completed",)"
           R"("language":"de","source_type":"desktop","audio":{"size_bytes":10,"format":"ogg"})" +
           extra + "}";
}

TEST(ApiMessages, TokenResponseFollowsTheMemberRules) {
    struct Case {
        std::string name;
        std::string body;
        bool decodes;
    };
    // expires_in must be a plain integer literal that fits a signed 64-bit value: -30 passes,
    // while 3600.0, 36e2, a string and the unsigned 64-bit maximum are refused. A repeated listed
    // member fails, but a repeated unlisted one is ignored. Trailing white space is allowed, but
    // trailing text is not.
    const std::vector<Case> cases = {
        {"minimal", token_reply(R"(,"expires_in":3600)"), true},
        {"negative lifetime", token_reply(R"(,"expires_in":-30)"), true},
        {"lifetime with a fraction", token_reply(R"(,"expires_in":3600.0)"), false},
        {"lifetime with an exponent", token_reply(R"(,"expires_in":36e2)"), false},
        {"lifetime as text", token_reply(R"(,"expires_in":"3600")"), false},
        {"lifetime beyond 64 bits", token_reply(R"(,"expires_in":18446744073709551615)"), false},
        {"lifetime missing", token_reply(""), false},
        {"token_type null", token_reply(R"(,"expires_in":1,"token_type":null)"), false},
        {"listed member twice", token_reply(R"(,"expires_in":1,"expires_in":2)"), false},
        {"unlisted member twice", token_reply(R"(,"expires_in":1,"extra":1,"extra":2)"), true},
        {"text after the value", token_reply(R"(,"expires_in":1)") + " x", false},
        {"white space after the value", token_reply(R"(,"expires_in":1)") + " \n", true},
        {"empty body", "", false},
        {"array", "[]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_token_response(c.body).has_value(), c.decodes) << c.name;
    }
    auto decoded = decode_token_response(token_reply(R"(,"expires_in":-30)"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->expires_in, -30);
    // An absent token_type decodes as an empty string, while an explicit null was refused above.
    EXPECT_EQ(decoded->token_type, "");
    EXPECT_EQ(decoded->user.name, "Anna");
    EXPECT_EQ(decoded->tenant.slug, "k");
}

// In a nested user, name may be null or missing, role is required, is_active must be a boolean,
// and a repeated id fails the whole reply.
TEST(ApiMessages, NestedMembersFailTheWholeReply) {
    const auto me = [](const std::string& user) {
        return R"({"user":)" + user + R"(,"tenant":)" + kTenant + "}";
    };
    EXPECT_TRUE(decode_me_response(
        me(R"({"id":"u","email":"e","name":null,"role":"r","is_active":false})")));
    EXPECT_TRUE(decode_me_response(me(R"({"id":"u","email":"e","role":"r","is_active":false})")));
    EXPECT_FALSE(decode_me_response(me(R"({"id":"u","email":"e","is_active":false})")));
    EXPECT_FALSE(decode_me_response(me(R"({"id":"u","email":"e","role":"r","is_active":null})")));
    EXPECT_FALSE(
        decode_me_response(me(R"({"id":"u","id":"v","email":"e","role":"r","is_active":true})")));
    auto no_name = decode_me_response(me(R"({"id":"u","email":"e","role":"r","is_active":true})"));
    ASSERT_TRUE(no_name);
    // A missing name and a null one both end as an empty optional.
    EXPECT_FALSE(no_name->user.name.has_value());
}

TEST(ApiMessages, RecordingResourcesAndLists) {
    auto nulls = decode_recording_envelope(
        R"({"recording":)" +
        recording(R"(,"title":null,"error_message":null,"extra_metadata":null)") + "}");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_FALSE(nulls->recording.title);
    EXPECT_FALSE(nulls->recording.error_message);
    EXPECT_FALSE(nulls->recording.extra_metadata);
    // The availability flags, absent from the body, default to false.
    EXPECT_FALSE(nulls->recording.transcript_available);
    EXPECT_FALSE(nulls->recording.summary_available);

    // Repeats inside an any-value member are not members of a listed type; they are kept as
    // JSON keeps them and leave no trace of the bookkeeping.
    auto meta = decode_recording_envelope(
        R"({"recording":)" +
        recording(R"(,"extra_metadata":{"mandant":"M","mandant":"N","a":{"b":1,"b":2}})") + "}");
    ASSERT_TRUE(meta) << meta.error();
    // Inside an any-value member, the last repeat wins at each depth, and the dump lists keys in
    // sorted order.
    EXPECT_EQ(meta->recording.extra_metadata->dump(), R"({"a":{"b":2},"mandant":"N"})");

    const std::string good = recording("");
    // The replace runs on a fresh copy of the same text, so the offset found in `good` fits it; 15
    // is the length of the quoted key plus ":10".
    const std::string fraction = recording("").replace(
        good.find("\"size_bytes\":10"), 15, "\"size_bytes\":10,\"duration_seconds\":12.5");
    EXPECT_TRUE(decode_recording_list(R"({"items":[]})"));
    EXPECT_TRUE(decode_recording_list(R"({"items":[)" + good + R"(],"next_cursor":null})"));
    // A duration with a fraction makes that item fail, and one bad item fails the whole list.
    EXPECT_FALSE(decode_recording_list(R"({"items":[)" + good + "," + fraction + "]}"));
    EXPECT_FALSE(decode_recording_list(R"({"next_cursor":"c"})"));
    // Both a missing items member and a repeated one are refused; next_cursor may be null or
    // missing.
    EXPECT_FALSE(decode_recording_list(R"({"items":[)" + good + R"(],"items":[]})"));
    EXPECT_FALSE(
        decode_recording_envelope(R"({"recording":)" + recording(R"(,"state":"x")") + "}"));
    auto with_duration_null = decode_recording_envelope(
        R"({"recording":)" +
        recording("").replace(good.find("\"size_bytes\""), 0, "\"duration_seconds\":null,") + "}");
    ASSERT_TRUE(with_duration_null) << with_duration_null.error();
    EXPECT_FALSE(with_duration_null->recording.audio.duration_seconds);
}

TEST(ApiMessages, SummaryAskAndSmallReplies) {
    const std::string summary =
        R"({"content_markdown":"# S","model_used":"m","prompt_version":"1")";
    auto structured_null =
        decode_summary_envelope(R"({"summary":)" + summary + R"(,"content_structured":null}})");
    ASSERT_TRUE(structured_null);
    EXPECT_TRUE(structured_null->summary.content_structured.is_null());
    EXPECT_FALSE(structured_null->summary.is_edited);
    EXPECT_FALSE(decode_summary_envelope(R"({"summary":)" + summary + "}}"));

    auto ask = decode_ask_out(
        R"({"answer":"a","retrieved":1,"citations":[{"recording_id":"r","recording_title":"t",)"
        R"("start":12,"end":13.5,"quote":"q","speaker":null}]})");
    ASSERT_TRUE(ask);
    // An integer start is accepted where a number is expected and read as 12.0.
    EXPECT_EQ(ask->citations.at(0).start, 12.0);
    EXPECT_EQ(ask->citations.at(0).end, 13.5);
    EXPECT_FALSE(ask->citations.at(0).speaker);
    // retrieved must be an integer, so 1.5 fails the reply.
    EXPECT_FALSE(decode_ask_out(R"({"answer":"a","retrieved":1.5,"citations":[]})"));

    EXPECT_TRUE(decode_handover_url(R"({"url":"https://d/x","expires_in_seconds":60})"));
    // expires_in_seconds is required.
    EXPECT_FALSE(decode_handover_url(R"({"url":"https://d/x"})"));
    EXPECT_EQ(decode_consent_list(R"({"items":[{"name":"A","id":1}]})")->items.at(0).name, "A");
    EXPECT_FALSE(decode_consent_list(R"({"items":[{"name":1}]})"));
    EXPECT_EQ(decode_speaker_profile_list(R"({"items":[{"display_name":"B"}]})")->items.size(), 1u);
    EXPECT_TRUE(decode_voice_recognition(R"({"enabled":true,"available":false})")->enabled);
    EXPECT_FALSE(decode_voice_recognition(R"({"enabled":1,"available":false})"));
    EXPECT_TRUE(decode_any_value("null"));
    EXPECT_FALSE(decode_any_value("not json"));
    // A string holding a byte that is not valid UTF-8 is refused like text that is not JSON.
    EXPECT_FALSE(decode_any_value("\"\xff\""));  // invalid UTF-8
}

// Encoded bodies have no white space and keys in sorted order (history before question, method
// before name). An empty HandoverRequest leaves out redirect_to.
TEST(ApiMessages, RequestBodiesAreCompact) {
    EXPECT_EQ(encode(MagicLinkRequest{"a@b.de"}), R"({"email":"a@b.de"})");
    // The quote inside the token is escaped, not closing the string.
    EXPECT_EQ(build_refresh_body("r\"1"), R"({"refresh_token":"r\"1"})");
    EXPECT_EQ(encode(HandoverRequest{}), "{}");
    EXPECT_EQ(encode(HandoverRequest{"/recordings/1"}), R"({"redirect_to":"/recordings/1"})");
    EXPECT_EQ(encode(ConsentCreate{"verbal", "Anna"}), R"({"method":"verbal","name":"Anna"})");
    EXPECT_EQ(encode(AskRequest{"Q", {{"q1", "a1"}}}),
              R"({"history":[{"answer":"a1","question":"q1"}],"question":"Q"})");
    EXPECT_EQ(encode(AskRequest{"Q", {}}), R"({"history":[],"question":"Q"})");
}

TEST(ApiMessages, IdentifiersBecomeOnePathSegment) {
    // Letters, digits and "-_.~" pass unchanged.
    EXPECT_EQ(encode_path_segment("abc-123_X.y~"), "abc-123_X.y~");
    // Every other byte becomes %XX in upper-case hex, so a slash, query or fragment character
    // cannot split the segment.
    EXPECT_EQ(encode_path_segment("a/b?c=d#e f"), "a%2Fb%3Fc%3Dd%23e%20f");
    // Each byte of a multi-byte sequence is escaped on its own, and a literal % is escaped too.
    EXPECT_EQ(encode_path_segment("\xc3\xbc%"), "%C3%BC%25");
    // Dots alone would be read as "this" or "the parent" folder; dots among others are plain.
    EXPECT_EQ(encode_path_segment("."), "%2E");
    EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
    EXPECT_EQ(encode_path_segment("..."), "%2E%2E%2E");
    EXPECT_EQ(encode_path_segment("..a"), "..a");
}

TEST(ApiMessages, RemoteIdentifiersThatCannotNameARecordingAreRefused) {
    // Each listed identifier must fail with exactly invalid_input and its paired message;
    // SCOPED_TRACE names the one that did not.
    for (const auto& [id, text] : test::refused_remote_ids()) {
        SCOPED_TRACE(id);
        EXPECT_EQ(remote_id_segment(id), std::unexpected(AppError::invalid_input(text)));
    }
    // Dots alone are not refused here; they are escaped as encode_path_segment does.
    EXPECT_EQ(remote_id_segment("..."), "%2E%2E%2E");
    EXPECT_EQ(remote_id_segment("rec-1"), "rec-1");
}

// Whether each decoder took the body.
const std::vector<std::function<bool(std::string_view)>>& all_decoders() {
    // Built once and shared, and the position in the list is the decoder index printed by the
    // traces below.
    static const std::vector<std::function<bool(std::string_view)>> decoders = {
        [](std::string_view b) { return decode_token_response(b).has_value(); },
        [](std::string_view b) { return decode_me_response(b).has_value(); },
        [](std::string_view b) { return decode_handover_url(b).has_value(); },
        [](std::string_view b) { return decode_recording_envelope(b).has_value(); },
        [](std::string_view b) { return decode_recording_list(b).has_value(); },
        [](std::string_view b) { return decode_summary_envelope(b).has_value(); },
        [](std::string_view b) { return decode_ask_out(b).has_value(); },
        [](std::string_view b) { return decode_consent_list(b).has_value(); },
        [](std::string_view b) { return decode_speaker_profile_list(b).has_value(); },
        [](std::string_view b) { return decode_voice_recognition(b).has_value(); },
        [](std::string_view b) { return decode_any_value(b).has_value(); },
    };
    return decoders;
}

// Yields `levels` nested empty arrays; nested(2) is "[[]]".
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// Where a service may put a value of any shape, an answer nested without end cannot crash the
// application: no decoder takes more than 64 levels.
TEST(ApiMessages, EveryDecoderRefusesNestingDeeperThan64Levels) {
    // The deep value is placed at the top level, in extra_metadata, in an object inside a list
    // item, in content_structured and in an unlisted token member.
    const auto deep = nested(100'000);
    const std::vector<std::string> bodies = {
        deep,
        R"({"recording":)" + recording(R"(,"extra_metadata":)" + deep) + "}",
        R"({"items":[)" + recording(R"(,"extra_metadata":{"a":)" + deep + "}") + "]}",
        R"({"summary":{"content_markdown":"m","content_structured":)" + deep +
            R"(,"model_used":"x","prompt_version":"1"}})",
        token_reply(R"(,"expires_in":1,"extra":)" + deep),
    };
    for (const auto& body : bodies) {
        // Every decoder sees every body, including shapes it would refuse anyway, so a deep value
        // cannot slip through any of them.
        for (std::size_t i = 0; i < all_decoders().size(); ++i) {
            SCOPED_TRACE(body.substr(0, 40) + " decoder " + std::to_string(i));
            EXPECT_FALSE(all_decoders()[i](body));
        }
    }
    // 64 levels in all are still read; strings holding brackets do not count.
    const std::string brackets(200, '[');
    // The envelope object is level 1 and the recording object level 2, so nested(62) reaches 64 in
    // all and nested(63) reaches 65. The title's 200 brackets sit inside a string.
    auto envelope = decode_recording_envelope(
        R"({"recording":)" +
        recording(R"(,"extra_metadata":)" + nested(62) + R"(,"title":")" + brackets + "\"") + "}");
    ASSERT_TRUE(envelope.has_value()) << envelope.error();
    EXPECT_EQ(envelope->recording.title, brackets);
    EXPECT_FALSE(decode_recording_envelope(R"({"recording":)" +
                                           recording(R"(,"extra_metadata":)" + nested(63)) + "}"));
    // At the top level the limit is the same: 64 arrays are read and 65 are refused.
    EXPECT_TRUE(decode_any_value(nested(64)));
    EXPECT_FALSE(decode_any_value(nested(65)));
}

// Random bytes, and random changes of valid replies, never crash a decoder.
TEST(ApiMessages, DecodersSurviveRandomInput) {
    const auto& decoders = all_decoders();
    const std::vector<std::string> seeds = {
        token_reply(R"(,"expires_in":1)"), R"({"recording":)" + recording("") + "}",
        R"({"items":[)" + recording(R"(,"extra_metadata":{"a":[1,{"b":null}]})") + "]}",
        R"({"answer":"a","retrieved":1,"citations":[]})", R"({"enabled":true,"available":true})"};
    // A fixed seed makes every run feed the same inputs.
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> byte(0, 255);
    std::size_t decoded = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string input;
        if (round % 2 == 0) {
            // Even rounds are random bytes of length 0 to 63; odd rounds overwrite 1 to 4 bytes of
            // a valid seed reply.
            input.resize(static_cast<std::size_t>(random() % 64));
            for (auto& c : input) c = static_cast<char>(byte(random));
        } else {
            // Every seed is non-empty, so the index modulo input.size() below is defined.
            input = seeds[static_cast<std::size_t>(random()) % seeds.size()];
            for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
                input[static_cast<std::size_t>(random()) % input.size()] =
                    static_cast<char>(byte(random));
            }
        }
        for (const auto& decode : decoders) decoded += decode(input) ? 1 : 0;
    }
    // Some mutated replies still decode; the point is that none crashed on the way.
    EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace kalmora::api
