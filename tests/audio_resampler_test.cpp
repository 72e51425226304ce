/*
 * Tests LinearResampler, which takes `step` input samples per output sample. It keeps prev and pos
 * across calls, so input cut into chunks of any size gives the same output as one call. Output is
 * appended, never cleared, and the last input is held back until the next call supplies the sample
 * after it. Also tests round_to_i16, the float-to-sample conversion.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "audio/resampler.hpp"

namespace kalmora::audio {
namespace {

using Samples = std::vector<std::int16_t>;

Samples run_whole(double step, const Samples& input) {
    LinearResampler resampler(step);
    Samples out;
    resampler.process(input, out);
    return out;
}

// Cycles through `sizes`, a zero size included, and trims the last chunk to what input is left.
Samples run_chunked(double step, const Samples& input, const std::vector<std::size_t>& sizes) {
    LinearResampler resampler(step);
    Samples out;
    std::size_t at = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
        const std::size_t n = std::min(sizes[i % sizes.size()], input.size() - at);
        resampler.process(std::span(input).subspan(at, n), out);
        at += n;
    }
    return out;
}

TEST(LinearResampler, DocumentedExamples) {
    struct Case {
        double step;
        Samples input;
        Samples expected;
    };
    // Outputs stop before the last input sample, so {1, 2, 3, 4} at step 1 gives three. At step
    // 0.5, {0, 3} interpolates 1.5 and rounds away from zero to 2, and {-32768, 32767} gives -0.5,
    // so -1. At step 0.25 the values are 32767, 16383.25, -0.5 and -16383.75, giving 32767, 16383,
    // -1 and -16384.
    const std::vector<Case> cases = {
        {1.0, {}, {}},
        {1.0, {7}, {}},
        {1.0, {5, 9}, {5}},
        {1.0, {1, 2, 3, 4}, {1, 2, 3}},
        {3.0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 3, 6}},
        {0.5, {0, 3}, {0, 2}},
        {0.5, {0, -3}, {0, -2}},
        {0.5, {-32768, 32767}, {-32768, -1}},
        {0.25, {32767, -32768}, {32767, 16383, -1, -16384}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_whole(c.step, c.input), c.expected) << "step " << c.step;
    }
}

TEST(LinearResampler, EmptyInputChangesNothing) {
    // 2.75625 is 44100 / 16000, the step used for a 44.1 kHz input below.
    LinearResampler resampler(2.75625);
    Samples out{42};
    resampler.process(Samples{100, 200, 300}, out);
    const auto before_prev = resampler.prev;
    const double before_pos = resampler.pos;
    const auto before_size = out.size();
    resampler.process(Samples{}, out);
    EXPECT_EQ(resampler.prev, before_prev);
    EXPECT_EQ(resampler.pos, before_pos);
    EXPECT_EQ(out.size(), before_size);
    // The pre-existing 42 is still first, so the earlier call also only appended.
    EXPECT_EQ(out.front(), 42);  // appends, never clears
}

TEST(LinearResampler, StepOneDelaysByOneSampleAcrossCalls) {
    LinearResampler resampler(1.0);
    Samples out;
    resampler.process(Samples{1, 2, 3}, out);
    // The held-back 3 comes out only once the next call brings 4.
    EXPECT_EQ(out, (Samples{1, 2}));
    resampler.process(Samples{4, 5}, out);
    EXPECT_EQ(out, (Samples{1, 2, 3, 4}));
}

// Every rate the pipeline meets: any chunking must give the one-shot output bit for bit.
TEST(LinearResampler, ChunkingNeverChangesTheOutput) {
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    Samples input(48'000);
    for (auto& s : input) s = static_cast<std::int16_t>(sample(random));

    for (const double rate :
         {8000.0, 11025.0, 16000.0, 22050.0, 32000.0, 44100.0, 48000.0, 96000.0}) {
        // The step makes the output rate 16 kHz for each input rate.
        const double step = rate / 16000.0;
        const Samples whole = run_whole(step, input);
        // With n inputs, outputs run to position n - 1, about (n - 1) / step of them.
        const double expected_len = static_cast<double>(input.size() - 1) / step;
        EXPECT_NEAR(static_cast<double>(whole.size()), expected_len, 1.0) << rate;

        EXPECT_EQ(run_chunked(step, input, {1, 2, 7}), whole) << rate;
        EXPECT_EQ(run_chunked(step, input, {1}), whole) << rate;
        for (int trial = 0; trial < 5; ++trial) {
            std::uniform_int_distribution<std::size_t> size(0, 2000);
            std::vector<std::size_t> sizes(50);
            for (auto& s : sizes) s = size(random);
            sizes.push_back(1);  // never an endless run of empty chunks
            EXPECT_EQ(run_chunked(step, input, sizes), whole) << rate << " trial " << trial;
        }
    }
}

TEST(LinearResampler, StepThreeIsPureDecimation) {
    Samples input(3001);
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Steps of 37 shifted into the signed range give neighbours that differ, so a sample taken
        // from the wrong position would show.
        input[i] = static_cast<std::int16_t>(static_cast<int>(i * 37 % 65536) - 32768);
    }
    const Samples out = run_whole(3.0, input);
    // Positions 0, 3, ... 2997 give 1000 outputs, and position 3000 waits for a sample after the
    // last.
    ASSERT_EQ(out.size(), 1000U);
    for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], input[3 * k]);
}

TEST(RoundToI16, RoundsHalfAwayAndSaturates) {
    struct Case {
        float in;
        std::int16_t out;
    };
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Halves round away from zero, values beyond the int16 range saturate at either end, and NaN
    // becomes 0.
    const std::vector<Case> cases = {
        {2.5F, 3},        {-2.5F, -3},       {1.49F, 1},
        {-0.4F, 0},       {32767.4F, 32767}, {32767.5F, 32767},
        {1e10F, 32767},   {inf, 32767},      {-32768.5F, -32768},
        {-1e10F, -32768}, {-inf, -32768},    {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(round_to_i16(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kalmora::audio
