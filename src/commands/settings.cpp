/*
 * Commands that read and save the app's settings, and the callback that moves the service clients
 * to a new API address. settings_update decodes the page's updates, saves them and, only when the
 * update named an API address, hands the stored address to the ApiAddressChange that
 * change_api_address_of builds; when that change fails, the stored address is put back. The change
 * takes the client's mutex and then its refresh lock before it checks the tokens, ends the session
 * and moves the client.
 */
#include "commands/settings.hpp"

#include "base/events.hpp"
#include "commands/args.hpp"
#include "commands/auth.hpp"
#include "rt/runtime.hpp"
#include "settings/store.hpp"
#include "settings/urls.hpp"

namespace kalmora::commands {

ApiAddressChange change_api_address_of(std::shared_ptr<AppState> state) {
    // The lambda shares ownership of `state`, so the state lives as long as the callback does.
    return [state = std::move(state)](std::string address) -> rt::Task<Result<void>> {
        auto& api = *state->api;
        const auto guard = co_await api.mutex.lock();
        // An unchanged address returns here and the session is left alone: saving the same address
        // twice keeps the user signed in.
        if (address == api.client.base_url()) co_return Result<void>{};
        {
            // Holding the refresh lock keeps a token refresh from running while the tokens are
            // checked, forgotten and the session is moved.
            const auto refresh_guard = co_await api.client.refresh_lock().lock();
            // There is a session to end when any one of the access token, the refresh token or the
            // API key reads as present.
            const bool held = api::read_token(state->access_token) ||
                              api::read_token(state->refresh_token) ||
                              api::read_token(api.client.api_key());
            if (held) {
                auto forgetting = forget_session_tokens(state);
                const auto forgotten = co_await std::move(forgetting);
                // Returning before move_session leaves the client on the old address, and
                // settings_update then restores the stored one.
                if (!forgotten) co_return forgotten;
                api::clear_token(api.client.api_key());
                // Another service's account.
                co_await rt::spawn_blocking(&forget_account_shown, state->settings);
            }
            // The session moves whether or not tokens were held, so a signed-out client also
            // follows the new address.
            api.client.move_session(address);
            // The event goes out only when a session was actually ended, and only when an event
            // sink exists.
            if (held && state->events) {
                // The page says why a new sign-in is needed.
                state->events->emit(event::kAuthExpired, {{"reason", "service_address_changed"}});
            }
        }
        co_return Result<void>{};
    };
}

rt::Task<CommandResult> settings_get_all(db::Pool settings) {
    auto loaded =
        co_await rt::spawn_blocking([&settings] { return settings::load_settings(settings); });
    if (!loaded) co_return std::unexpected(loaded.error());
    co_return loaded->to_json();
}

std::expected<settings::SettingsUpdate, ArgumentError> decode_settings_update(
    const nlohmann::json& args) {
    auto updates = Arguments("settings_update", args).object("updates", "SettingsUpdate");
    if (!updates) return std::unexpected(updates.error());
    settings::SettingsUpdate update;
    std::optional<ArgumentError> refused;
    // Only the first refusal is kept, and later fields are skipped: a wrong apiBaseUrl together
    // with a wrong localRetentionDays reports only apiBaseUrl, the first in the order below.
    const auto read = [&refused](auto& field, auto decoded) {
        if (refused) return;
        if (decoded) {
            field = std::move(*decoded);
        } else {
            refused = std::move(decoded.error());
        }
    };
    read(update.api_base_url, updates->optional_text("apiBaseUrl"));
    read(update.dashboard_base_url, updates->optional_text("dashboardBaseUrl"));
    read(update.default_input_device, updates->optional_text("defaultInputDevice"));
    read(update.capture_system_audio, updates->optional_bool("captureSystemAudio"));
    read(update.auto_delete_local_after_upload,
         updates->optional_bool("autoDeleteLocalAfterUpload"));
    read(update.local_retention_days, updates->optional_u32("localRetentionDays"));
    read(update.enable_calendar_prompts, updates->optional_bool("enableCalendarPrompts"));
    read(update.auto_stop_on_silence, updates->optional_bool("autoStopOnSilence"));
    read(update.auto_stop_silence_minutes, updates->optional_u32("autoStopSilenceMinutes"));
    // A single bad value refuses the whole update, even when the other fields decoded.
    if (refused) return std::unexpected(std::move(*refused));
    return update;
}

rt::Task<CommandResult> settings_update(db::Pool settings, nlohmann::json args,
                                        ApiAddressChange on_api_address) {
    auto update = decode_settings_update(args);
    if (!update) co_return std::unexpected(update.error());

    // Set only when the update names an address. It holds the address stored before the save,
    // which is the value a rollback writes back.
    std::optional<std::string> address_before;
    if (update->api_base_url) {
        auto before =
            co_await rt::spawn_blocking([&] { return settings::load_settings(settings); });
        if (!before) co_return std::unexpected(before.error());
        address_before = before->api_base_url;
    }
    auto saved =
        co_await rt::spawn_blocking([&] { return settings::save_settings(settings, *update); });
    if (!saved) co_return std::unexpected(saved.error());

    // The address read back is the validated one as stored, trimmed of blanks.
    if (address_before) {
        // The address is handed on even when it equals the old one, because change_api_address_of
        // itself returns early in that case. Trailing slashes are removed, as the ApiAddressChange
        // type expects.
        auto changing = on_api_address(settings::trim_trailing_slashes(saved->api_base_url));
        const auto changed = co_await std::move(changing);
        if (!changed) {
            // The session's tokens stay with the old address, so the stored one goes back too:
            // the next start must not hand them to the new one.
            settings::SettingsUpdate back;
            back.api_base_url = *address_before;
            // The call returns the change's error whatever this save yields.
            co_await rt::spawn_blocking([&] { return settings::save_settings(settings, back); });
            co_return std::unexpected(changed.error());
        }
    }
    co_return saved->to_json();
}

}  // namespace kalmora::commands
