/* The voice-activity detector's C interface. One result per block of 4096 samples (16 kHz mono,
 * floats in [-1, 1)). Built on speexdsp's speech probability; nothing to download, so
 * initialisation is immediate. Calls on one handle are serialised by a mutex inside it. */
#ifndef KALMORA_AUDIO_VAD_BRIDGE_H
#define KALMORA_AUDIO_VAD_BRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SPEECH_VAD_BLOCK_SAMPLES = 4096, SPEECH_VAD_SAMPLE_RATE = 16000 };

typedef struct SpeechBridge SpeechBridge;

/* NULL on failure. */
SpeechBridge* speech_bridge_create(void);

/* 0 on success. `threshold` in [0, 1]: a block whose probability reaches it is flagged. */
int speech_vad_initialize(SpeechBridge* bridge, float threshold);

/* `count` must be a multiple of SPEECH_VAD_BLOCK_SAMPLES. On success (0) the three arrays hold
 * one entry per block: probability, voice flag (non-zero = voice) and processing seconds. The
 * out pointers are always set (NULL and 0 on failure). */
int speech_vad_process_samples(SpeechBridge* bridge, const float* samples, uint32_t count,
                               float** probabilities, uint8_t** flags, double** times,
                               uint32_t* result_count);

/* Releases a result; any pointer may be NULL. */
void speech_vad_free_result(float* probabilities, uint8_t* flags, double* times,
                            uint32_t result_count);

/* Releases the detector's state; the handle stays valid for destroy. */
void speech_bridge_cleanup(SpeechBridge* bridge);
void speech_bridge_destroy(SpeechBridge* bridge);

#ifdef __cplusplus
}
#endif

#endif
