/*
 * Runs the session store's blocking keychain calls on the blocking pool and awaits them, so a
 * coroutine never blocks on the keychain itself. Slots, tokens and the store are handed to
 * `rt::spawn_blocking` as arguments, and each worker lambda only forwards them to the matching
 * `SessionStore` call.
 */
#include "api/keychain_session.hpp"

#include "rt/runtime.hpp"

namespace kalmora::api {

rt::Task<Result<void>> KeychainSessionPersistence::store_tokens(
    TokenSlot access_slot, TokenSlot refresh_slot, std::optional<std::string> access_token,
    std::optional<std::string> refresh_token) {
    co_return co_await rt::spawn_blocking(
        [](const SessionStore& store, const TokenSlot& access, const TokenSlot& refresh,
           std::optional<std::string> access_value, std::optional<std::string> refresh_value) {
            return store.store_tokens(access, refresh, std::move(access_value),
                                      std::move(refresh_value));
        },
        store_, std::move(access_slot), std::move(refresh_slot), std::move(access_token),
        std::move(refresh_token));
}

rt::Task<Result<void>> KeychainSessionPersistence::forget_refresh_token(TokenSlot refresh_slot,
                                                                        std::string used) {
    // The token that was actually used goes to the store's `forget_refresh_token_if`, so the
    // forget is conditioned on that value.
    co_return co_await rt::spawn_blocking(
        [](const SessionStore& store, const TokenSlot& refresh, const std::string& token) {
            return store.forget_refresh_token_if(refresh, token);
        },
        store_, std::move(refresh_slot), std::move(used));
}

}  // namespace kalmora::api
