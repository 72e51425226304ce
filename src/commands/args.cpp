/*
 * Reads a command's JSON arguments by key with strict types, and turns every mismatch into an
 * ArgumentError whose text names the key, the command and the offending value. Required readers go
 * through value(), which refuses a missing key. Optional readers treat a missing key and null
 * alike as absent. object() wraps a nested object in a new Arguments that reports its refusals
 * under the outer key.
 */
#include "commands/args.hpp"

#include <limits>

#include <fmt/format.h>

namespace kalmora::commands {
namespace {

// How a JSON value is named in a refusal, in the wording the page already knows.
std::string describe(const nlohmann::json& value) {
    // Numbers show through dump(), and strings are quoted with invalid UTF-8 replaced rather than
    // thrown on. Objects and the remaining kinds fall to "map".
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.dump());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case nlohmann::json::value_t::string:
            return fmt::format(
                "string {}", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        case nlohmann::json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

}  // namespace

Arguments::Arguments(std::string_view command, nlohmann::json args)
    : Arguments(std::string(command), std::move(args), {}) {}

// An empty reported_key makes refusals name the key they were asked for.
Arguments::Arguments(std::string command, nlohmann::json args, std::string reported_key)
    : command_(std::move(command)),
      args_(std::move(args)),
      reported_key_(std::move(reported_key)) {}

// An argument value that is not an object, such as an array or null, finds no key, so every
// required read then reports the key as missing.
const nlohmann::json* Arguments::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    const auto found = args_.find(key);
    return found == args_.end() ? nullptr : &*found;
}

ArgumentError Arguments::refuse(std::string_view key, const std::string& reason) const {
    // Inside a nested object, the outer key is named instead of the inner one.
    return {fmt::format("invalid args `{}` for command `{}`: {}",
                        reported_key_.empty() ? key : reported_key_, command_, reason)};
}

ArgumentError Arguments::invalid_type(std::string_view key, const nlohmann::json& value,
                                      std::string_view expected) const {
    return refuse(key, fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

std::expected<nlohmann::json, ArgumentError> Arguments::value(std::string_view key) const {
    const auto* found = find(key);
    if (found == nullptr) {
        // The reason repeats the command name, as in "invalid args `id` for command `stop`:
        // command stop missing required key id".
        return std::unexpected(
            refuse(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    return *found;
}

std::expected<std::string, ArgumentError> Arguments::text(std::string_view key) const {
    auto found = value(key);
    if (!found) return std::unexpected(found.error());
    if (!found->is_string()) return std::unexpected(invalid_type(key, *found, "a string"));
    return found->get<std::string>();
}

std::expected<bool, ArgumentError> Arguments::boolean(std::string_view key) const {
    auto found = value(key);
    if (!found) return std::unexpected(found.error());
    if (!found->is_boolean()) return std::unexpected(invalid_type(key, *found, "a boolean"));
    return found->get<bool>();
}

std::expected<std::optional<std::string>, ArgumentError> Arguments::optional_text(
    std::string_view key) const {
    const auto* found = find(key);
    // Missing and null both mean absent; any other non-string value is refused.
    if (found == nullptr || found->is_null()) return std::nullopt;
    if (!found->is_string()) return std::unexpected(invalid_type(key, *found, "a string"));
    return found->get<std::string>();
}

std::expected<std::optional<bool>, ArgumentError> Arguments::optional_bool(
    std::string_view key) const {
    const auto* found = find(key);
    if (found == nullptr || found->is_null()) return std::nullopt;
    if (!found->is_boolean()) return std::unexpected(invalid_type(key, *found, "a boolean"));
    return found->get<bool>();
}

// get<uint32_t>() would turn -1 into 4294967295 and 3.5 into 3: look at the stored kind first.
std::expected<std::optional<std::uint32_t>, ArgumentError> Arguments::optional_u32(
    std::string_view key) const {
    const auto* found = find(key);
    if (found == nullptr || found->is_null()) return std::nullopt;
    if (!found->is_number_integer()) return std::unexpected(invalid_type(key, *found, "u32"));
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    // Unsigned values only need the upper bound. Signed ones must lie in 0..4294967295, so -1 is
    // refused here rather than wrapped.
    const bool fits =
        found->is_number_unsigned()
            ? found->get<std::uint64_t>() <= max
            : found->get<std::int64_t>() >= 0 && found->get<std::int64_t>() <= std::int64_t{max};
    if (!fits)
        return std::unexpected(
            refuse(key, fmt::format("invalid value: {}, expected u32", describe(*found))));
    // Both branches above leave a value in 0..4294967295, so reading it as uint64 and narrowing
    // keeps it unchanged.
    return static_cast<std::uint32_t>(found->get<std::uint64_t>());
}

std::expected<std::optional<std::vector<std::string>>, ArgumentError> Arguments::optional_text_list(
    std::string_view key) const {
    const auto* found = find(key);
    if (found == nullptr || found->is_null()) return std::nullopt;
    if (!found->is_array()) return std::unexpected(invalid_type(key, *found, "a sequence"));
    std::vector<std::string> texts;
    for (const auto& item : *found) {
        // One non-string item refuses the whole list, and the message describes that item rather
        // than the array.
        if (!item.is_string()) return std::unexpected(invalid_type(key, item, "a string"));
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

std::expected<Arguments, ArgumentError> Arguments::object(std::string_view key,
                                                          std::string_view type_name) const {
    auto found = value(key);
    if (!found) return std::unexpected(found.error());
    if (!found->is_object()) {
        return std::unexpected(invalid_type(key, *found, fmt::format("struct {}", type_name)));
    }
    // The nested Arguments keeps the command name and reports `key` for any refusal inside it, so
    // a bad inner field reads as a bad outer argument.
    return Arguments(command_, std::move(*found), std::string(key));
}

}  // namespace kalmora::commands
