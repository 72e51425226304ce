// The session operations over a scripted keychain: the failures a real Secret Service cannot be
// made to produce on demand, and the time limit around a provider that never answers.
#include <chrono>

#include <gtest/gtest.h>

#include "api/session.hpp"
#include "platform/secret/time_limit.hpp"
#include "support/fake_keychain.hpp"

namespace kalmora {
namespace {

using api::SessionMap;
using api::SessionStore;
using test::FakeKeychain;

// Every fake keychain here starts with this item. It is in the compact, key-ordered form that
// encode_session_map produces, so a case expecting the item untouched can compare the text
// exactly.
const std::string kStored = R"({"api_key":"k","jwt":"old-a","refresh_token":"old-r"})";

// One scripted write: the failures queued on the fake before the call, the map to write, the
// expected display of the error (nullopt means success) and the keychain text afterwards (nullopt
// means no item).
struct WriteCase {
    const char* name;
    FakeKeychain::Failures failures;
    SessionMap map;
    std::optional<std::string> error;  // the display of the expected error
    std::optional<std::string> item;   // what the keychain holds afterwards
};

// The expected texts and items show the write sequence. An open failure is an "entry" error. An
// empty map deletes the item, and a failed delete is a "delete" error. A failed store triggers a
// cleanup delete and one retry. If the cleanup fails, both messages are joined and the old item
// stays. If the retry fails, the error says "(retry)" and no item is left, because the cleanup
// already removed it.
TEST(SessionWrite, FailuresGiveTheirTextsAndLeaveTheItemAsDocumented) {
    const SessionMap tokens{{"jwt", "a"}};
    const std::vector<WriteCase> cases{
        {"entry", {.open = {"no bus"}}, tokens, "Internal error: keyring entry: no bus", kStored},
        {"delete", {.remove = {"busy"}}, {}, "Internal error: keyring delete: busy", kStored},
        {"retry works", {.store = {"damaged"}}, tokens, std::nullopt, R"({"jwt":"a"})"},
        {"cleanup fails",
         {.store = {"damaged"}, .remove = {"denied"}},
         tokens,
         "Internal error: keyring write: damaged; cleanup: denied",
         kStored},
        {"retry fails",
         {.store = {"damaged", "still damaged"}},
         tokens,
         "Internal error: keyring write (retry): still damaged",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh fake, so scripted failures or a changed item from one case cannot
        // reach the next.
        auto keychain = std::make_shared<FakeKeychain>(kStored);
        keychain->fail(c.failures);
        const auto written = SessionStore(keychain).write_session_item(c.map);
        if (c.error) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().kind(), AppError::Kind::Internal);
            EXPECT_EQ(written.error().display(), *c.error);
        } else {
            EXPECT_TRUE(written) << written.error().display();
        }
        // This is checked on both paths. For example, "retry fails" expects nullopt although the
        // write failed, because the cleanup had already deleted kStored.
        EXPECT_EQ(keychain->text(), c.item);
    }
}

// A lone 0xff byte is never valid UTF-8. Encoding therefore fails with its own "encode" stage
// before anything is stored, and the item keeps its old text.
TEST(SessionWrite, AValueThatIsNotUtf8IsAnEncodeErrorAndNothingIsStored) {
    auto keychain = std::make_shared<FakeKeychain>(kStored);
    const auto written = SessionStore(keychain).write_session_item({{"jwt", "\xff"}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), AppError::Kind::Internal);
    EXPECT_TRUE(written.error().text().starts_with("keyring encode: ")) << written.error().text();
    EXPECT_EQ(keychain->text(), kStored);
}

// Only a missing item reads as an empty map, as the last line shows with a fake holding no text. A
// failed get or open is reported as an error carrying the name of its stage.
TEST(SessionRead, FailuresOtherThanAMissingItemAreErrors) {
    auto keychain = std::make_shared<FakeKeychain>(kStored);
    keychain->fail({.get = {"denied"}});
    const SessionStore store(keychain);
    EXPECT_EQ(store.read_session_item().error(), AppError::internal("keyring read: denied"));
    keychain->fail({.open = {"no provider"}});
    EXPECT_EQ(store.read_session_item().error(), AppError::internal("keyring entry: no provider"));
    EXPECT_EQ(SessionStore(std::make_shared<FakeKeychain>()).read_session_item(), SessionMap{});
}

// Only a single JSON object whose values are all strings decodes; for a repeated key the later
// value wins, and surrounding blanks are allowed. Everything else decodes to an empty map, never
// to an error: arrays, numbers, null values, trailing text, a second document, empty or non-JSON
// text, a bare string and invalid UTF-8.
TEST(SessionCodec, DecodesOnlyObjectsOfStrings) {
    const std::vector<std::pair<std::string, SessionMap>> cases{
        {R"( {"jwt":"a","refresh_token":"r"} )", {{"jwt", "a"}, {"refresh_token", "r"}}},
        {R"({"jwt":"a","jwt":"b"})", {{"jwt", "b"}}},
        {R"({})", {}},
        {R"(["jwt","a"])", {}},
        {R"({"jwt":1})", {}},
        {R"({"jwt":"a","x":null})", {}},
        {R"({"jwt":"a"} {})", {}},
        {R"({"jwt":"a"}x)", {}},
        {"", {}},
        {"not json", {}},
        {"\"jwt\"", {}},
        {"{\"jwt\":\"\xff\"}", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(api::decode_session_map(text), expected) << text;
}

// Keys come out sorted whatever the input order, with no blanks. The quote is escaped, while "/"
// and "ü" are written as they are.
TEST(SessionCodec, EncodesCompactlyInKeyOrder) {
    EXPECT_EQ(
        api::encode_session_map({{"refresh_token", "r"}, {"jwt", "a\"b/ü"}, {"api_key", "k"}}),
        R"({"api_key":"k","jwt":"a\"b/ü","refresh_token":"r"})");
}

// The old tokens are placed in the slots so the end can show they are still there. Two scripted
// store failures exhaust the first attempt and its retry, so the retry's text is the error.
TEST(SessionTokens, AKeychainFailureLeavesTheSlotsAlone) {
    auto keychain = std::make_shared<FakeKeychain>(kStored);
    const SessionStore store(keychain);
    const api::TokenSlot access(std::string("old-a"));
    const api::TokenSlot refresh(std::string("old-r"));

    keychain->fail({.store = {"locked", "locked"}});
    EXPECT_EQ(store.store_tokens(access, refresh, "new-a", "new-r").error(),
              AppError::internal("keyring write (retry): locked"));
    // A get failure alone is enough to make each forget fail, and the failure is queued again
    // before each call.
    keychain->fail({.get = {"locked"}});
    EXPECT_FALSE(store.forget_access_token(access));
    keychain->fail({.get = {"locked"}});
    EXPECT_FALSE(store.forget_refresh_token(refresh));
    EXPECT_EQ(api::read_token(access), "old-a");
    EXPECT_EQ(api::read_token(refresh), "old-r");
}

// The access slot starts empty. Passing nullopt for refresh removes refresh_token from the item
// and clears its slot, while "new-a" replaces jwt and api_key is kept.
TEST(SessionTokens, AbsentTokensRemoveTheirKeysAndAbsentKeysWriteNothing) {
    auto keychain = std::make_shared<FakeKeychain>(kStored);
    const SessionStore store(keychain);
    const api::TokenSlot access;
    const api::TokenSlot refresh(std::string("old-r"));

    ASSERT_TRUE(store.store_tokens(access, refresh, "new-a", std::nullopt));
    EXPECT_EQ(keychain->text(), R"({"api_key":"k","jwt":"new-a"})");
    EXPECT_EQ(api::read_token(access), "new-a");
    EXPECT_EQ(api::read_token(refresh), std::nullopt);

    // A write now would fail twice and report it.
    keychain->fail({.store = {"x", "y"}});
    // Both keys are already gone, so these calls succeed even though any store would fail: when
    // nothing changes, nothing is written.
    EXPECT_TRUE(store.remove_session_key(api::SessionKey::RefreshToken));
    EXPECT_TRUE(store.forget_refresh_token(refresh));
    // With no failures scripted, the next writes go through.
    keychain->fail({});
    ASSERT_TRUE(store.remove_session_key(api::SessionKey::ApiKey));
    ASSERT_TRUE(store.forget_access_token(access));
    // Removing api_key and then jwt leaves an empty map, which deletes the item instead of storing
    // "{}".
    EXPECT_EQ(keychain->text(), std::nullopt);
    EXPECT_EQ(api::read_token(access), std::nullopt);
}

// with_time_limit bounds each keychain call at 50 ms. hang() makes the fake block until release(),
// so the first open never answers in time.
TEST(SessionTimeLimit, AHangingProviderGivesAnErrorAndQueuedCallsAreDropped) {
    auto fake = std::make_shared<FakeKeychain>(kStored);
    const SessionStore store(secret::with_time_limit(fake, std::chrono::milliseconds(50)));
    const api::TokenSlot access(std::string("old-a"));
    const api::TokenSlot refresh(std::string("old-r"));
    fake->hang();

    // The limit appears in the message in seconds: 50 ms is shown as "0.05 s".
    EXPECT_EQ(store.read_session_item().error(),
              AppError::internal("keyring entry: no answer from the keychain within 0.05 s"));
    // Queued behind the hung call, given up before it started.
    EXPECT_FALSE(store.store_tokens(access, refresh, "new-a", "new-r"));
    EXPECT_EQ(api::read_token(access), "old-a");

    // Once released, the hung call finishes and later calls reach the fake again.
    fake->release();
    const auto read = store.read_session_item();
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->at("jwt"), "old-a");
    // The hung open, then the open and get of the last read: the dropped store never ran.
    EXPECT_EQ(fake->calls(), 3);
}

}  // namespace
}  // namespace kalmora
