#include "upload/encoder.hpp"

#include <algorithm>
#include <string_view>

namespace kalmora::upload {

std::array<std::uint8_t, 23> opus_tags_packet() {
    constexpr std::string_view kMagic = "OpusTags";
    constexpr std::string_view kVendor = "Kalmora";
    std::array<std::uint8_t, 23> packet{};
    auto out = std::copy(kMagic.begin(), kMagic.end(), packet.begin());
    *out++ = static_cast<std::uint8_t>(kVendor.size());  // little-endian 32-bit length
    out += 3;
    std::copy(kVendor.begin(), kVendor.end(), out);
    // The user comment count that follows stays 0.
    return packet;
}

}  // namespace kalmora::upload
