#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kalmora::update {

// A release number: dot-separated decimal parts ("0.1.119"), compared part by part as numbers,
// a missing part counting as 0 ("1.2" equals "1.2.0").
class Version {
  public:
    // Nothing for anything else: empty parts, signs, letters, blanks, more than 9 digits a part.
    static std::optional<Version> parse(std::string_view text);

    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }

  private:
    explicit Version(std::vector<std::uint32_t> parts) : parts_(std::move(parts)) {}
    std::vector<std::uint32_t> parts_;
};

}  // namespace kalmora::update
