#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command.hpp"

namespace kalmora::commands {

// Reads one command's arguments strictly by type and refuses what does not fit in the framework's
// own words ("invalid args `key` for command `name`: ..."), before the command runs. A null value
// reads like an absent one for the optional readers.
class Arguments {
  public:
    Arguments(std::string_view command, nlohmann::json args);

    // Any JSON value, null included; refused only when the key is missing.
    std::expected<nlohmann::json, ArgumentError> value(std::string_view key) const;
    std::expected<std::string, ArgumentError> text(std::string_view key) const;
    std::expected<bool, ArgumentError> boolean(std::string_view key) const;
    std::expected<std::optional<std::string>, ArgumentError> optional_text(
        std::string_view key) const;
    std::expected<std::optional<bool>, ArgumentError> optional_bool(std::string_view key) const;
    std::expected<std::optional<std::uint32_t>, ArgumentError> optional_u32(
        std::string_view key) const;
    std::expected<std::optional<std::vector<std::string>>, ArgumentError> optional_text_list(
        std::string_view key) const;

    // The required object under `key` (named `type_name` in refusals); refusals of its members are
    // reported under `key`, as the framework reports a structure's fields.
    std::expected<Arguments, ArgumentError> object(std::string_view key,
                                                   std::string_view type_name) const;

  private:
    Arguments(std::string command, nlohmann::json args, std::string reported_key);

    const nlohmann::json* find(std::string_view key) const;
    ArgumentError refuse(std::string_view key, const std::string& reason) const;
    ArgumentError invalid_type(std::string_view key, const nlohmann::json& value,
                               std::string_view expected) const;

    std::string command_;
    nlohmann::json args_;
    std::string reported_key_;  // empty: each member is reported under its own key
};

}  // namespace kalmora::commands
