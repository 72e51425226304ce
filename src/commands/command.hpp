#pragma once

#include <expected>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kalmora::commands {

// How a command fails towards the page: an AppError object, or the framework's own text when the
// arguments could not be decoded and the command never ran.
struct ArgumentError {
    std::string text;
};
using CommandError = std::variant<AppError, ArgumentError>;
using CommandResult = std::expected<nlohmann::ordered_json, CommandError>;

}  // namespace kalmora::commands
