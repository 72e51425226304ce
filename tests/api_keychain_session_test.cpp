/*
 * Tests KeychainSessionPersistence against a fake keychain whose single JSON item starts with the
 * text given to it, with both TokenSlot objects read back through read_token. Each asynchronous
 * call is driven to completion with rt::Runtime::block_on before its result is checked. One test
 * stores a pair and forgets the refresh token only when the slot still holds it; the other makes
 * every store fail and checks that neither slot changes.
 */
#include <gtest/gtest.h>

#include "api/keychain_session.hpp"
#include "rt/runtime.hpp"
#include "support/fake_keychain.hpp"

namespace kalmora::api {
namespace {

TEST(KeychainSessionPersistence, StoresAndForgetsThroughTheKeychainItem) {
    auto keychain = std::make_shared<test::FakeKeychain>(R"({"api_key":"k"})");
    KeychainSessionPersistence persistence{SessionStore(keychain)};
    rt::Runtime runtime;
    TokenSlot access;
    TokenSlot refresh;

    ASSERT_TRUE(runtime.block_on(persistence.store_tokens(access, refresh, "a1", "r1")));
    // The api_key member already in the item is kept, and the tokens are added beside it as jwt
    // and refresh_token.
    EXPECT_EQ(keychain->text(), R"({"api_key":"k","jwt":"a1","refresh_token":"r1"})");
    EXPECT_EQ(read_token(access), "a1");
    EXPECT_EQ(read_token(refresh), "r1");

    // A token the slot no longer holds (a sign-in stored another one) is not forgotten.
    ASSERT_TRUE(runtime.block_on(persistence.forget_refresh_token(refresh, "r0")));
    EXPECT_EQ(keychain->text(), R"({"api_key":"k","jwt":"a1","refresh_token":"r1"})");
    EXPECT_EQ(read_token(refresh), "r1");

    // Forgetting the token the slot does hold drops only refresh_token from the item; jwt stays
    // and the slot becomes empty.
    ASSERT_TRUE(runtime.block_on(persistence.forget_refresh_token(refresh, "r1")));
    EXPECT_EQ(keychain->text(), R"({"api_key":"k","jwt":"a1"})");
    EXPECT_FALSE(read_token(refresh));
}

TEST(KeychainSessionPersistence, AFailedWriteLeavesTheSlotsAlone) {
    auto keychain = std::make_shared<test::FakeKeychain>();
    keychain->fail({.store = {"locked", "still locked"}});
    KeychainSessionPersistence persistence{SessionStore(keychain)};
    rt::Runtime runtime;
    TokenSlot access("old");
    TokenSlot refresh;

    // The write is refused, so the call's result carries an error instead of a value.
    const auto stored = runtime.block_on(persistence.store_tokens(access, refresh, "a1", "r1"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), AppError::Kind::Internal);
    // Keychain failures surface as Internal errors whose text starts with the "keyring " prefix;
    // the text is printed when the check fails.
    EXPECT_TRUE(stored.error().text().starts_with("keyring ")) << stored.error().text();
    // Slots change only after the keychain write succeeds, so the old access token survives.
    EXPECT_EQ(read_token(access), "old");
    EXPECT_FALSE(read_token(refresh));
}

}  // namespace
}  // namespace kalmora::api
