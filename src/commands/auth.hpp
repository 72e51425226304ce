#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "commands/command.hpp"
#include "core/state.hpp"
#include "rt/task.hpp"

// Sign-in and sign-out. Every command that calls the service holds the client's mutex for its
// request; sign-out holds the refresh lock while it forgets the tokens.
namespace kalmora::commands {

// {"authenticated", "user", "tenant"}. Signed out without a request when no access token is held;
// a sign-in the service refuses is an answer, every other failure the command's error.
rt::Task<CommandResult> auth_status(std::shared_ptr<AppState> state);

// `args`: {"email": text}, sent exactly as given. Answers null.
rt::Task<CommandResult> auth_request_magic_link(std::shared_ptr<AppState> state,
                                                nlohmann::json args);

// `args`: {"token": text}. Stores the tokens, then queues again the uploads that failed because
// the sign-in had expired. Answers the signed-in user: {"id", "email", "displayName" (null
// without a name), "tenant": {"id", "name"}}.
rt::Task<CommandResult> auth_verify_magic_link(std::shared_ptr<AppState> state,
                                               nlohmann::json args);

// Forgets the access and then the refresh token, in the keychain and their slots; the first
// failure ends it. The caller holds the refresh lock, so a late refresh cannot store them again.
rt::Task<Result<void>> forget_session_tokens(std::shared_ptr<AppState> state);

// Forgets the account kept for `auth_last_account`; a failure is only logged. Blocks.
void forget_account_shown(const db::Pool& settings);

// The account `auth_status` last answered, as it answered it, or null: named while the service
// cannot confirm the session. Forgotten when the session ends here.
rt::Task<CommandResult> auth_last_account(std::shared_ptr<AppState> state);

// Forgets the tokens, then revokes the session at the service without waiting for it; everything
// local stays. Answers null.
rt::Task<CommandResult> auth_logout(std::shared_ptr<AppState> state);

// Stops the upload worker, signs out and removes every recording row and file and the older
// logs. Answers {"recordingsRemoved", "filesRemoved"}.
rt::Task<CommandResult> auth_logout_and_wipe(std::shared_ptr<AppState> state);

}  // namespace kalmora::commands
