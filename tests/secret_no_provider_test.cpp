// A session bus on which no Secret Service runs: every operation is a "keyring entry" error and
// the slots keep their tokens.
#include <gtest/gtest.h>

#include "api/session.hpp"
#include "platform/secret/secret_keychain.hpp"
#include "support/secret_service.hpp"

namespace kalmora {
namespace {

[[maybe_unused]] auto* const service =
    ::testing::AddGlobalTestEnvironment(new test::PrivateSecretService(false));

TEST(SecretNoProvider, EveryOperationIsAnEntryError) {
    const api::SessionStore store(secret::make_secret_keychain());
    const api::TokenSlot access(std::string("a"));
    const api::TokenSlot refresh(std::string("r"));
    const std::vector<Result<void>> changes{
        store.store_tokens(access, refresh, "new-a", "new-r"),
        store.forget_access_token(access),
        store.write_session_item({}),
    };
    const auto read = store.read_session_item();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), AppError::Kind::Internal);
    EXPECT_TRUE(read.error().text().starts_with("keyring entry: ")) << read.error().text();
    for (const auto& change : changes) {
        ASSERT_FALSE(change);
        EXPECT_EQ(change.error(), read.error());
    }
    EXPECT_EQ(api::read_token(access), "a");
    EXPECT_EQ(api::read_token(refresh), "r");
}

}  // namespace
}  // namespace kalmora
