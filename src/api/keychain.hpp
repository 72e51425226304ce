#pragma once

#include <expected>
#include <optional>
#include <string>

namespace kalmora::api {

// Where the sign-in session is kept in the system keychain.
inline constexpr const char* kKeychainService = "com.kalmora.desktop";
inline constexpr const char* kKeychainAccount = "session";

// A keychain failure: the backend's one-line description.
template <typename T>
using KeychainResult = std::expected<T, std::string>;

// The one keychain item of the sign-in session. Calls block until the keychain answers; a
// backend that can hang bounds its own calls.
class Keychain {
  public:
    virtual ~Keychain() = default;

    // Reaches the keychain that holds the item.
    virtual KeychainResult<void> open() = 0;
    // The stored text; nullopt when there is no item.
    virtual KeychainResult<std::optional<std::string>> get() = 0;
    // Creates the item or replaces its text.
    virtual KeychainResult<void> store(const std::string& text) = 0;
    // True when an item was deleted, false when there was none.
    virtual KeychainResult<bool> remove() = 0;
};

}  // namespace kalmora::api
