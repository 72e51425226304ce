/*
 * Checks JSON before and during parsing. A quick bracket scan refuses deep nesting before nlohmann
 * builds anything. The parse then runs with a callback that keeps a key set for each open object,
 * to find repeated keys. Failures come back as text, never as exceptions, with the library's
 * bracketed error prefix removed.
 */
#include "base/json_strict.hpp"

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace kalmora {

// Counts brackets outside strings, and a backslash skips the next character so an escaped quote
// does not end the string. For example, `[{"a":[1]}]` reaches depth 3. A closing bracket with no
// opener never takes the depth below zero.
bool json_depth_within_limit(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::string json_too_deep_text() {
    return fmt::format("nested deeper than {} levels", kMaxJsonDepth);
}

std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
    using Json = nlohmann::json;
    if (!json_depth_within_limit(text)) return std::unexpected(json_too_deep_text());
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    // There is one set per open object, and the back set is the innermost one, so the same key in
    // sibling or nested objects is not a repeat. Only the first repeat is kept for the message.
    const Json::parser_callback_t track_keys = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.empty() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
                    duplicate = parsed.get<std::string>();
                }
                break;
            default:
                break;
        }
        // Returning true keeps every value; the callback only watches.
        return true;
    };
    Json value;
    try {
        value = Json::parse(text.begin(), text.end(), track_keys);
    } catch (const Json::exception& e) {
        // Parse errors, and numbers too large for a double (out_of_range) alike.
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        std::string_view message = e.what();
        if (const auto end = message.find("] ");
            message.starts_with("[json.exception.") && end != message.npos) {
            message.remove_prefix(end + 2);
        }
        return std::unexpected(std::string(message));
    }
    // Checked only after a successful parse, so a syntax error is reported ahead of a repeated
    // key.
    if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
    return value;
}

}  // namespace kalmora
