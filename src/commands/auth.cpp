#include "commands/auth.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/endpoints.hpp"
#include "commands/args.hpp"
#include "db/recordings.hpp"
#include "localfiles/localfiles.hpp"
#include "log/log.hpp"
#include "rt/runtime.hpp"
#include "settings/store.hpp"
#include "upload/queue.hpp"

namespace kalmora::commands {
namespace {

constexpr std::string_view kTarget = "kalmora_desktop_lib::commands::auth";

using SessionOp = std::function<Result<void>(const api::SessionStore&)>;

// Keychain calls block (the provider may wait for an unlock), so they run on the blocking pool.
rt::Task<Result<void>> on_keychain(std::optional<api::SessionStore> session, SessionOp op) {
    if (!session) co_return std::unexpected(AppError::internal("keyring entry: no keychain"));
    co_return co_await rt::spawn_blocking(
        [](const SessionOp& run, const api::SessionStore& store) { return run(store); },
        std::move(op), std::move(*session));
}

nlohmann::ordered_json tenant_json(const api::TenantOut& tenant) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = tenant.id;
    out["name"] = tenant.name;
    return out;
}

nlohmann::ordered_json auth_user_json(const api::UserOut& user, const api::TenantOut& tenant) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = user.id;
    out["email"] = user.email;
    out["displayName"] = user.name ? nlohmann::ordered_json(*user.name) : nullptr;
    out["tenant"] = tenant_json(tenant);
    return out;
}

nlohmann::ordered_json status_json(const api::UserOut* user, const api::TenantOut* tenant) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["authenticated"] = user != nullptr;
    out["user"] = user ? auth_user_json(*user, *tenant) : nullptr;
    out["tenant"] = user ? tenant_json(*tenant) : nullptr;
    return out;
}

// Keeps a confirmed sign-in's status for `auth_last_account`, unless a sign-out came meanwhile.
// A failure is only logged.
rt::Task<void> keep_account(std::shared_ptr<AppState> state, nlohmann::ordered_json status) {
    const auto keep = [&status, &state] {
        if (!api::read_token(state->access_token)) return Result<void>{};
        return settings::store_last_account(state->settings, status);
    };
    const auto kept = co_await rt::spawn_blocking(keep);
    if (!kept) log::warn(kTarget, "auth.account.keep_failed", {{"error", kept.error().display()}});
}

// Returns the uploads that failed for an expired sign-in to the queue. Failures are only
// logged: the sign-in stands, and the worker's rescan finds rows reset but not queued.
rt::Task<void> requeue_auth_expired(std::shared_ptr<AppState> state) {
    const auto ids = co_await rt::spawn_blocking(
        [](const db::Pool& pool) { return db::reset_auth_expired_failures(pool); }, state->db);
    if (!ids) {
        log::warn(kTarget, "auth.verify.requeue_scan_failed", {{"error", ids.error().display()}});
        co_return;
    }
    for (const auto& id : *ids) {
        auto send = upload::enqueue_upload(state->upload_tx, id);
        const auto sent = co_await std::move(send);
        if (!sent) {
            log::warn(kTarget, "auth.verify.requeue_enqueue_failed",
                      {{"error", sent.error().display()}});
        }
    }
}

// Revokes a refresh token that is already forgotten here; a failure is only logged.
rt::Task<void> revoke_in_background(std::shared_ptr<AppState> state, std::string refresh) {
    const auto guard = co_await state->api->mutex.lock();
    auto revoke = api::revoke_session(state->api->client, std::move(refresh));
    const auto revoked = co_await std::move(revoke);
    if (!revoked) {
        log::warn(kTarget, "auth.logout.revoke_failed", {{"error", revoked.error().display()}});
    }
}

// Forgets both tokens and the account last shown, then revokes the session at the service in the
// background: a sign-out never waits for a service. The refresh lock is held while the tokens are
// read and forgotten, so a refresh that finishes late (the upload worker's) cannot store them
// again.
rt::Task<Result<void>> end_session(std::shared_ptr<AppState> state) {
    auto refresh_guard = co_await state->api->client.refresh_lock().lock();
    auto refresh = api::read_token(state->refresh_token);
    auto forgetting = forget_session_tokens(state);
    const auto forgotten = co_await std::move(forgetting);
    refresh_guard.unlock();
    if (!forgotten) co_return forgotten;
    co_await rt::spawn_blocking(&forget_account_shown, state->settings);
    if (refresh) rt::spawn(revoke_in_background(state, std::move(*refresh)));
    co_return Result<void>{};
}

// The slot has a lock of its own: a request that holds the client's mutex is not waited for.
void clear_api_key(const AppState& state) {
    api::clear_token(state.api->client.api_key());
}

struct MarkedRows {
    std::vector<std::string> paths;
    std::uint64_t soft_deleted = 0;
};

// The rows' paths, then every live row a tombstone with its personal columns cleared. Database
// failures count as nothing found: the wipe goes on.
MarkedRows mark_all_deleted(const db::Pool& pool) {
    MarkedRows marked;
    marked.paths = db::list_local_paths(pool).value_or(std::vector<std::string>{});
    marked.soft_deleted = db::tombstone_all_recordings(pool).value_or(0);
    return marked;
}

struct Removed {
    std::uint64_t files = 0;
    std::uint64_t logs = 0;
    std::uint64_t rows = 0;
};

Removed remove_local_data(const db::Pool& pool, const std::filesystem::path& data_dir,
                          const std::vector<std::string>& paths) {
    Removed removed;
    for (const auto& path : paths) removed.files += localfiles::remove_local_file(path);
    // Also the files no row names any more.
    removed.files += localfiles::sweep_orphan_files(data_dir / "recordings", {});
    // The current log and those of the last day stay.
    removed.logs = localfiles::prune_logs(data_dir / "logs", 1);
    removed.rows = db::delete_all_recordings(pool).value_or(0);
    return removed;
}

}  // namespace

void forget_account_shown(const db::Pool& settings) {
    if (const auto forgotten = settings::forget_last_account(settings); !forgotten) {
        log::warn(kTarget, "auth.account.forget_failed", {{"error", forgotten.error().display()}});
    }
}

rt::Task<Result<void>> forget_session_tokens(std::shared_ptr<AppState> state) {
    const SessionOp forget_access = [slot = state->access_token](const api::SessionStore& store) {
        return store.forget_access_token(slot);
    };
    auto access_task = on_keychain(state->session, forget_access);
    const auto access_forgotten = co_await std::move(access_task);
    if (!access_forgotten) co_return access_forgotten;

    const SessionOp forget_refresh = [slot = state->refresh_token](const api::SessionStore& store) {
        return store.forget_refresh_token(slot);
    };
    auto refresh_task = on_keychain(state->session, forget_refresh);
    co_return co_await std::move(refresh_task);
}

rt::Task<CommandResult> auth_status(std::shared_ptr<AppState> state) {
    if (!api::read_token(state->access_token)) co_return status_json(nullptr, nullptr);
    auto client = co_await state->api->current();
    auto request = api::get_me(client);
    const auto me = co_await std::move(request);
    if (me) {
        auto status = status_json(&me->user, &me->tenant);
        auto keeping = keep_account(state, status);
        co_await std::move(keeping);
        co_return status;
    }
    if (me.error().kind() == AppError::Kind::NotAuthenticated)
        co_return status_json(nullptr, nullptr);
    co_return std::unexpected(me.error());
}

rt::Task<CommandResult> auth_request_magic_link(std::shared_ptr<AppState> state,
                                                nlohmann::json args) {
    auto email = Arguments("auth_request_magic_link", std::move(args)).text("email");
    if (!email) co_return std::unexpected(email.error());
    api::MagicLinkRequest body{std::move(*email)};
    auto client = co_await state->api->current();
    auto request = api::request_magic_link(client, std::move(body));
    const auto sent = co_await std::move(request);
    if (!sent) co_return std::unexpected(sent.error());
    co_return nullptr;
}

rt::Task<CommandResult> auth_verify_magic_link(std::shared_ptr<AppState> state,
                                               nlohmann::json args) {
    auto token = Arguments("auth_verify_magic_link", std::move(args)).text("token");
    if (!token) co_return std::unexpected(token.error());
    api::MagicLinkVerify body{std::move(*token)};
    // Held until the tokens are stored and the uploads queued.
    const auto guard = co_await state->api->mutex.lock();
    auto request = api::verify_magic_link(state->api->client, std::move(body));
    auto reply = co_await std::move(request);
    if (!reply) co_return std::unexpected(reply.error());
    state->api->client.set_token_expiry(reply->expires_in);

    const SessionOp store = [access = state->access_token, refresh = state->refresh_token,
                             access_value = reply->access_token,
                             refresh_value = reply->refresh_token](const api::SessionStore& s) {
        return s.store_tokens(access, refresh, access_value, refresh_value);
    };
    auto store_task = on_keychain(state->session, store);
    const auto stored = co_await std::move(store_task);
    if (!stored) co_return std::unexpected(stored.error());

    auto keeping = keep_account(state, status_json(&reply->user, &reply->tenant));
    co_await std::move(keeping);
    auto requeue = requeue_auth_expired(state);
    co_await std::move(requeue);
    co_return auth_user_json(reply->user, reply->tenant);
}

rt::Task<CommandResult> auth_last_account(std::shared_ptr<AppState> state) {
    auto kept = co_await rt::spawn_blocking(
        [&settings = state->settings] { return settings::load_last_account(settings); });
    if (!kept) co_return std::unexpected(kept.error());
    if (!*kept) co_return nullptr;
    co_return std::move(**kept);
}

rt::Task<CommandResult> auth_logout(std::shared_ptr<AppState> state) {
    auto ending = end_session(state);
    const auto ended = co_await std::move(ending);
    if (!ended) co_return std::unexpected(ended.error());
    // The item's api_key stays: only the wipe removes it.
    clear_api_key(*state);
    co_return nullptr;
}

rt::Task<CommandResult> auth_logout_and_wipe(std::shared_ptr<AppState> state) {
    // The stop entry; a closed queue means the worker has already ended.
    auto stopping = state->upload_tx.send(std::nullopt);
    [[maybe_unused]] const bool stop_sent = co_await std::move(stopping);
    // Running uploads are aborted and awaited, so none of them touches a file or row afterwards.
    auto ending_uploads = state->upload_tasks->end_all();
    co_await std::move(ending_uploads);

    // Personal columns are cleared before anything below can end the wipe early.
    const auto marked = co_await rt::spawn_blocking(&mark_all_deleted, state->db);

    auto ending = end_session(state);
    const auto ended = co_await std::move(ending);
    if (!ended) co_return std::unexpected(ended.error());

    const SessionOp remove_api_key = [](const api::SessionStore& store) {
        return store.remove_session_key(api::SessionKey::ApiKey);
    };
    auto removing = on_keychain(state->session, remove_api_key);
    [[maybe_unused]] const auto api_key_removed = co_await std::move(removing);
    clear_api_key(*state);

    const auto removed =
        co_await rt::spawn_blocking(&remove_local_data, state->db, state->data_dir, marked.paths);
    log::info(kTarget, "auth.logout_and_wipe",
              {{"soft_deleted", marked.soft_deleted},
               {"rows_deleted", removed.rows},
               {"files_removed", removed.files},
               {"logs_removed", removed.logs}});
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["recordingsRemoved"] = removed.rows;
    result["filesRemoved"] = removed.files;
    co_return result;
}

}  // namespace kalmora::commands
