#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <utility>

#include "audio/devices.hpp"
#include "commands/auth.hpp"
#include "commands/consents.hpp"
#include "commands/dashboard.hpp"
#include "commands/recording.hpp"
#include "commands/recordings.hpp"
#include "commands/suggestions.hpp"
#include "commands/summary.hpp"
#include "platform/pulse/audio_input.hpp"
#include "platform/pulse/system_audio.hpp"
#include "json_strict.hpp"

namespace kalmora::commands {
namespace {

struct Entry {
    std::string_view name;
    Handling handling;
};

constexpr std::array<Entry, 33> kCommands{{
    {"app_version", Handling::Inline},
    {"list_input_devices", Handling::Inline},
    {"check_audio_permissions", Handling::Inline},
    {"request_audio_permissions", Handling::Inline},
    {"request_screen_recording", Handling::Inline},
    {"diagnostics_collect", Handling::Inline},
    {"open_dashboard", Handling::Task},
    {"settings_get_all", Handling::Task},
    {"settings_update", Handling::Task},
    {"recording_start", Handling::Task},
    {"recording_stop", Handling::Task},
    {"recording_current", Handling::Task},
    {"recording_keep_recording", Handling::Task},
    {"recording_update_metadata", Handling::Task},
    {"recording_confirm_consent", Handling::Task},
    {"auth_status", Handling::Task},
    {"auth_request_magic_link", Handling::Task},
    {"auth_verify_magic_link", Handling::Task},
    {"auth_logout", Handling::Task},
    {"auth_logout_and_wipe", Handling::Task},
    {"recordings_list", Handling::Task},
    {"recordings_suggestions", Handling::Task},
    {"recording_get", Handling::Task},
    {"recording_delete", Handling::Task},
    {"recording_delete_local", Handling::Task},
    {"recording_retry_upload", Handling::Task},
    {"recording_summary", Handling::Task},
    {"recording_update_summary", Handling::Task},
    {"recording_ask", Handling::Task},
    {"recording_open_in_dashboard", Handling::Task},
    {"consents_list", Handling::Task},
    {"consents_add", Handling::Task},
    {"voice_recognition_enabled", Handling::Task},
}};

// A name in the table that no branch below answers: a fault of this file, reported, not hidden.
CommandResult no_handler(std::string_view name) {
    return std::unexpected(AppError::internal(fmt::format("command {} has no handler", name)));
}

// The device and permission commands ask the audio server directly: they need no state, so they
// answer also before start-up has finished.
CommandResult run_inline(std::string_view name) {
    if (name == "app_version") return app_version();
    if (name == "diagnostics_collect") return collect_diagnostics();
    pulse::PulseAudioInput input;
    if (name == "list_input_devices") {
        auto devices = audio::list_input_devices(input);
        if (!devices) return std::unexpected(devices.error());
        return std::move(*devices);
    }
    pulse::PulseScreenCapturePermission screen;
    if (name == "check_audio_permissions") return audio::check_audio_permissions(input, screen);
    if (name == "request_audio_permissions") return audio::request_audio_permissions(input, screen);
    if (name == "request_screen_recording") return audio::request_screen_recording(input, screen);
    return no_handler(name);
}

// Each command's task is named before it is awaited (GCC 12 and temporaries in co_await).
rt::Task<CommandResult> run_command(const std::string& name, nlohmann::json args,
                                    std::shared_ptr<AppState> state,
                                    std::shared_ptr<UrlOpener> opener) {
    if (name == "open_dashboard") {
        auto task = open_dashboard(state->settings, state->api, std::move(opener));
        co_return co_await std::move(task);
    }
    if (name == "settings_get_all") {
        auto task = settings_get_all(state->settings);
        co_return co_await std::move(task);
    }
    if (name == "settings_update") {
        auto task = settings_update(state->settings, std::move(args), change_api_address_of(state->api));
        co_return co_await std::move(task);
    }
    if (name == "recording_confirm_consent") {
        auto task = recording_confirm_consent(state->db, state->upload_tx, std::move(args));
        co_return co_await std::move(task);
    }
    if (name == "recording_start") {
        auto task = recording_start(recorder_context(*state), std::move(args));
        co_return co_await std::move(task);
    }
    if (name == "recording_stop") {
        auto task = recording_stop(recorder_context(*state));
        co_return co_await std::move(task);
    }
    if (name == "recording_current") {
        auto task = recording_current(recorder_context(*state));
        co_return co_await std::move(task);
    }
    if (name == "recording_keep_recording") {
        auto task = recording_keep_recording(recorder_context(*state));
        co_return co_await std::move(task);
    }
    if (name == "auth_status") {
        auto task = auth_status(state);
        co_return co_await std::move(task);
    }
    if (name == "auth_request_magic_link") {
        auto task = auth_request_magic_link(state, std::move(args));
        co_return co_await std::move(task);
    }
    if (name == "auth_verify_magic_link") {
        auto task = auth_verify_magic_link(state, std::move(args));
        co_return co_await std::move(task);
    }
    if (name == "auth_logout") {
        auto task = auth_logout(state);
        co_return co_await std::move(task);
    }
    if (name == "auth_logout_and_wipe") {
        auto task = auth_logout_and_wipe(state);
        co_return co_await std::move(task);
    }
    if (name == "recording_update_metadata") {
        auto task = recording_update_metadata(recorder_context(*state), std::move(args));
        co_return co_await std::move(task);
    }
    if (name == "recordings_list") {
        auto task = recordings_list(state->db, state->api, state->events, std::move(args));
        co_return co_await std::move(task);
    }
    if (name == "recording_get") {
        auto task = recording_get(state->db, std::move(args));
        co_return co_await std::move(task);
    }
    if (name == "recording_delete") {
        auto task = recording_delete(state->db, state->api, std::move(args));
        co_return co_await std::move(task);
    }
    if (name == "recording_delete_local") {
        auto task = recording_delete_local(state->db, std::move(args));
        co_return co_await std::move(task);
    }
    if (name == "recording_retry_upload") {
        auto task = recording_retry_upload(state->db, state->upload_tx, std::move(args));
        co_return co_await std::move(task);
    }
    if (name == "consents_list") {
        auto task = consents_list(state->api);
        co_return co_await std::move(task);
    }
    if (name == "consents_add") {
        auto task = consents_add(state->api, std::move(args));
        co_return co_await std::move(task);
    }
    if (name == "voice_recognition_enabled") {
        auto task = voice_recognition_enabled(state->api);
        co_return co_await std::move(task);
    }
    if (name == "recordings_suggestions") {
        auto task = recordings_suggestions(state->api);
        co_return co_await std::move(task);
    }
    if (name == "recording_summary") {
        auto task = recording_summary(state->api, std::move(args));
        co_return co_await std::move(task);
    }
    if (name == "recording_update_summary") {
        auto task = recording_update_summary(state->api, std::move(args));
        co_return co_await std::move(task);
    }
    if (name == "recording_ask") {
        auto task = recording_ask(state->api, std::move(args));
        co_return co_await std::move(task);
    }
    if (name == "recording_open_in_dashboard") {
        auto task = recording_open_in_dashboard(state->settings, state->api, std::move(opener),
                                                std::move(args));
        co_return co_await std::move(task);
    }
    co_return no_handler(name);
}

// Answers exactly once, also when the command throws (a bug, but the page must not hang).
rt::Task<void> answer_task(std::string name, nlohmann::json args, Reply reply,
                           std::shared_ptr<AppState> state, std::shared_ptr<UrlOpener> opener) {
    CommandResult result = nullptr;
    try {
        auto task = run_command(name, std::move(args), std::move(state), std::move(opener));
        result = co_await std::move(task);
    } catch (const std::exception& error) {
        result = std::unexpected(
            AppError::internal(fmt::format("command {} failed: {}", name, error.what())));
    }
    reply(std::move(result));
}

std::expected<nlohmann::json, std::string> decode_args(std::string_view name,
                                                       std::string_view args_json) {
    if (args_json.empty()) return nlohmann::json::object();
    auto parsed = parse_json_strict(args_json);
    if (!parsed)
        return std::unexpected(
            fmt::format("invalid args for command `{}`: {}", name, parsed.error()));
    if (parsed->is_null()) return nlohmann::json::object();
    if (!parsed->is_object()) {
        return std::unexpected(
            fmt::format("invalid args for command `{}`: expected an object", name));
    }
    return std::move(*parsed);
}

}  // namespace

std::optional<Handling> command_handling(std::string_view name) {
    for (const auto& entry : kCommands) {
        if (entry.name == name) return entry.handling;
    }
    return std::nullopt;
}

std::string unknown_command_text(std::string_view name) {
    return fmt::format("command {} not found", name);
}

Dispatcher::Dispatcher(rt::Runtime& runtime, std::shared_ptr<UrlOpener> opener)
    : runtime_(runtime), opener_(std::move(opener)) {}

void Dispatcher::dispatch(std::string_view name, std::string_view args_json, Reply reply) {
    const auto handling = command_handling(name);
    if (!handling) {
        reply(std::unexpected(ArgumentError{unknown_command_text(name)}));
        return;
    }
    auto args = decode_args(name, args_json);
    if (!args) {
        reply(std::unexpected(ArgumentError{std::move(args.error())}));
        return;
    }
    if (*handling == Handling::Inline) {
        reply(run_inline(name));
        return;
    }
    Call call{std::string(name), std::move(*args), std::move(reply)};
    std::shared_ptr<AppState> state;
    {
        std::lock_guard lock(mutex_);
        if (!state_) {
            waiting_.push_back(std::move(call));
            return;
        }
        state = state_;
    }
    start_task(std::move(call), std::move(state));
}

void Dispatcher::set_state(std::shared_ptr<AppState> state) {
    std::vector<Call> waiting;
    {
        std::lock_guard lock(mutex_);
        state_ = state;
        waiting.swap(waiting_);
    }
    for (auto& call : waiting) start_task(std::move(call), state);
}

void Dispatcher::start_task(Call call, std::shared_ptr<AppState> state) {
    runtime_.spawn(answer_task(std::move(call.name), std::move(call.args), std::move(call.reply),
                               std::move(state), opener_));
}

}  // namespace kalmora::commands
