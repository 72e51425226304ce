#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace kalmora {

// Application-wide events towards the page and native listeners. `emit` may be called from any
// thread and never blocks the caller; delivery happens later on the desktop shell's main thread.
class Events {
  public:
    virtual ~Events() = default;
    virtual void emit(std::string_view name, nlohmann::ordered_json payload) = 0;
};

}  // namespace kalmora
