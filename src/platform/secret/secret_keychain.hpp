#pragma once

#include <chrono>
#include <memory>

#include "api/keychain.hpp"

namespace kalmora::secret {

// How long one call may wait for the Secret Service, an unlock prompt included.
inline constexpr std::chrono::milliseconds kCallLimit{20'000};

// The session item in the Secret Service's default collection, found by the attributes
// `service` = "com.kalmora.desktop" and `account` = "session". Every call runs off the calling
// thread and gives up after `limit`.
std::shared_ptr<api::Keychain> make_secret_keychain(std::chrono::milliseconds limit = kCallLimit);

}  // namespace kalmora::secret
