/*
 * Converts sample rates by linear interpolation, saturating each result into 16 bits.
 */
#include "audio/resampler.hpp"

#include <cmath>

namespace kalmora::audio {

std::int16_t round_to_i16(float value) {
    if (std::isnan(value)) return 0;
    const float rounded = std::round(value);
    // Clamping before the cast keeps the conversion defined.
    if (rounded <= -32768.0F) return INT16_MIN;
    if (rounded >= 32767.0F) return INT16_MAX;
    return static_cast<std::int16_t>(rounded);
}

// After the first sample, each input emits the outputs between `prev` and it. With step 0.5,
// samples 0 then 100 emit 0 and 50, and pos returns to 0.
void LinearResampler::process(std::span<const std::int16_t> input, std::vector<std::int16_t>& out) {
    for (const std::int16_t x : input) {
        const auto cur = static_cast<float>(x);
        if (prev) {
            const float last = *prev;
            while (pos < 1.0) {
                out.push_back(round_to_i16(last + (cur - last) * static_cast<float>(pos)));
                pos += step;
            }
            pos -= 1.0;
        }
        prev = cur;
    }
}

}  // namespace kalmora::audio
