/*
 * Keeps the client's tokens in a map under one mutex and can make the next store fail.
 * store_tokens writes both the map and the client's token slots inside the same lock, and
 * forget_refresh_token drops the refresh token only while the slot still holds the one being
 * forgotten. Tests read the map through item, seed it with set_item and count store attempts with
 * stores.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "api/client.hpp"

namespace kalmora::test {

// The session persistence of the client held in memory, with failures on demand: the real
// keychain cannot be made to fail while storing.
class MemorySession : public api::SessionPersistence {
  public:
    rt::Task<Result<void>> store_tokens(api::TokenSlot access_slot, api::TokenSlot refresh_slot,
                                        std::optional<std::string> access_token,
                                        std::optional<std::string> refresh_token) override {
        {
            std::lock_guard lock(mutex_);
            // Counted before the failure check, so a failed store still counts as an attempt.
            ++stores_;
            if (fail_next_store_) {
                // One-shot: the failing call leaves both the map and the slots as they were.
                fail_next_store_ = false;
                co_return std::unexpected(AppError::internal("keyring write (retry): locked"));
            }
            // An empty optional erases the key, so storing no access token removes "jwt".
            put("jwt", access_token);
            put("refresh_token", refresh_token);
            // Under the lock, as the keychain store sets them.
            api::set_token(access_slot, std::move(access_token));
            api::set_token(refresh_slot, std::move(refresh_token));
        }
        co_return Result<void>{};
    }

    rt::Task<Result<void>> forget_refresh_token(api::TokenSlot refresh_slot,
                                                std::string used) override {
        std::lock_guard lock(mutex_);
        // If a newer refresh token was stored since `used` was read, the slot differs and nothing
        // is removed.
        if (api::read_token(refresh_slot) == used) {
            item_.erase("refresh_token");
            api::clear_token(refresh_slot);
        }
        co_return Result<void>{};
    }

    // Returns a copy taken under the lock.
    std::map<std::string, std::string> item() const {
        std::lock_guard lock(mutex_);
        return item_;
    }
    void set_item(std::map<std::string, std::string> item) {
        std::lock_guard lock(mutex_);
        item_ = std::move(item);
    }
    void fail_next_store() {
        std::lock_guard lock(mutex_);
        fail_next_store_ = true;
    }
    int stores() const {
        std::lock_guard lock(mutex_);
        return stores_;
    }

  private:
    void put(const std::string& key, const std::optional<std::string>& value) {
        if (value) {
            item_[key] = *value;
        } else {
            item_.erase(key);
        }
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::string> item_;
    bool fail_next_store_ = false;
    int stores_ = 0;
};

}  // namespace kalmora::test
