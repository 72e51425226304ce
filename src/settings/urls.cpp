/*
 * Checks a base address the user entered and removes trailing slashes from text.
 */
#include "settings/urls.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace kalmora::settings {

Result<std::string> validate_base_url(std::string_view value, std::string_view label) {
    const auto trimmed = text::trim_white_space(value);
    if (trimmed.empty()) {
        return std::unexpected(
            AppError::invalid_input(fmt::format("{} darf nicht leer sein.", label)));
    }
    if (trimmed.starts_with("https://")) return std::string(trimmed);
    if (trimmed.starts_with("http://")) {
        return std::unexpected(AppError::invalid_input(fmt::format(
            "{} muss HTTPS verwenden. Unverschlüsselte Verbindungen sind nur für localhost in "
            "Entwicklungs-Builds erlaubt.",
            label)));
    }
    return std::unexpected(
        AppError::invalid_input(fmt::format("{} muss mit https:// beginnen.", label)));
}

std::string trim_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace kalmora::settings
