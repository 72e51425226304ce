// The session item in a real Secret Service: gnome-keyring on a D-Bus session bus of this test
// process, read back with secret-tool as a person would.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/session.hpp"
#include "platform/secret/secret_keychain.hpp"
#include "support/secret_service.hpp"

namespace kalmora {
namespace {

using api::SessionMap;

// Registered as a gtest global environment, so gnome-keyring is up before the first test and
// serves every test in this program.
[[maybe_unused]] auto* const service =
    ::testing::AddGlobalTestEnvironment(new test::PrivateSecretService(true));

// Plants raw text in the item the store reads, bypassing the store's encoder so tests can set up
// contents it would never write. The text is spliced between single quotes in a shell command, so
// it must not contain one.
void store_with_secret_tool(const std::string& text) {
    ASSERT_TRUE(test::shell_output(
        "printf '%s' '" + text +
        "' | secret-tool store --label=test service com.kalmora.desktop account session"));
}

class SecretSession : public ::testing::Test {
  protected:
    // Each test starts with no item. Writing an empty map deletes the item, and this succeeds even
    // when there is nothing to delete.
    void SetUp() override { ASSERT_TRUE(store.write_session_item({})); }

    api::SessionStore store{secret::make_secret_keychain()};
};

TEST_F(SecretSession, WritesCompactJsonThatSecretToolReads) {
    // The map is given out of order on purpose; the line below shows secret-tool sees compact text
    // sorted by key.
    ASSERT_TRUE(store.write_session_item({{"refresh_token", "r"}, {"jwt", "a"}, {"api_key", "k"}}));
    EXPECT_EQ(test::secret_tool_lookup("session"),
              R"({"api_key":"k","jwt":"a","refresh_token":"r"})");
    EXPECT_EQ(store.read_session_item(),
              (SessionMap{{"api_key", "k"}, {"jwt", "a"}, {"refresh_token", "r"}}));

    ASSERT_TRUE(store.write_session_item({}));
    EXPECT_EQ(test::secret_tool_lookup("session"), std::nullopt);
    EXPECT_EQ(store.read_session_item(), SessionMap{});
    EXPECT_TRUE(store.write_session_item({})) << "deleting a missing item is no error";
}

// store_tokens reads the item, changes only jwt and refresh_token, and writes it back. "other" and
// api_key survive, and the output is sorted again.
TEST_F(SecretSession, StoringTokensKeepsKeysItDoesNotKnow) {
    store_with_secret_tool(R"({"other":"x","api_key":"k","jwt":"old"})");
    const api::TokenSlot access;
    const api::TokenSlot refresh;
    ASSERT_TRUE(store.store_tokens(access, refresh, "new-a", "new-r"));
    EXPECT_EQ(test::secret_tool_lookup("session"),
              R"({"api_key":"k","jwt":"new-a","other":"x","refresh_token":"new-r"})");
    EXPECT_EQ(api::read_token(access), "new-a");
    EXPECT_EQ(api::read_token(refresh), "new-r");
}

TEST_F(SecretSession, RemovingTheLastKeyDeletesTheItem) {
    const api::TokenSlot access(std::string("a"));
    const api::TokenSlot refresh(std::string("r"));
    ASSERT_TRUE(store.write_session_item({{"jwt", "a"}, {"refresh_token", "r"}}));

    // Only refresh_token goes, so the item shrinks to jwt alone and the access slot keeps "a".
    ASSERT_TRUE(store.forget_refresh_token(refresh));
    EXPECT_EQ(test::secret_tool_lookup("session"), R"({"jwt":"a"})");
    EXPECT_EQ(api::read_token(refresh), std::nullopt);
    EXPECT_EQ(api::read_token(access), "a");

    // api_key was never written, so removing it succeeds without a change. Forgetting the access
    // token then empties the map, which deletes the item.
    ASSERT_TRUE(store.remove_session_key(api::SessionKey::ApiKey));
    ASSERT_TRUE(store.forget_access_token(access));
    EXPECT_EQ(test::secret_tool_lookup("session"), std::nullopt);
    EXPECT_EQ(api::read_token(access), std::nullopt);
}

// Each malformed text reads as an empty map rather than an error. The store that follows starts
// from that empty map, so the item ends up holding only jwt and nothing of the old text.
TEST_F(SecretSession, TextThatIsNotAnObjectOfStringsReadsAsEmptyAndIsReplaced) {
    for (const std::string text : {R"(["a"])", R"({"jwt":1})", R"({"jwt":"a"}x)", "plain"}) {
        store_with_secret_tool(text);
        EXPECT_EQ(store.read_session_item(), SessionMap{}) << text;
    }
    const api::TokenSlot access;
    const api::TokenSlot refresh;
    ASSERT_TRUE(store.store_tokens(access, refresh, "a", std::nullopt));
    EXPECT_EQ(test::secret_tool_lookup("session"), R"({"jwt":"a"})");
}

// Eight threads each make 5 store_tokens calls. Threads 3 and 7 also forget the access token after
// every store. Even threads use store and odd threads use its copy. api_key must survive all these
// read-modify-write cycles, which it would not if any write started from a stale read.
TEST_F(SecretSession, ConcurrentChangesLoseNoUpdate) {
    ASSERT_TRUE(store.write_session_item({{"api_key", "k"}}));
    const api::TokenSlot access;
    const api::TokenSlot refresh;
    // Two handles, as the command path and the upload worker's client hold them.
    const api::SessionStore other = store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const auto& mine = t % 2 == 0 ? store : other;
            for (int i = 0; i < 5; ++i) {
                const auto tag = std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(mine.store_tokens(access, refresh, "a" + tag, "r" + tag));
                if (t % 4 == 3) {
                    EXPECT_TRUE(mine.forget_access_token(access));
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const auto item = store.read_session_item();
    ASSERT_TRUE(item) << item.error().display();
    EXPECT_EQ(item->at("api_key"), "k");
    // The slots were set in the order the item was written, so both tell the same last change.
    const auto jwt = item->find("jwt");
    // jwt is absent when a forget by thread 3 or 7 was the last change; the access slot must then
    // be empty too.
    EXPECT_EQ(api::read_token(access),
              jwt == item->end() ? std::nullopt : std::optional(jwt->second));
    EXPECT_EQ(api::read_token(refresh), item->at("refresh_token"));
}

}  // namespace
}  // namespace kalmora
