/*
 * Routes each page call by its command name through one fixed table. An unknown name or unreadable
 * arguments is answered at once with an ArgumentError. Inline entries then run on the caller's
 * thread against the audio backends. Task entries need the shared AppState, so calls that arrive
 * before set_state wait in waiting_ under mutex_ and start when the state is handed over. Every
 * task runs through answer_task, which turns a thrown exception into an internal error, so the
 * Reply is called exactly once on every path.
 */
#include "commands/dispatch.hpp"

#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "audio/devices.hpp"
#include "base/json_strict.hpp"
#include "commands/auth.hpp"
#include "commands/consents.hpp"
#include "commands/dashboard.hpp"
#include "commands/recording.hpp"
#include "commands/recordings.hpp"
#include "commands/suggestions.hpp"
#include "commands/summary.hpp"

namespace kalmora::commands {
namespace {

using InlineCommand = CommandResult (*)(const audio::AudioBackends&);

// A command's handler: inline ones answer at once; the others run as tasks of the run time.
struct Entry {
    // Compared exactly and case-sensitively by find_command, which returns the first match, so a
    // name written twice would never reach its second entry.
    std::string_view name;
    // Exactly one of the two pointers is set, by the two factories below, and command_handling
    // treats any entry with run_inline set as inline. Both are plain function pointers, so only
    // lambdas without captures fit: a command reaches its inputs through its parameter alone.
    InlineCommand run_inline = nullptr;
    TaskCommand run_task = nullptr;
};

// constexpr, so the whole table is built at compile time.
constexpr Entry inline_command(std::string_view name, InlineCommand run) {
    return {name, run, nullptr};
}
constexpr Entry task_command(std::string_view name, TaskCommand run) {
    return {name, nullptr, run};
}

// The device and permission commands ask the audio backends the shell handed in: they need no
// state, so they answer also before start-up has finished. Task commands see their input in the
// frame of the task that awaits them, so what they take by reference outlives them.
constexpr std::array<Entry, 34> kCommands{{
    inline_command("app_version",
                   [](const audio::AudioBackends&) -> CommandResult { return app_version(); }),
    inline_command("list_input_devices",
                   [](const audio::AudioBackends& backends) -> CommandResult {
                       // The backend pointer is dereferenced without a check, so the shell must
                       // hand in backends whose input, and for the permission commands also
                       // screen_capture, are set.
                       auto devices = audio::list_input_devices(*backends.input);
                       // A failed listing becomes the command's error; otherwise the device list
                       // itself is the answer.
                       if (!devices) return std::unexpected(devices.error());
                       return std::move(*devices);
                   }),
    inline_command("check_audio_permissions",
                   [](const audio::AudioBackends& backends) -> CommandResult {
                       return audio::check_audio_permissions(*backends.input,
                                                             *backends.screen_capture);
                   }),
    inline_command("request_audio_permissions",
                   [](const audio::AudioBackends& backends) -> CommandResult {
                       return audio::request_audio_permissions(*backends.input,
                                                               *backends.screen_capture);
                   }),
    inline_command("request_screen_recording",
                   [](const audio::AudioBackends& backends) -> CommandResult {
                       return audio::request_screen_recording(*backends.input,
                                                              *backends.screen_capture);
                   }),
    inline_command(
        "diagnostics_collect",
        [](const audio::AudioBackends&) -> CommandResult { return collect_diagnostics(); }),
    task_command("open_dashboard",
                 [](CommandInput& in) {
                     // The opener is moved out of this call's own CommandInput, which start_task
                     // fills with a fresh copy of the dispatcher's pointer, so later calls still
                     // get one.
                     return open_dashboard(in.state->settings, in.state->api, std::move(in.opener));
                 }),
    task_command("settings_get_all",
                 [](CommandInput& in) { return settings_get_all(in.state->settings); }),
    task_command("settings_update",
                 [](CommandInput& in) {
                     // The arguments are moved because each CommandInput belongs to a single call
                     // and is not read again once its command has started.
                     return settings_update(in.state->settings, std::move(in.args),
                                            change_api_address_of(in.state));
                 }),
    task_command("recording_start",
                 [](CommandInput& in) {
                     // recorder_context builds a new view of the state for every call.
                     return recording_start(recorder_context(*in.state), std::move(in.args));
                 }),
    task_command("recording_stop",
                 [](CommandInput& in) { return recording_stop(recorder_context(*in.state)); }),
    task_command("recording_current",
                 [](CommandInput& in) { return recording_current(recorder_context(*in.state)); }),
    task_command(
        "recording_keep_recording",
        [](CommandInput& in) { return recording_keep_recording(recorder_context(*in.state)); }),
    task_command("recording_update_metadata",
                 [](CommandInput& in) {
                     return recording_update_metadata(recorder_context(*in.state),
                                                      std::move(in.args));
                 }),
    task_command("recording_confirm_consent",
                 [](CommandInput& in) {
                     // Consent confirmation works on the database and the upload queue directly,
                     // not through recorder_context.
                     return recording_confirm_consent(in.state->db, in.state->upload_tx,
                                                      std::move(in.args));
                 }),
    task_command("auth_status", [](CommandInput& in) { return auth_status(in.state); }),
    task_command(
        "auth_request_magic_link",
        [](CommandInput& in) { return auth_request_magic_link(in.state, std::move(in.args)); }),
    task_command(
        "auth_verify_magic_link",
        [](CommandInput& in) { return auth_verify_magic_link(in.state, std::move(in.args)); }),
    task_command("auth_last_account", [](CommandInput& in) { return auth_last_account(in.state); }),
    task_command("auth_logout", [](CommandInput& in) { return auth_logout(in.state); }),
    task_command("auth_logout_and_wipe",
                 [](CommandInput& in) { return auth_logout_and_wipe(in.state); }),
    task_command("recordings_list",
                 [](CommandInput& in) {
                     return recordings_list(in.state->db, in.state->api, in.state->events,
                                            std::move(in.args));
                 }),
    task_command("recordings_suggestions",
                 [](CommandInput& in) { return recordings_suggestions(in.state->api); }),
    task_command("recording_get",
                 [](CommandInput& in) { return recording_get(in.state->db, std::move(in.args)); }),
    task_command("recording_delete",
                 [](CommandInput& in) {
                     return recording_delete(in.state->db, in.state->api, in.state->events,
                                             std::move(in.args));
                 }),
    task_command("recording_delete_local",
                 [](CommandInput& in) {
                     return recording_delete_local(in.state->db, in.state->events,
                                                   std::move(in.args));
                 }),
    task_command("recording_retry_upload",
                 [](CommandInput& in) {
                     return recording_retry_upload(in.state->db, in.state->upload_tx,
                                                   std::move(in.args));
                 }),
    task_command(
        "recording_summary",
        [](CommandInput& in) { return recording_summary(in.state->api, std::move(in.args)); }),
    task_command("recording_update_summary",
                 [](CommandInput& in) {
                     return recording_update_summary(in.state->api, std::move(in.args));
                 }),
    task_command("recording_ask",
                 [](CommandInput& in) { return recording_ask(in.state->api, std::move(in.args)); }),
    task_command("recording_open_in_dashboard",
                 [](CommandInput& in) {
                     return recording_open_in_dashboard(in.state->settings, in.state->api,
                                                        std::move(in.opener), std::move(in.args));
                 }),
    task_command("consents_list", [](CommandInput& in) { return consents_list(in.state->api); }),
    task_command("consents_add",
                 [](CommandInput& in) { return consents_add(in.state->api, std::move(in.args)); }),
    task_command("voice_recognition_enabled",
                 [](CommandInput& in) { return voice_recognition_enabled(in.state->api); }),
}};

// A linear scan over the table. It returns nullptr for an unknown name, which both dispatch and
// command_handling take as "no such command".
const Entry* find_command(std::string_view name) {
    for (const auto& entry : kCommands) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// Called in a catch block: the exception that left a command, as its answer. A throwing command
// is a bug, but the page must not hang and the process must not end.
CommandResult command_failure(std::string_view name) {
    // A bare throw rethrows the exception currently being handled, so this must only be called
    // inside a catch handler; outside one it would end the process through std::terminate.
    try {
        throw;
    } catch (const std::exception& error) {
        return std::unexpected(
            AppError::internal(fmt::format("command {} failed: {}", name, error.what())));
    } catch (...) {
        // Any other thrown type carries no message, so only the name is given.
        return std::unexpected(AppError::internal(fmt::format("command {} failed", name)));
    }
}

// Answers exactly once, also when the command throws.
// The command's task is named before it is awaited (GCC 12 and temporaries in co_await).
rt::Task<void> answer_task(std::string name, TaskCommand run, CommandInput input, Reply reply) {
    // Starts as null so the variable exists before the try; every path below overwrites it before
    // reply is called.
    CommandResult result = nullptr;
    try {
        // run receives a reference to input, a parameter of this coroutine that lives in its frame
        // until the awaited task has finished. A throw from run itself and a throw surfacing
        // through co_await both land in the handler.
        auto task = run(input);
        result = co_await std::move(task);
    } catch (...) {
        result = command_failure(name);
    }
    // Reached once, outside the try, with either the command's answer or the converted exception.
    reply(std::move(result));
}

// Both empty text and JSON null become an empty object, so commands can look up optional keys the
// same way; any other non-object is refused. Example: "[1]" gives "invalid args for command `x`:
// expected an object".
std::expected<nlohmann::json, std::string> decode_args(std::string_view name,
                                                       std::string_view args_json) {
    if (args_json.empty()) return nlohmann::json::object();
    // On a parse failure the message is the command name followed by parse_json_strict's own error
    // text.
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

// Unknown names give nullopt; otherwise the entry's run_inline pointer decides.
std::optional<Handling> command_handling(std::string_view name) {
    const Entry* entry = find_command(name);
    if (!entry) return std::nullopt;
    return entry->run_inline ? Handling::Inline : Handling::Task;
}

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    // Lists every slot of the array in table order. The array's declared size must match the
    // number of entries: extra value-initialised slots would appear here with an empty name and no
    // handlers.
    for (const auto& entry : kCommands) names.push_back(entry.name);
    return names;
}

// dispatch sends this same text for an unknown name, so both report it identically.
std::string unknown_command_text(std::string_view name) {
    return fmt::format("command {} not found", name);
}

// runtime is held by reference and must outlive the dispatcher; the opener and backends are kept
// for every later call.
Dispatcher::Dispatcher(rt::Runtime& runtime, std::shared_ptr<UrlOpener> opener,
                       audio::AudioBackends audio)
    : runtime_(runtime), opener_(std::move(opener)), audio_(std::move(audio)) {}

// The order is name, then arguments, then handling. Arguments are decoded for inline commands too,
// though those only get the backends, so a malformed argument object is refused for every command.
void Dispatcher::dispatch(std::string_view name, std::string_view args_json, Reply reply) {
    const Entry* command = find_command(name);
    if (!command) {
        reply(std::unexpected(ArgumentError{unknown_command_text(name)}));
        return;
    }
    auto args = decode_args(name, args_json);
    if (!args) {
        reply(std::unexpected(ArgumentError{std::move(args.error())}));
        return;
    }
    // Inline commands never touch mutex_ or state_, which is why they can answer before start-up
    // has ended.
    if (command->run_inline) {
        CommandResult result = nullptr;
        try {
            result = command->run_inline(audio_);
        } catch (...) {
            result = command_failure(name);
        }
        reply(std::move(result));
        return;
    }
    // The call is packaged before the lock is taken, so the lock only covers the check and the
    // copy of the pointer.
    Call call{std::string(name), command->run_task, std::move(*args), std::move(reply)};
    std::shared_ptr<AppState> state;
    {
        std::lock_guard lock(mutex_);
        // Without state the Call is parked in waiting_, and its Reply is not called until
        // set_state starts it.
        if (!state_) {
            waiting_.push_back(std::move(call));
            return;
        }
        // The copy of the shared pointer keeps the state alive for this task even if state_ is
        // replaced later.
        state = state_;
    }
    // Started after the lock is released, so spawning never happens while mutex_ is held.
    start_task(std::move(call), std::move(state));
}

// Swaps the queue out under the lock and starts each waiting call outside it, in arrival order. A
// dispatch that runs while this loop is still going already sees state_ and may start before some
// of the queued calls.
void Dispatcher::set_state(std::shared_ptr<AppState> state) {
    std::vector<Call> waiting;
    {
        std::lock_guard lock(mutex_);
        // state is copied, not moved, because the loop below still passes it to each waiting call.
        state_ = state;
        waiting.swap(waiting_);
    }
    for (auto& call : waiting) start_task(std::move(call), state);
}

void Dispatcher::start_task(Call call, std::shared_ptr<AppState> state) {
    // opener_ is copied into each input, so a command may consume its pointer without affecting
    // the dispatcher.
    CommandInput input{std::move(call.args), std::move(state), opener_};
    // The name moves into answer_task's frame as an owned string, so it outlives this Call.
    runtime_.spawn(
        answer_task(std::move(call.name), call.run, std::move(input), std::move(call.reply)));
}

}  // namespace kalmora::commands
