// A real gnome-keyring whose default collection is locked: lookups then see nothing, so reads and
// changes must fail rather than take the item for missing, and nothing may go to a plain file.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "api/session.hpp"
#include "platform/secret/secret_keychain.hpp"
#include "support/secret_service.hpp"

namespace kalmora {
namespace {

auto* const service = static_cast<test::PrivateSecretService*>(
    ::testing::AddGlobalTestEnvironment(new test::PrivateSecretService(true)));

void lock_default_collection() {
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(secrets, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    const auto locked = secret_service_lock_sync(secrets, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(secrets);
    ASSERT_TRUE(locked) << (error != nullptr ? error->message : "");
}

bool any_file_contains(const std::filesystem::path& dir, const std::string& needle) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string content(std::istreambuf_iterator<char>(file), {});
        if (content.find(needle) != std::string::npos) return true;
    }
    return false;
}

TEST(SecretLocked, ReadsAndChangesFailWithoutTouchingSlotsOrFiles) {
    const api::SessionStore store(secret::make_secret_keychain());
    ASSERT_TRUE(store.write_session_item({{"jwt", "stored-a"}, {"refresh_token", "stored-r"}}));
    lock_default_collection();
    EXPECT_EQ(test::secret_tool_lookup("session"), std::nullopt) << "a lookup sees nothing";

    EXPECT_EQ(store.read_session_item().error(),
              AppError::internal("keyring read: the keyring holding the item is locked"));
    const api::TokenSlot access(std::string("stored-a"));
    const api::TokenSlot refresh(std::string("stored-r"));
    const auto stored =
        store.store_tokens(access, refresh, "plaintext-probe-a", "plaintext-probe-r");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), AppError::Kind::Internal);
    EXPECT_TRUE(stored.error().text().starts_with("keyring ")) << stored.error().text();
    EXPECT_FALSE(store.forget_access_token(access));
    // The hidden item is not taken for missing when the store that follows fails.
    const auto written = store.write_session_item({{"jwt", "plaintext-probe-a"}});
    ASSERT_FALSE(written);
    EXPECT_TRUE(
        written.error().text().ends_with("; cleanup: the keyring holding the item is locked"))
        << written.error().text();
    EXPECT_FALSE(store.write_session_item({}));
    EXPECT_EQ(api::read_token(access), "stored-a");
    EXPECT_EQ(api::read_token(refresh), "stored-r");

    // The keyring's folder, the home of this test, got no token in plain text.
    EXPECT_FALSE(any_file_contains(service->dir(), "plaintext-probe"));
}

}  // namespace
}  // namespace kalmora
