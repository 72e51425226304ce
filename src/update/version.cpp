/*
 * Parses dot-separated release numbers into a vector of 32-bit parts and orders two versions part
 * by part, padding the shorter one with zeros.
 */
#include "update/version.hpp"

#include <algorithm>

namespace kalmora::update {

namespace {

constexpr std::size_t kMaxParts = 8;
constexpr std::size_t kMaxDigits = 9;  // fits a 32-bit part

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
    std::vector<std::uint32_t> parts;
    for (;;) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        // The count check runs before the push, so a ninth part is refused; a trailing or doubled
        // dot yields an empty part, so "1.2." fails.
        if (part.empty() || part.size() > kMaxDigits || parts.size() == kMaxParts ||
            !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        // At most nine digits reach 999999999, below 2^32, so this never wraps.
        for (char c : part) value = value * 10 + static_cast<std::uint32_t>(c - '0');
        parts.push_back(value);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return Version(std::move(parts));
}

std::strong_ordering Version::operator<=>(const Version& other) const {
    const auto count = std::max(parts_.size(), other.parts_.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t mine = i < parts_.size() ? parts_[i] : 0;
        const std::uint32_t theirs = i < other.parts_.size() ? other.parts_[i] : 0;
        if (mine != theirs) return mine <=> theirs;
    }
    return std::strong_ordering::equal;
}

}  // namespace kalmora::update
