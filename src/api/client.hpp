#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "api/messages.hpp"
#include "api/session.hpp"
#include "base/error.hpp"
#include "rt/async_mutex.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"

namespace kalmora::api {

inline constexpr std::string_view kClientLogTarget = "kalmora_desktop_lib::api::client";
inline constexpr std::chrono::seconds kApiRequestTimeout{30};
inline constexpr std::chrono::seconds kUploadRequestTimeout{600};
inline constexpr std::chrono::seconds kTokenRefreshMargin{60};
// Error bodies kept in a failure reason or a log are cut to this many characters.
inline constexpr std::size_t kErrorBodyLimit = 512;

// Where refreshed tokens are kept beyond the slots (the keychain item). The client calls it from
// a task; an implementation that blocks moves its work to the blocking pool itself.
class SessionPersistence {
  public:
    virtual ~SessionPersistence() = default;
    // Writes both tokens to the item, then (only then) to the two slots.
    virtual rt::Task<Result<void>> store_tokens(TokenSlot access_slot, TokenSlot refresh_slot,
                                                std::optional<std::string> access_token,
                                                std::optional<std::string> refresh_token) = 0;
    // Removes "refresh_token" from the item, then empties the slot; both only while the slot
    // still holds `used`, so a refresh token stored meanwhile (a new sign-in) stays.
    virtual rt::Task<Result<void>> forget_refresh_token(TokenSlot refresh_slot,
                                                        std::string used) = 0;
};

// `ApiError` for a status other than 2xx and 401: "HTTP {status}: {code}: {message}" when the body
// is {"error": {"code": "...", "message": "..."}}, else "HTTP {status}: {body}". The status and
// the code are also kept as fields of the error.
AppError map_api_error(long status, std::string_view body);

// Invalid UTF-8 sequences replaced by U+FFFD, cut after `limit` characters.
std::string sanitize_error_text(std::string_view text, std::size_t limit = kErrorBodyLimit);

enum class Credential { None, Bearer };

// What a request gets when the refresh after its 401 fails.
enum class FailedRefresh {
    AsAnswered,
    // The upload road: only the service refusing the refresh token (a 4xx other than 408 and
    // 429) ends the sign-in, as NotAuthenticated; a failure on the way is retried like any other.
    RefusalEndsSignIn,
};

struct ApiRequest {
    std::string method;
    std::string path;  // follows the base address directly; starts with "/v1/"
    std::optional<std::string> json_body;
    std::vector<HttpHeader> headers;
    std::vector<FormPart> form;
    std::chrono::seconds timeout = kApiRequestTimeout;
    std::shared_ptr<const std::atomic<bool>> cancel;  // see HttpRequest
};

// What a bearer request at another address than the sign-in's gets: the tokens in the slots were
// issued by that other address and never leave for this one. Not an expired sign-in: the user
// may be signed in there.
AppError session_elsewhere();

// The gateway to the core service. Copies share the HTTP client, the token slots, the refresh
// lock, the expiry, the persistence and the address of the sign-in; only the base address is
// each copy's own.
class ApiClient {
  public:
    ApiClient(std::string base_url, std::shared_ptr<HttpClient> http, TokenSlot access_token,
              TokenSlot refresh_token, std::shared_ptr<SessionPersistence> session);

    const std::string& base_url() const { return base_url_; }
    // Every trailing "/" is dropped, so paths never follow a doubled "/". The sign-in stays where
    // it is: a copy pointed elsewhere sends no token.
    void set_base_url(std::string_view base_url);
    std::string url(std::string_view path) const { return base_url_ + std::string(path); }

    // The address that issued the tokens in the slots (or will issue the next ones).
    std::string session_base_url() const;
    // This client and the sign-in move to `base_url`. The caller holds the refresh lock and has
    // emptied the slots: their tokens were the old address's.
    void move_session(std::string_view base_url);

    const TokenSlot& access_token() const { return access_token_; }
    const TokenSlot& refresh_token() const { return refresh_token_; }
    const TokenSlot& api_key() const { return api_key_; }
    // Held by every refresh; sign-out holds it too, so a late refresh cannot store tokens again.
    rt::AsyncMutex& refresh_lock() const { return *refresh_lock_; }

    // One request, checked: the body of a 2xx reply (empty when the reply is not read), or the
    // error. A 401 to a request whose reply is not read empties the access slot if it still
    // holds the token that was sent.
    rt::Task<Result<std::string>> check_response(ApiRequest request, Credential credential);
    rt::Task<Result<void>> send_without_body(ApiRequest request, Credential credential);

    // The authenticated request pattern: refresh when the token runs out within a minute, send,
    // and after a 401 one refresh and one repeat.
    rt::Task<Result<std::string>> read_authenticated(
        ApiRequest request, FailedRefresh failed_refresh = FailedRefresh::AsAnswered);
    rt::Task<Result<void>> send_authenticated(ApiRequest request);

    rt::Task<void> ensure_fresh_token();
    // One refresh at a time; a task that finds another token than `stale` in the slot returns
    // at once, so concurrent 401s lead to one refresh request. At another address than the
    // sign-in's it neither sends nor adopts anything (`session_elsewhere`).
    rt::Task<Result<void>> refresh_tokens(std::optional<std::string> stale);

    void set_token_expiry(std::int64_t expires_in);
    std::optional<rt::Clock::time_point> token_expiry() const;

  private:
    struct Expiry {
        mutable std::shared_mutex lock;
        std::optional<rt::Clock::time_point> at;
    };
    // Held shared while a request reads its credential and exclusively by a move, so a request
    // never pairs this address with a token stored after the sign-in moved away.
    struct SessionAddress {
        mutable std::shared_mutex lock;
        std::string base_url;
    };
    struct Credentials {
        std::optional<std::string> access;  // as read from its slot
        std::optional<std::string> bearer;  // what goes into "Authorization"
    };

    // The tokens, read only while the sign-in is this client's address's.
    Result<Credentials> read_credentials() const;
    bool holds_session() const;

    rt::Task<Result<std::string>> send_once(ApiRequest request, Credential credential,
                                            bool read_reply);
    rt::Task<Result<std::string>> run_pattern(ApiRequest request, bool read_reply,
                                              FailedRefresh failed_refresh);
    // The refresh request and the storing of its tokens, under the refresh lock.
    rt::Task<Result<void>> exchange_refresh_token(std::string refresh);

    std::string base_url_;
    std::shared_ptr<HttpClient> http_;
    TokenSlot access_token_;
    TokenSlot refresh_token_;
    TokenSlot api_key_;
    std::shared_ptr<rt::AsyncMutex> refresh_lock_;
    std::shared_ptr<Expiry> token_expiry_;
    std::shared_ptr<SessionPersistence> session_;
    std::shared_ptr<SessionAddress> session_address_;
};

// The client of a process: one HTTP client trusting the roots of `HttpOptions::from_environment`.
Result<ApiClient> build_api_client(std::string_view base_url, TokenSlot access_token,
                                   TokenSlot refresh_token,
                                   std::shared_ptr<SessionPersistence> session,
                                   const HttpOptions& options = HttpOptions::from_environment());

// A checked 2xx body decoded as `T`; a body that does not decode gives
// "decode: error decoding response body".
template <typename T>
Result<T> decode_reply(const Result<std::string>& body, Decoded<T> (*decoder)(std::string_view)) {
    if (!body) return std::unexpected(body.error());
    auto decoded = decoder(*body);
    if (!decoded) return std::unexpected(AppError::api("decode: error decoding response body"));
    return std::move(*decoded);
}

}  // namespace kalmora::api
