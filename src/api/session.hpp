#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/keychain.hpp"
#include "base/error.hpp"

namespace kalmora::api {

// A shared cell holding one optional token: copies of the handle see the same token, so a token
// replaced by the client is seen by every holder.
class TokenSlot {
  public:
    explicit TokenSlot(std::optional<std::string> token = std::nullopt)
        : cell_(std::make_shared<Cell>(std::move(token))) {}

  private:
    struct Cell {
        explicit Cell(std::optional<std::string> t) : token(std::move(t)) {}
        std::shared_mutex lock;
        std::optional<std::string> token;
    };

    friend std::optional<std::string> read_token(const TokenSlot& slot);
    friend void set_token(const TokenSlot& slot, std::optional<std::string> token);
    friend bool clear_token_if(const TokenSlot& slot, std::string_view expected);

    std::shared_ptr<Cell> cell_;
};

inline std::optional<std::string> read_token(const TokenSlot& slot) {
    std::shared_lock lock(slot.cell_->lock);
    return slot.cell_->token;
}

inline void set_token(const TokenSlot& slot, std::optional<std::string> token) {
    std::unique_lock lock(slot.cell_->lock);
    slot.cell_->token = std::move(token);
}

inline void clear_token(const TokenSlot& slot) {
    set_token(slot, std::nullopt);
}

// Empties the slot only while it still holds `expected`, so a token stored meanwhile survives.
inline bool clear_token_if(const TokenSlot& slot, std::string_view expected) {
    std::unique_lock lock(slot.cell_->lock);
    if (slot.cell_->token != expected) return false;
    slot.cell_->token.reset();
    return true;
}

// The decoded keychain item: key to value, ordered by key.
using SessionMap = std::map<std::string, std::string>;

// The keys of the item this application uses.
enum class SessionKey { Jwt, RefreshToken, ApiKey };
std::string_view session_key_name(SessionKey key);

// The stored text of the item: compact JSON, members in key order.
std::expected<std::string, std::string> encode_session_map(const SessionMap& map);
// The map held by the text; empty for anything but a JSON object whose values are all strings.
SessionMap decode_session_map(std::string_view text);

// The sign-in session in the keychain. Copies share one keychain and one lock, which every
// operation holds for its whole read-modify-write, so two changes of the item never interleave.
// Failures are `Internal` errors whose texts begin with "keyring ".
class SessionStore {
  public:
    explicit SessionStore(std::shared_ptr<Keychain> keychain);

    // Empty when there is no item.
    Result<SessionMap> read_session_item() const;
    // An empty map deletes the item.
    Result<void> write_session_item(const SessionMap& map) const;
    Result<void> remove_session_key(SessionKey key) const;

    // Writes both tokens (an absent one removes its key), then fills the slots. On failure the
    // slots keep what they held.
    Result<void> store_tokens(const TokenSlot& access_slot, const TokenSlot& refresh_slot,
                              std::optional<std::string> access_token,
                              std::optional<std::string> refresh_token) const;
    // Removes the key, then empties the slot; on failure the slot is left alone.
    Result<void> forget_access_token(const TokenSlot& access_slot) const;
    Result<void> forget_refresh_token(const TokenSlot& refresh_slot) const;
    // The same only while the slot still holds `used`; otherwise nothing changes. The slots are
    // set under the item's lock, so a sign-in storing new tokens cannot fall in between.
    Result<void> forget_refresh_token_if(const TokenSlot& refresh_slot,
                                         std::string_view used) const;

  private:
    struct Shared;
    Result<SessionMap> read_locked() const;
    Result<void> write_locked(const SessionMap& map) const;
    Result<void> forget(SessionKey key, const TokenSlot& slot) const;
    Result<void> remove_key_locked(SessionKey key) const;

    std::shared_ptr<Shared> shared_;
};

}  // namespace kalmora::api
