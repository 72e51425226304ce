#include "commands/settings.hpp"

#include "rt/runtime.hpp"
#include "settings/store.hpp"
#include "settings/urls.hpp"

namespace kalmora::commands {

rt::Task<CommandResult> settings_get_all(db::Pool settings) {
    auto loaded = co_await rt::spawn_blocking([&settings] { return settings::load_settings(settings); });
    if (!loaded) co_return std::unexpected(loaded.error());
    co_return loaded->to_json();
}

rt::Task<CommandResult> settings_update(db::Pool settings, nlohmann::json args, ApiAddressChange on_api_address) {
    if (!args.is_object() || !args.contains("updates")) {
        co_return std::unexpected(ArgumentError{
            "invalid args `updates` for command `settings_update`: command settings_update missing required key updates"});
    }
    auto update = settings::decode_settings_update(args["updates"]);
    if (!update) co_return std::unexpected(ArgumentError{update.error()});

    auto saved = co_await rt::spawn_blocking([&] { return settings::save_settings(settings, *update); });
    if (!saved) co_return std::unexpected(saved.error());

    // The address read back is the validated one as stored, trimmed of blanks.
    if (update->api_base_url) co_await on_api_address(settings::trim_trailing_slashes(saved->api_base_url));
    co_return saved->to_json();
}

}  // namespace kalmora::commands
