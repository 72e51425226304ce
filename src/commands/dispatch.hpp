#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/capture.hpp"
#include "commands/command.hpp"
#include "commands/settings.hpp"
#include "commands/system.hpp"
#include "core/state.hpp"
#include "rt/runtime.hpp"

namespace kalmora::commands {

// Takes one call's answer; called exactly once, on whichever thread finished the command.
using Reply = std::move_only_function<void(CommandResult)>;

enum class Handling { Inline, Task };

// What a task command is given: its arguments and the shared handles.
struct CommandInput {
    nlohmann::json args;
    std::shared_ptr<AppState> state;
    std::shared_ptr<UrlOpener> opener;
};
using TaskCommand = rt::Task<CommandResult> (*)(CommandInput&);

// Whether `name` is a command (exact and case-sensitive) and how it is handled.
std::optional<Handling> command_handling(std::string_view name);

// Every command name, in the dispatcher's order.
std::vector<std::string_view> command_names();

// The framework's answer to a name that is no command.
std::string unknown_command_text(std::string_view name);

// Receives every call of the page. Inline commands answer before `dispatch` returns; the others
// run as tasks on the runtime with the shared state. Calls that need the state and arrive before
// start-up has handed it over wait for `set_state`.
class Dispatcher {
  public:
    // The device and permission commands use `audio`.
    Dispatcher(rt::Runtime& runtime, std::shared_ptr<UrlOpener> opener, audio::AudioBackends audio);

    // `args_json` is the page's argument object as JSON text (empty means no arguments).
    void dispatch(std::string_view name, std::string_view args_json, Reply reply);

    // Once, when start-up has returned; starts the calls that were waiting for it.
    void set_state(std::shared_ptr<AppState> state);

  private:
    struct Call {
        std::string name;
        TaskCommand run;
        nlohmann::json args;
        Reply reply;
    };

    void start_task(Call call, std::shared_ptr<AppState> state);

    rt::Runtime& runtime_;
    std::shared_ptr<UrlOpener> opener_;
    audio::AudioBackends audio_;
    std::mutex mutex_;
    std::shared_ptr<AppState> state_;
    std::vector<Call> waiting_;
};

}  // namespace kalmora::commands
