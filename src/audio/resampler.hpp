#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kalmora::audio {

// Rounds half away from zero and saturates to 16 bits; NaN gives 0. Float-to-integer conversion of
// an out-of-range value is undefined, so every such conversion goes through here.
std::int16_t round_to_i16(float value);

// Linear interpolation between neighbouring input samples, no filter. The state carries over
// calls, so any chunking of a stream gives bit for bit the output of the whole stream at once.
struct LinearResampler {
    explicit LinearResampler(double input_per_output) : step(input_per_output) {}

    // Appends to `out`; the output lags the input by up to one sample and nothing is flushed.
    void process(std::span<const std::int16_t> input, std::vector<std::int16_t>& out);

    std::optional<float> prev;  // the last input sample seen
    double step;                // input samples per output sample, > 0
    double pos = 0.0;           // next output position, in input samples from `prev`
};

}  // namespace kalmora::audio
