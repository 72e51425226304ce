#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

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

inline void clear_token(const TokenSlot& slot) { set_token(slot, std::nullopt); }

// The decoded keychain item: key to value, ordered by key.
using SessionMap = std::map<std::string, std::string>;

}  // namespace kalmora::api
