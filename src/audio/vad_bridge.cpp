/*
 * Implements the C detector interface on top of speexdsp's preprocessor. Each handle holds one
 * preprocessor state, guarded by its mutex, and a speech flag for hysteresis that is carried from
 * frame to frame across blocks. A block of 4096 floats is split into 16 frames of 256 samples;
 * each frame is converted to 16 bits, run through the preprocessor and judged by the calibration
 * thresholds. The share of speech frames becomes the block's probability, which is compared with
 * the handle's threshold. Results are malloc'd arrays that the caller releases with
 * `speech_vad_free_result`.
 */
#include "audio/vad_bridge.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>

#include <speex/speex_preprocess.h>

#include "audio/resampler.hpp"
#include "audio/vad_calibration.hpp"

struct SpeechBridge {
    std::mutex mutex;
    SpeexPreprocessState* state = nullptr;
    // Replaced by `speech_vad_initialize`.
    float threshold = 0.5F;
    bool in_speech = false;  // hysteresis between frames, carried across blocks
};

namespace {

using kalmora::audio::vad_calibration::kBlockFrames;
using kalmora::audio::vad_calibration::kFrameSamples;

// 16 frames × 256 samples must cover exactly one 4096-sample block.
static_assert(kBlockFrames * kFrameSamples == SPEECH_VAD_BLOCK_SAMPLES);

// One block through the preprocessor: the share of its frames judged as speech.
float voiced_share(SpeechBridge& bridge, const float* block) {
    std::array<spx_int16_t, kFrameSamples> frame{};
    std::size_t voiced = 0;
    for (std::size_t f = 0; f < kBlockFrames; ++f) {
        for (std::size_t i = 0; i < kFrameSamples; ++i) {
            // Scaled to the 16-bit range; for example, 0.5 becomes 16384.
            frame[i] = kalmora::audio::round_to_i16(block[f * kFrameSamples + i] * 32768.0F);
        }
        speex_preprocess_run(bridge.state, frame.data());
        int percent = 0;
        speex_preprocess_ctl(bridge.state, SPEEX_PREPROCESS_GET_PROB, &percent);
        // Hysteresis: a frame at 75 % counts as speech only if the frame before it did, because
        // starting needs 85 % and continuing needs 70 %.
        bridge.in_speech =
            kalmora::audio::vad_calibration::frame_is_speech(percent, bridge.in_speech);
        if (bridge.in_speech) ++voiced;
    }
    // For example, 6 speech frames out of 16 give a share of 0.375.
    return static_cast<float>(voiced) / static_cast<float>(kBlockFrames);
}

}  // namespace

extern "C" {

SpeechBridge* speech_bridge_create(void) {
    return new (std::nothrow) SpeechBridge;
}

int speech_vad_initialize(SpeechBridge* bridge, float threshold) {
    // The negated range test also rejects NaN. A repeated call keeps the existing state and
    // updates only the threshold.
    if (bridge == nullptr || !(threshold >= 0.0F && threshold <= 1.0F)) return 1;
    std::lock_guard lock(bridge->mutex);
    if (bridge->state == nullptr) {
        bridge->state =
            speex_preprocess_state_init(static_cast<int>(kFrameSamples), SPEECH_VAD_SAMPLE_RATE);
        // The state stays null, so processing refuses this handle.
        if (bridge->state == nullptr) return 1;
        // The speech probability is all we use; denoising does not change it.
        int off = 0;
        speex_preprocess_ctl(bridge->state, SPEEX_PREPROCESS_SET_DENOISE, &off);
    }
    bridge->threshold = threshold;
    return 0;
}

int speech_vad_process_samples(SpeechBridge* bridge, const float* samples, uint32_t count,
                               float** probabilities, uint8_t** flags, double** times,
                               uint32_t* result_count) {
    // Failures can be reported only through the out pointers, so they are checked first; they are
    // then cleared so that every later failure leaves null and 0.
    if (probabilities == nullptr || flags == nullptr || times == nullptr ||
        result_count == nullptr) {
        return 1;
    }
    *probabilities = nullptr;
    *flags = nullptr;
    *times = nullptr;
    *result_count = 0;
    if (bridge == nullptr || (samples == nullptr && count > 0) ||
        count % SPEECH_VAD_BLOCK_SAMPLES != 0) {
        return 1;
    }
    std::lock_guard lock(bridge->mutex);
    if (bridge->state == nullptr) return 1;
    // For example, a count of 8192 gives 2 blocks; a count of 0 succeeds with no arrays.
    const uint32_t blocks = count / SPEECH_VAD_BLOCK_SAMPLES;
    if (blocks == 0) return 0;
    auto* p = static_cast<float*>(std::malloc(blocks * sizeof(float)));
    auto* v = static_cast<uint8_t*>(std::malloc(blocks));
    auto* t = static_cast<double*>(std::malloc(blocks * sizeof(double)));
    if (p == nullptr || v == nullptr || t == nullptr) {
        // Frees whichever allocations succeeded; free ignores null.
        speech_vad_free_result(p, v, t, blocks);
        return 1;
    }
    for (uint32_t b = 0; b < blocks; ++b) {
        const auto began = std::chrono::steady_clock::now();
        const float share =
            voiced_share(*bridge, samples + std::size_t{b} * SPEECH_VAD_BLOCK_SAMPLES);
        p[b] = kalmora::audio::vad_calibration::probability_of(share);
        v[b] = p[b] >= bridge->threshold ? 1 : 0;
        // Wall time spent on this block, in seconds.
        t[b] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    *probabilities = p;
    *flags = v;
    *times = t;
    *result_count = blocks;
    return 0;
}

void speech_vad_free_result(float* probabilities, uint8_t* flags, double* times, uint32_t) {
    std::free(probabilities);
    std::free(flags);
    std::free(times);
}

// A second cleanup does nothing, since the state is already null; the handle itself stays for
// destroy.
void speech_bridge_cleanup(SpeechBridge* bridge) {
    if (bridge == nullptr) return;
    std::lock_guard lock(bridge->mutex);
    if (bridge->state != nullptr) speex_preprocess_state_destroy(bridge->state);
    bridge->state = nullptr;
}

void speech_bridge_destroy(SpeechBridge* bridge) {
    delete bridge;
}

}  // extern "C"
