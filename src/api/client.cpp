/*
 * Sends requests to the core service through one shared HTTP client and turns each reply into a
 * body or an AppError. send_once builds the HTTP request, adds a bearer only while the sign-in's
 * address is this client's, runs the blocking perform through rt::spawn_blocking, and sorts the
 * reply into 401, 2xx and other statuses, whose bodies go through map_api_error. run_pattern adds
 * the authenticated sequence on top: an early refresh near expiry, the send, and after
 * NotAuthenticated one refresh_tokens and one repeat. refresh_tokens runs one at a time under the
 * shared async mutex, uses the stale token to tell whether a refresh is still needed, and
 * exchange_refresh_token stores the new tokens through the session persistence.
 */
#include "api/client.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "log/log.hpp"
#include "rt/runtime.hpp"

namespace kalmora::api {

namespace {

// Length of the UTF-8 sequence starting at `text[at]`, or 0 when it is not a valid one.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
    // The caller guarantees `at < text.size()`; later bytes are read only after the length check
    // below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // ASCII is one byte; 0x80–0xc1 and 0xf5–0xff fall to the final else and count as invalid
    // leads.
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // A second byte of at least 0xa0 after 0xe0 rejects overlong three-byte forms.
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // 0xf0 needs a second byte of at least 0x90, which rejects overlong forms; 0xf4 caps it at
        // 0x8f, so nothing above U+10FFFF passes.
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, so only its lead byte is replaced and
    // scanning resumes at the next byte.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
    }
    return length;
}

}  // namespace

std::string sanitize_error_text(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(text.size());
    std::size_t characters = 0;
    // Each emitted unit counts as one character, whether a valid sequence or a replacement. For
    // example, "a\xFFb" with limit 2 gives "a" followed by U+FFFD, and "b" is dropped.
    for (std::size_t at = 0; at < text.size() && characters < limit; ++characters) {
        const std::size_t length = utf8_sequence(text, at);
        if (length == 0) {
            // Only one byte is skipped per replacement, so a truncated "\xE2\x82" at the end
            // becomes two U+FFFD, because 0x82 is then judged as a lead of its own.
            out += "\xEF\xBF\xBD";
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

AppError map_api_error(long status, std::string_view body) {
    // The whole body is made valid UTF-8 before parsing; only the pieces placed into the message
    // are cut to kErrorBodyLimit.
    const std::string text = sanitize_error_text(body, std::string_view::npos);
    // A body nested too deeply is kept as text, like any other that is not the error object.
    const auto parsed = json_depth_within_limit(text) ? nlohmann::json::parse(text, nullptr, false)
                                                      : nlohmann::json();
    // Parsing without exceptions yields a discarded value on bad JSON, which is not an object, so
    // such bodies take the plain-text road below.
    if (parsed.is_object()) {
        const auto error = parsed.find("error");
        if (error != parsed.end() && error->is_object()) {
            const auto code = error->find("code");
            const auto message = error->find("message");
            if (code != error->end() && code->is_string() && message != error->end() &&
                message->is_string()) {
                // The code field keeps the whole code string, while the message shows it cut to
                // the limit.
                const auto code_text = code->get<std::string>();
                return AppError::api_status(
                    fmt::format("HTTP {}: {}: {}", status, sanitize_error_text(code_text),
                                sanitize_error_text(message->get<std::string>())),
                    static_cast<int>(status), code_text);
            }
        }
    }
    // Any other shape, such as missing fields or a non-string code, shows the sanitized body text
    // and carries no code.
    return AppError::api_status(fmt::format("HTTP {}: {}", status, sanitize_error_text(text)),
                                static_cast<int>(status), std::nullopt);
}

AppError session_elsewhere() {
    return AppError::api("the sign-in belongs to another service address");
}

ApiClient::ApiClient(std::string base_url, std::shared_ptr<HttpClient> http, TokenSlot access_token,
                     TokenSlot refresh_token, std::shared_ptr<SessionPersistence> session)
    : http_(std::move(http)),
      access_token_(std::move(access_token)),
      refresh_token_(std::move(refresh_token)),
      refresh_lock_(std::make_shared<rt::AsyncMutex>()),
      token_expiry_(std::make_shared<Expiry>()),
      session_(std::move(session)),
      session_address_(std::make_shared<SessionAddress>()) {
    // The tokens a client starts with are those of the address it is built for.
    set_base_url(base_url);
    session_address_->base_url = base_url_;
}

void ApiClient::set_base_url(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    base_url_ = std::string(base_url);
}

std::string ApiClient::session_base_url() const {
    std::shared_lock lock(session_address_->lock);
    return session_address_->base_url;
}

void ApiClient::move_session(std::string_view base_url) {
    // This copy's address changes first, then the shared address changes under the exclusive lock,
    // so requests reading credentials never see a half-done move.
    set_base_url(base_url);
    std::unique_lock lock(session_address_->lock);
    session_address_->base_url = base_url_;
}

bool ApiClient::holds_session() const {
    // This compares the shared sign-in address with this copy's own address, so a copy whose
    // set_base_url pointed it elsewhere returns false.
    return session_base_url() == base_url_;
}

Result<ApiClient::Credentials> ApiClient::read_credentials() const {
    // The shared lock stays held while both tokens are read, so a move cannot slip between the
    // address check and the reads.
    std::shared_lock lock(session_address_->lock);
    if (session_address_->base_url != base_url_) return std::unexpected(session_elsewhere());
    Credentials credentials{.access = read_token(access_token_), .bearer = std::nullopt};
    // The api_key_ slot is used as the bearer only when the access slot is empty.
    credentials.bearer = credentials.access ? credentials.access : read_token(api_key_);
    return credentials;
}

rt::Task<Result<std::string>> ApiClient::send_once(ApiRequest request, Credential credential,
                                                   bool read_reply) {
    HttpRequest http{std::move(request.method),  url(request.path),
                     std::move(request.headers), std::move(request.json_body),
                     std::move(request.form),    request.timeout,
                     std::move(request.cancel)};
    // The token actually sent is remembered, so a 401 clears the slot only if no newer token has
    // been stored since.
    std::optional<std::string> sent_access;
    if (credential == Credential::Bearer) {
        auto credentials = read_credentials();
        if (!credentials) co_return std::unexpected(credentials.error());
        sent_access = std::move(credentials->access);
        if (credentials->bearer)
            http.headers.push_back({"Authorization", "Bearer " + *credentials->bearer});
    }
    const std::shared_ptr<HttpClient> client = http_;
    auto outcome = co_await rt::spawn_blocking(
        [](const std::shared_ptr<HttpClient>& c, const HttpRequest& r) { return c->perform(r); },
        client, http);
    // Transport failures carry no HTTP status, so refresh_failure never treats them as a refusal.
    if (!outcome) co_return std::unexpected(AppError::api("send: " + outcome.error()));

    HttpResponse& response = *outcome;
    // A 401 always becomes NotAuthenticated, which is the one kind that makes run_pattern refresh
    // and repeat.
    if (response.status == 401) {
        log::warn(kClientLogTarget, "api.unauthorized");
        if (!read_reply && sent_access) clear_token_if(access_token_, *sent_access);
        co_return std::unexpected(AppError::not_authenticated());
    }
    if (response.status >= 200 && response.status <= 299) {
        if (!read_reply) co_return std::string();
        // A body read error fails a 2xx reply only when the body is wanted.
        if (response.body_error)
            co_return std::unexpected(AppError::api("decode: " + *response.body_error));
        co_return std::move(response.body);
    }
    // A body that could not be read whole counts as empty text.
    if (response.body_error) response.body.clear();
    auto error = map_api_error(response.status, response.body);
    // A Retry-After hint from the reply travels with the error.
    if (response.retry_after) error.set_retry_after(*response.retry_after);
    co_return std::unexpected(std::move(error));
}

rt::Task<Result<std::string>> ApiClient::check_response(ApiRequest request, Credential credential) {
    co_return co_await send_once(std::move(request), credential, true);
}

// send_once is told not to read the reply, so its empty string is dropped here.
rt::Task<Result<void>> ApiClient::send_without_body(ApiRequest request, Credential credential) {
    auto sent = co_await send_once(std::move(request), credential, false);
    if (!sent) co_return std::unexpected(sent.error());
    co_return Result<void>{};
}

namespace {

// With RefusalEndsSignIn, a 400 or 403 becomes NotAuthenticated, while 408, 429, 5xx and errors
// without a status keep their own error so they can be retried.
AppError refresh_failure(AppError error, FailedRefresh failed_refresh) {
    if (failed_refresh == FailedRefresh::AsAnswered) return error;
    const auto status = error.http_status();
    const bool refused =
        status && *status >= 400 && *status <= 499 && *status != 408 && *status != 429;
    return refused ? AppError::not_authenticated() : std::move(error);
}

}  // namespace

rt::Task<Result<std::string>> ApiClient::run_pattern(ApiRequest request, bool read_reply,
                                                     FailedRefresh failed_refresh) {
    co_await ensure_fresh_token();
    // The token is read after the early refresh, so it is the one this send actually uses;
    // refresh_tokens compares against it.
    auto stale = read_token(access_token_);
    // The request is copied before the first send consumes it, for the single repeat.
    ApiRequest repeat = request;
    auto first = co_await send_once(std::move(request), Credential::Bearer, read_reply);
    // Only NotAuthenticated leads to a refresh; session_elsewhere is an api error, so it returns
    // here unchanged.
    if (first || first.error().kind() != AppError::Kind::NotAuthenticated) co_return first;
    auto refreshed = co_await refresh_tokens(std::move(stale));
    if (!refreshed)
        co_return std::unexpected(refresh_failure(std::move(refreshed.error()), failed_refresh));
    // The repeat's result is final, and a second 401 is not retried.
    co_return co_await send_once(std::move(repeat), Credential::Bearer, read_reply);
}

rt::Task<Result<std::string>> ApiClient::read_authenticated(ApiRequest request,
                                                            FailedRefresh failed_refresh) {
    co_return co_await run_pattern(std::move(request), true, failed_refresh);
}

rt::Task<Result<void>> ApiClient::send_authenticated(ApiRequest request) {
    auto sent = co_await run_pattern(std::move(request), false, FailedRefresh::AsAnswered);
    if (!sent) co_return std::unexpected(sent.error());
    co_return Result<void>{};
}

rt::Task<void> ApiClient::ensure_fresh_token() {
    const auto expiry = token_expiry();
    // With no expiry known, nothing is done. Otherwise the refresh starts once now plus 60 s
    // reaches expiry; for example, an expiry 45 s away triggers it.
    if (!expiry || rt::Clock::now() + kTokenRefreshMargin < *expiry) co_return;
    auto stale = read_token(access_token_);
    // A failed refresh is not this step's failure: the request goes on with the slots as they are.
    [[maybe_unused]] auto refreshed = co_await refresh_tokens(std::move(stale));
}

rt::Task<Result<void>> ApiClient::refresh_tokens(std::optional<std::string> stale) {
    auto guard = co_await refresh_lock_->lock();
    // Stable while the lock is held: a move of the sign-in holds it too.
    if (!holds_session()) co_return std::unexpected(session_elsewhere());
    const auto current = read_token(access_token_);
    // A different token in the slot means another task refreshed meanwhile, so this one succeeds
    // without a request. An empty slot or an unchanged token goes on to refresh.
    if (current && (!stale || *stale != *current)) co_return Result<void>{};
    const auto refresh = read_token(refresh_token_);
    // Without a refresh token the sign-in cannot be renewed, so the access token is dropped as
    // well.
    if (!refresh) {
        clear_token(access_token_);
        co_return std::unexpected(AppError::not_authenticated());
    }

    auto outcome = co_await exchange_refresh_token(*refresh);
    if (outcome) co_return outcome;
    // NotAuthenticated here comes from the refresh request itself being answered 401.
    if (outcome.error().kind() == AppError::Kind::NotAuthenticated) {
        // Only the tokens this refresh used are given up: a sign-in that stored new ones while the
        // refusal was on its way keeps them.
        if (current) clear_token_if(access_token_, *current);
        // The sign-in is refused either way; a keychain failure here changes nothing for it.
        [[maybe_unused]] auto forgotten =
            co_await session_->forget_refresh_token(refresh_token_, *refresh);
        co_return outcome;
    }
    // Timeouts, 5xx and decode failures leave both slots and the keychain as they are.
    log::warn(kClientLogTarget, "auth.refresh.transient; keeping credentials",
              {{"error", outcome.error().display()}});
    co_return outcome;
}

rt::Task<Result<void>> ApiClient::exchange_refresh_token(std::string refresh) {
    ApiRequest request;
    request.method = "POST";
    request.path = "/v1/auth/refresh";
    request.json_body = build_refresh_body(refresh);
    // The refresh token travels in the body, so no bearer is attached.
    const auto body = co_await send_once(std::move(request), Credential::None, true);
    auto reply = decode_reply(body, decode_token_response);
    if (!reply) co_return std::unexpected(reply.error());
    // The expiry is recorded before storing and stays set even if store_tokens fails.
    set_token_expiry(reply->expires_in);
    std::optional<std::string> access = std::move(reply->access_token);
    std::optional<std::string> renewed = std::move(reply->refresh_token);
    co_return co_await session_->store_tokens(access_token_, refresh_token_, std::move(access),
                                              std::move(renewed));
}

void ApiClient::set_token_expiry(std::int64_t expires_in) {
    // Bounded so that a huge lifetime cannot overflow the clock; ten years is never reached.
    constexpr std::int64_t kLongest = 10LL * 365 * 24 * 3600;
    const auto lifetime = std::chrono::seconds(std::clamp<std::int64_t>(expires_in, 0, kLongest));
    const auto at = rt::Clock::now() + lifetime;
    std::unique_lock lock(token_expiry_->lock);
    token_expiry_->at = at;
}

std::optional<rt::Clock::time_point> ApiClient::token_expiry() const {
    std::shared_lock lock(token_expiry_->lock);
    return token_expiry_->at;
}

Result<ApiClient> build_api_client(std::string_view base_url, TokenSlot access_token,
                                   TokenSlot refresh_token,
                                   std::shared_ptr<SessionPersistence> session,
                                   const HttpOptions& options) {
    // If the HTTP client cannot be created from the options, no ApiClient is built and that error
    // is returned.
    auto http = HttpClient::create(options);
    if (!http) return std::unexpected(http.error());
    return ApiClient(std::string(base_url), std::move(*http), std::move(access_token),
                     std::move(refresh_token), std::move(session));
}

}  // namespace kalmora::api
