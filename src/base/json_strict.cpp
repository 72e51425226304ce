#include "base/json_strict.hpp"

#include <optional>
#include <set>
#include <vector>

namespace kalmora {

std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
    using Json = nlohmann::json;
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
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
        return true;
    };
    Json value;
    try {
        value = Json::parse(text.begin(), text.end(), track_keys);
    } catch (const Json::parse_error& e) {
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        std::string_view message = e.what();
        if (const auto end = message.find("] ");
            message.starts_with("[json.exception.") && end != message.npos) {
            message.remove_prefix(end + 2);
        }
        return std::unexpected(std::string(message));
    }
    if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
    return value;
}

}  // namespace kalmora
