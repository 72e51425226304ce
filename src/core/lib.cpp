/*
 * Starts the core once. It creates private folders, starts logging, opens the database pool, loads
 * settings and runs start-up maintenance. It then reads the stored session's tokens, builds the
 * API client and starts the upload worker, and gathers these handles into one `AppState`. Every
 * error `setup` returns becomes the text that ends the application. Maintenance, an unreadable
 * keychain and a rejected API address only log and fall back.
 */
#include "core/lib.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "api/keychain_session.hpp"
#include "audio/vad.hpp"
#include "core/maintenance.hpp"
#include "fsperms/fsperms.hpp"
#include "localfiles/localfiles.hpp"
#include "log/log.hpp"
#include "settings/urls.hpp"

namespace kalmora {
namespace {

constexpr std::string_view kLogTarget = "kalmora_desktop_lib";

void start_logging(const std::filesystem::path& logs_dir) {
    // A logging failure is reported on stderr, and start-up goes on without file logs.
    if (auto started = log::start_file_output(logs_dir); !started) {
        std::fprintf(stderr, "failed to initialize tracing: tracing init: %s\n",
                     started.error().c_str());
    }
}

// The interrupted rows are listed before `detach`. Their files are then repaired on the recovery
// thread, which runs alongside the pruning, purge, sweep and consent steps below.
void run_maintenance(const db::Pool& pool, const std::filesystem::path& data_dir,
                     std::uint32_t retention_days) {
    // Left to finish on its own: what it does not reach, the next start does.
    maintenance::recover_interrupted_recordings(pool).detach();
    maintenance::prune_local_recordings(pool, retention_days);
    maintenance::purge_tombstones(pool, retention_days);
    maintenance::run_orphan_sweep(pool, data_dir);
    if (const auto removed = localfiles::prune_logs(data_dir / "logs", retention_days);
        removed > 0) {
        log::info(kLogTarget, "log.pruned", {{"removed", removed}});
    }
    maintenance::normalize_consent_failures(pool);
}

api::SessionMap session_or_empty(const SetupInputs& inputs) {
    auto session = inputs.session.read_session_item();
    // A keychain that cannot be read is treated as signed out. The empty map leaves both token
    // slots empty.
    if (!session) {
        log::warn(kLogTarget, "keychain.load_failed", {{"error", session.error().display()}});
        return {};
    }
    return std::move(*session);
}

std::optional<std::string> session_value(const api::SessionMap& session, const std::string& key) {
    // A missing key gives nullopt. For example, a session holding `jwt` but no `refresh_token`
    // fills only the access slot.
    const auto found = session.find(key);
    if (found == session.end()) return std::nullopt;
    return found->second;
}

}  // namespace

std::string checked_api_base_url(const settings::Settings& loaded) {
    // A stored address that `validate_base_url` rejects is replaced by the defaults' address. The
    // warning logs the configured value, the reason and the fallback. The stored setting itself is
    // not changed here.
    auto checked = settings::validate_base_url(loaded.api_base_url, "API-URL");
    if (checked) return std::move(*checked);
    const auto fallback = settings::Settings::defaults().api_base_url;
    log::warn(kLogTarget, "settings.api_base_url_rejected",
              {{"configured", loaded.api_base_url},
               {"error", checked.error().display()},
               {"fallback", fallback}});
    return fallback;
}

std::expected<std::shared_ptr<AppState>, std::string> setup(const SetupInputs& inputs) {
    const auto& data_dir = inputs.data_dir;
    // Each folder is created private before anything writes into it. The first failure ends
    // start-up with its message.
    for (const auto& dir : {data_dir, data_dir / "recordings", data_dir / "logs"}) {
        if (const auto error = fsperms::create_private_dirs(dir))
            return std::unexpected(error.message());
    }
    fsperms::secure_data_dir(data_dir);
    start_logging(data_dir / "logs");
    log::info(kLogTarget, "kalmora.startup", {{"app_data_dir", data_dir}});
    // The detector warms up on its own thread while the database opens.
    audio::spawn_vad_warm_up();

    auto pool = db::open_database(data_dir / "kalmora.db");
    if (!pool)
        return std::unexpected(fmt::format("initialize SQLite pool: {}", pool.error().display()));
    // Everything else was secured before logging started; only the database files are new.
    fsperms::secure_database_files(data_dir);

    // Settings and everything else share one pool; this copy is the handle `AppState` keeps as
    // `settings`.
    const db::Pool settings_store = *pool;
    const auto loaded = settings::load_settings(settings_store);
    if (!loaded) return std::unexpected(fmt::format("load settings: {}", loaded.error().display()));

    // The retention period comes from the settings just loaded.
    run_maintenance(*pool, data_dir, loaded->local_retention_days);

    const auto session = session_or_empty(inputs);
    api::TokenSlot access_token(session_value(session, "jwt"));
    api::TokenSlot refresh_token(session_value(session, "refresh_token"));

    auto client =
        api::build_api_client(checked_api_base_url(*loaded), access_token, refresh_token,
                              std::make_shared<api::KeychainSessionPersistence>(inputs.session));
    if (!client)
        return std::unexpected(fmt::format("build api client: {}", client.error().display()));

    auto worker = upload::make_upload_context(
        *pool, *client, loaded->auto_delete_local_after_upload, inputs.upload_app);
    // The in-flight set is copied out before `worker` is moved into the worker, so `AppState` and
    // the worker share the same set.
    auto upload_tasks = worker.in_flight;
    auto upload_tx = upload::start_upload_worker(*inputs.runtime, std::move(worker));
    // Uploads stranded by an expired sign-in are re-queued only when an access token was read.
    // `block_on` waits for the whole re-queue before `setup` goes on.
    if (api::read_token(access_token)) {
        inputs.runtime->block_on(maintenance::requeue_auth_expired_uploads(*pool, upload_tx));
    }

    return std::make_shared<AppState>(AppState{
        .data_dir = data_dir,
        .db = *pool,
        .settings = settings_store,
        .api = std::make_shared<GuardedApiClient>(std::move(*client)),
        .access_token = std::move(access_token),
        .refresh_token = std::move(refresh_token),
        .upload_tx = std::move(upload_tx),
        .upload_tasks = std::move(upload_tasks),
        .audio = inputs.audio,
        .session = inputs.session,
    });
}

}  // namespace kalmora
