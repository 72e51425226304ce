#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/vad_bridge.h"

namespace kalmora::audio {

struct SpeechBridgeError {
    enum class Kind {
        NotInitialized,
        TranscriptionFailed,
        ProcessingFailed,
        AudioFileNotFound,
        Bridge
    };
    Kind kind;
    std::string message;

    std::string display() const;
};

// The detector's C operations, so that tests can put a slow or failing detector in its place.
struct DetectorOps {
    std::function<SpeechBridge*()> create;
    std::function<int(SpeechBridge*, float)> initialize;
    std::function<int(SpeechBridge*, const float*, std::uint32_t, float**, std::uint8_t**, double**,
                      std::uint32_t*)>
        process;
    std::function<void(float*, std::uint8_t*, double*, std::uint32_t)> free_result;
    std::function<void(SpeechBridge*)> cleanup;
    std::function<void(SpeechBridge*)> destroy;
};

// The real detector of vad_bridge.h.
std::shared_ptr<const DetectorOps> speech_bridge_ops();

// One initialised detector handle; cleaned up and destroyed with the last reference.
class VadBridge {
  public:
    VadBridge(SpeechBridge* handle, std::shared_ptr<const DetectorOps> ops)
        : handle_(handle), ops_(std::move(ops)) {}
    ~VadBridge();
    VadBridge(const VadBridge&) = delete;
    VadBridge& operator=(const VadBridge&) = delete;

    // Appends the voice flag of each result frame of one 4096-sample block to `flags`.
    std::expected<void, SpeechBridgeError> process(std::span<const float> block,
                                                   std::vector<bool>& flags) const;

  private:
    SpeechBridge* handle_;
    std::shared_ptr<const DetectorOps> ops_;
};

// A cell set at most once, then read by any thread without locking.
class VadCell {
  public:
    // False when it was set already; it keeps its first value.
    bool set(std::shared_ptr<VadBridge> bridge);
    // Null until set.
    std::shared_ptr<VadBridge> get() const;

  private:
    std::mutex set_mutex_;
    std::atomic<bool> ready_{false};
    std::shared_ptr<VadBridge> bridge_;  // written once, before `ready_`
};

// The process-wide detector cell the writers read.
VadCell& vad_bridge_cell();

// Prepares the detector and publishes it in `cell`; a failure is logged and leaves the cell empty.
void warm_up_vad_into(VadCell& cell, const std::shared_ptr<const DetectorOps>& ops);
// The body of the "vad-init" thread: the real detector into `vad_bridge_cell()`.
void warm_up_vad();
// Runs `warm_up_vad` on the detached thread "vad-init".
void spawn_vad_warm_up();

enum class GaugeVerdict : std::uint8_t { Silence = 0, Voice = 1, Undecided = 2 };

// Root-mean-square level over at least `window` samples, judged against 250.
struct EnergyGauge {
    GaugeVerdict feed(std::span<const std::int16_t> samples);

    std::uint64_t window = 16'000;
    double sum_squares = 0.0;
    std::uint64_t count = 0;
};

// The writer's per-chunk voice decision: the detector once it is published, the energy gauge
// before that, or after the detector failed four calls in a row for this recording.
class VoiceJudge {
  public:
    VoiceJudge(const VadCell& cell, bool mixing) : cell_(cell), mixing_(mixing) {}

    // `system_block` is used only when mixing.
    bool judge(std::span<const std::int16_t> mixed_block,
               std::span<const std::int16_t> system_block);

    bool detector_engaged() const { return feed_.has_value(); }

  private:
    struct VadFeed {
        std::vector<float> pending;
        std::shared_ptr<VadBridge> bridge;
    };

    bool judge_with_detector(std::span<const std::int16_t> mixed_block);

    const VadCell& cell_;
    const bool mixing_;
    std::optional<VadFeed> feed_;
    bool detector_dropped_ = false;
    std::uint32_t failures_in_row_ = 0;
    std::uint32_t voiced_run_ = 0;
    EnergyGauge mixed_gauge_;
    EnergyGauge system_gauge_;
    std::vector<bool> flags_;
};

}  // namespace kalmora::audio
