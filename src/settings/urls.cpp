#include "settings/urls.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace kalmora::settings {
namespace {

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Reads the UTF-8 sequence starting at `at`; nullopt for bytes that start none.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 0;
    if (length == 0 || at + length > text.size()) return std::nullopt;
    char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return Decoded{code_point, length};
}

// The last sequence's start: step back over continuation bytes.
std::size_t last_sequence_start(std::string_view text) {
    std::size_t at = text.size() - 1;
    while (at > 0 && text.size() - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

// Trims Unicode white space, not only ASCII blanks: a pasted address may carry a no-break space.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto first = decode_at(text, 0);
        if (!first || !is_unicode_white_space(first->code_point)) break;
        text.remove_prefix(first->length);
    }
    while (!text.empty()) {
        const auto start = last_sequence_start(text);
        const auto last = decode_at(text, start);
        if (!last || start + last->length != text.size() ||
            !is_unicode_white_space(last->code_point))
            break;
        text.remove_suffix(last->length);
    }
    return text;
}

}  // namespace

Result<std::string> validate_base_url(std::string_view value, std::string_view label) {
    const auto trimmed = trim_white_space(value);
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
