/*
 * Keeps the sign-in tokens in a single keychain item holding a JSON object of string values, and
 * mirrors the two tokens into shared TokenSlot cells. Every public operation takes the shared
 * mutex and then works through the *_locked helpers, which read, change and write back the whole
 * item. Those helpers must run only with the mutex held and must not call a public method, since
 * std::mutex is not recursive. Slots change only after the keychain write has succeeded.
 */
#include "api/session.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"

namespace kalmora::api {

// Shared by a store and all its copies, so the one mutex serialises every keychain access made
// through any of them.
struct SessionStore::Shared {
    std::mutex lock;
    std::shared_ptr<Keychain> keychain;
};

namespace {

AppError keyring_error(std::string_view what, const std::string& description) {
    return AppError::internal(fmt::format("keyring {}: {}", what, description));
}

}  // namespace

std::string_view session_key_name(SessionKey key) {
    switch (key) {
        case SessionKey::Jwt:
            return "jwt";
        case SessionKey::RefreshToken:
            return "refresh_token";
        case SessionKey::ApiKey:
            return "api_key";
    }
    // Reached only for a value outside the enum, which gets an empty name.
    return {};
}

std::expected<std::string, std::string> encode_session_map(const SessionMap& map) {
    try {
        // nlohmann's object keeps keys in byte order, the order the item is written in.
        return nlohmann::json(map).dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

SessionMap decode_session_map(std::string_view text) {
    // A repeated key keeps its last value, as the item's format allows.
    if (!json_depth_within_limit(text)) return {};
    // Parsing without exceptions yields a discarded value on bad text, which fails is_object. A
    // single non-string member empties the whole map rather than being skipped.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return {};
    SessionMap map;
    for (const auto& [key, member] : value.items()) {
        if (!member.is_string()) return {};
        map.emplace(key, member.get<std::string>());
    }
    return map;
}

SessionStore::SessionStore(std::shared_ptr<Keychain> keychain)
    : shared_(std::make_shared<Shared>()) {
    shared_->keychain = std::move(keychain);
}

Result<SessionMap> SessionStore::read_session_item() const {
    std::lock_guard lock(shared_->lock);
    return read_locked();
}

Result<void> SessionStore::write_session_item(const SessionMap& map) const {
    std::lock_guard lock(shared_->lock);
    return write_locked(map);
}

Result<void> SessionStore::remove_session_key(SessionKey key) const {
    std::lock_guard lock(shared_->lock);
    return remove_key_locked(key);
}

Result<void> SessionStore::store_tokens(const TokenSlot& access_slot, const TokenSlot& refresh_slot,
                                        std::optional<std::string> access_token,
                                        std::optional<std::string> refresh_token) const {
    std::lock_guard lock(shared_->lock);
    // The item is read first so that keys other than the two tokens, such as api_key, survive the
    // write.
    auto map = read_locked();
    if (!map) return std::unexpected(map.error());
    const auto put = [&map](SessionKey key, const std::optional<std::string>& token) {
        const std::string name(session_key_name(key));
        if (token) {
            (*map)[name] = *token;
        } else {
            map->erase(name);
        }
    };
    put(SessionKey::Jwt, access_token);
    put(SessionKey::RefreshToken, refresh_token);
    if (auto written = write_locked(*map); !written) return written;
    // Set under the lock, so the slots end in the order the item was written.
    set_token(access_slot, std::move(access_token));
    set_token(refresh_slot, std::move(refresh_token));
    return {};
}

Result<void> SessionStore::forget_access_token(const TokenSlot& access_slot) const {
    return forget(SessionKey::Jwt, access_slot);
}

Result<void> SessionStore::forget_refresh_token(const TokenSlot& refresh_slot) const {
    return forget(SessionKey::RefreshToken, refresh_slot);
}

Result<void> SessionStore::forget_refresh_token_if(const TokenSlot& refresh_slot,
                                                   std::string_view used) const {
    std::lock_guard lock(shared_->lock);
    // An empty slot never equals `used`, so in that case nothing is removed.
    if (read_token(refresh_slot) != used) return {};
    if (auto removed = remove_key_locked(SessionKey::RefreshToken); !removed) return removed;
    // clear_token_if compares again because set_token can change the slot without taking the
    // item's mutex.
    clear_token_if(refresh_slot, used);
    return {};
}

Result<void> SessionStore::forget(SessionKey key, const TokenSlot& slot) const {
    std::lock_guard lock(shared_->lock);
    if (auto removed = remove_key_locked(key); !removed) return removed;
    clear_token(slot);
    return {};
}

Result<void> SessionStore::remove_key_locked(SessionKey key) const {
    auto map = read_locked();
    if (!map) return std::unexpected(map.error());
    // An absent key writes nothing, so forgetting twice touches the keychain for writing only
    // once.
    if (map->erase(std::string(session_key_name(key))) == 0) return {};
    return write_locked(*map);
}

Result<SessionMap> SessionStore::read_locked() const {
    Keychain& keychain = *shared_->keychain;
    if (auto opened = keychain.open(); !opened)
        return std::unexpected(keyring_error("entry", opened.error()));
    const auto text = keychain.get();
    if (!text) return std::unexpected(keyring_error("read", text.error()));
    // A missing item reads as an empty map. Text that does not decode also reads as empty, so the
    // next write replaces it with only the new keys.
    if (!*text) return SessionMap{};
    return decode_session_map(**text);
}

Result<void> SessionStore::write_locked(const SessionMap& map) const {
    Keychain& keychain = *shared_->keychain;
    if (auto opened = keychain.open(); !opened)
        return std::unexpected(keyring_error("entry", opened.error()));
    // An empty map deletes the item rather than storing "{}", so reading it back also gives an
    // empty map.
    if (map.empty()) {
        const auto removed = keychain.remove();
        if (!removed) return std::unexpected(keyring_error("delete", removed.error()));
        return {};
    }
    const auto text = encode_session_map(map);
    if (!text) return std::unexpected(keyring_error("encode", text.error()));
    const auto stored = keychain.store(*text);
    if (stored) return {};
    // A store can fail on a damaged item: delete it and try once more.
    if (const auto removed = keychain.remove(); !removed) {
        return std::unexpected(AppError::internal(
            fmt::format("keyring write: {}; cleanup: {}", stored.error(), removed.error())));
    }
    const auto retried = keychain.store(*text);
    if (!retried) return std::unexpected(keyring_error("write (retry)", retried.error()));
    return {};
}

}  // namespace kalmora::api
