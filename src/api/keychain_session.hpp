#pragma once

#include "api/client.hpp"
#include "api/session.hpp"

namespace kalmora::api {

// Keeps the client's refreshed tokens in the keychain item. Keychain calls block (a provider may
// wait for an unlock), so each runs on the blocking pool; the keychain backend bounds its time.
class KeychainSessionPersistence final : public SessionPersistence {
  public:
    explicit KeychainSessionPersistence(SessionStore store) : store_(std::move(store)) {}

    rt::Task<Result<void>> store_tokens(TokenSlot access_slot, TokenSlot refresh_slot,
                                        std::optional<std::string> access_token,
                                        std::optional<std::string> refresh_token) override;
    rt::Task<Result<void>> forget_refresh_token(TokenSlot refresh_slot, std::string used) override;

  private:
    SessionStore store_;
};

}  // namespace kalmora::api
