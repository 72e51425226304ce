/*
 * Warms up the speech detector on a background thread, publishes it once in a process-wide cell,
 * and judges each recorded chunk as voiced or not. `prepare` creates and initialises a handle
 * through `DetectorOps` and wraps it in a `VadBridge`, whose destructor releases it;
 * `warm_up_vad_into` stores that bridge in a `VadCell`, which writers read without locking.
 * `VoiceJudge::judge` polls the cell until a bridge appears and uses an `EnergyGauge` on the mixed
 * audio until then. Once engaged, it feeds the detector whole 4096-sample blocks of floats, and
 * after four failures in a row it falls back to the gauge for good. With mixing on, a loud system
 * gauge also counts as voice.
 */
#include "audio/vad.hpp"

#include <pthread.h>

#include <cmath>
#include <system_error>
#include <thread>

#include "log/log.hpp"

namespace kalmora::audio {
namespace {

constexpr std::string_view kTarget = "kalmora_desktop_lib::audio::vad";
// Passed to `initialize`: a block whose probability reaches 0.5 is flagged as voice.
constexpr float kThreshold = 0.5F;
// A detector failing this many calls in a row is given up for the recording, so that a speaking
// user is not stopped for silence the detector never got to judge.
constexpr std::uint32_t kFailuresBeforeDrop = 4;

// Every failure raised in this file has kind `Bridge`, so `display` prints it as "bridge error: "
// followed by the message.
SpeechBridgeError bridge_error(std::string message) {
    return {SpeechBridgeError::Kind::Bridge, std::move(message)};
}

// If initialisation fails, the handle is cleaned up and destroyed here, because no `VadBridge`
// owns it yet; once wrapped, the bridge's destructor does both. A null from `create` returns an
// error without calling either.
std::expected<std::shared_ptr<VadBridge>, SpeechBridgeError> prepare(
    const std::shared_ptr<const DetectorOps>& ops) {
    SpeechBridge* handle = ops->create();
    if (handle == nullptr) return std::unexpected(bridge_error("Failed to create bridge"));
    if (ops->initialize(handle, kThreshold) != 0) {
        ops->cleanup(handle);
        ops->destroy(handle);
        return std::unexpected(bridge_error("Failed to initialize VAD"));
    }
    return std::make_shared<VadBridge>(handle, ops);
}

}  // namespace

// The kind picks a fixed prefix, and `Bridge` keeps the default one; for example, kind
// `ProcessingFailed` with message "x" gives "processing failed: x".
std::string SpeechBridgeError::display() const {
    const char* prefix = "bridge error";
    switch (kind) {
        case Kind::NotInitialized:
            prefix = "not initialized";
            break;
        case Kind::TranscriptionFailed:
            prefix = "transcription failed";
            break;
        case Kind::ProcessingFailed:
            prefix = "processing failed";
            break;
        case Kind::AudioFileNotFound:
            prefix = "audio file not found";
            break;
        case Kind::Bridge:
            break;
    }
    return std::string(prefix) + ": " + message;
}

// A function-local static is built once, on the first call, so every caller shares one
// `DetectorOps`; each `VadBridge` holds a reference to it.
std::shared_ptr<const DetectorOps> speech_bridge_ops() {
    static const auto ops = std::make_shared<const DetectorOps>(
        DetectorOps{speech_bridge_create, speech_vad_initialize, speech_vad_process_samples,
                    speech_vad_free_result, speech_bridge_cleanup, speech_bridge_destroy});
    return ops;
}

// Cleanup comes before destroy: cleanup releases the detector's state but leaves the handle valid
// for destroy.
VadBridge::~VadBridge() {
    ops_->cleanup(handle_);
    ops_->destroy(handle_);
}

// The arrays are read only when all three out pointers are non-null, and `free_result` releases
// them after any successful call. `flags` is appended to, not replaced, so the caller clears it
// between blocks. A failing call releases nothing here; the real detector frees its arrays itself
// on failure.
std::expected<void, SpeechBridgeError> VadBridge::process(std::span<const float> block,
                                                          std::vector<bool>& flags) const {
    float* probabilities = nullptr;
    std::uint8_t* voice = nullptr;
    double* times = nullptr;
    std::uint32_t count = 0;
    if (ops_->process(handle_, block.data(), static_cast<std::uint32_t>(block.size()),
                      &probabilities, &voice, &times, &count) != 0) {
        return std::unexpected(bridge_error("VAD process samples failed"));
    }
    if (probabilities != nullptr && voice != nullptr && times != nullptr) {
        for (std::uint32_t i = 0; i < count; ++i) flags.push_back(voice[i] != 0);
    }
    ops_->free_result(probabilities, voice, times, count);
    return {};
}

// The mutex serialises setters so that only the first one stores its bridge. A relaxed read of
// `ready_` is enough under the lock, because `ready_` is written only while the lock is held. The
// release store publishes `bridge_` to readers that load `ready_` with acquire.
bool VadCell::set(std::shared_ptr<VadBridge> bridge) {
    std::lock_guard lock(set_mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    bridge_ = std::move(bridge);
    ready_.store(true, std::memory_order_release);
    return true;
}

std::shared_ptr<VadBridge> VadCell::get() const {
    // The acquire load pairs with the release store in `set`, so a reader that sees true also sees
    // `bridge_`. `bridge_` is never written again after that, so copying it needs no lock.
    if (!ready_.load(std::memory_order_acquire)) return nullptr;
    return bridge_;
}

VadCell& vad_bridge_cell() {
    // Never destroyed: the detached warm-up thread may still write it while the process exits.
    static auto* const cell = new VadCell;
    return *cell;
}

void warm_up_vad_into(VadCell& cell, const std::shared_ptr<const DetectorOps>& ops) {
    // A failure leaves the cell empty, so every `VoiceJudge` keeps deciding with its energy gauge.
    auto bridge = prepare(ops);
    if (!bridge) {
        log::warn(kTarget, "vad.init_failed; energy gauge governs auto-stop",
                  {{"error", bridge.error().display()}});
        return;
    }
    // A second warm-up's bridge is released here; the cell keeps the first.
    cell.set(std::move(*bridge));
    log::info(kTarget, "vad.ready");
}

void warm_up_vad() {
    warm_up_vad_into(vad_bridge_cell(), speech_bridge_ops());
}

// Creating the thread can throw `std::system_error`; the error is caught and logged so that
// startup goes on with the gauge alone. The thread is named before it is detached, while its
// native handle is still usable.
void spawn_vad_warm_up() {
    try {
        std::thread thread(warm_up_vad);
        ::pthread_setname_np(thread.native_handle(), "vad-init");
        thread.detach();
    } catch (const std::system_error& error) {
        log::warn(kTarget, "vad.init_failed; energy gauge governs auto-stop",
                  {{"error", std::string("spawn vad-init: ") + error.what()}});
    }
}

// Squares add up across calls until at least `window` samples have arrived; the RMS is then taken
// over all of them and the sums reset. For example, with a window of 16 000 and chunks of 1600,
// the tenth call decides, and a constant amplitude of 300 gives a level of 300, which counts as
// Voice.
GaugeVerdict EnergyGauge::feed(std::span<const std::int16_t> samples) {
    for (const std::int16_t s : samples) sum_squares += static_cast<double>(s) * s;
    count += samples.size();
    if (count < window) return GaugeVerdict::Undecided;
    const double level = std::sqrt(sum_squares / static_cast<double>(count));
    sum_squares = 0.0;
    count = 0;
    return level >= 250.0 ? GaugeVerdict::Voice : GaugeVerdict::Silence;
}

// The cell is polled on each call until it holds a bridge or the detector has been dropped; a
// dropped detector is never taken up again by this judge. Before the detector is engaged, only the
// mixed gauge decides, and an Undecided verdict counts as silence. While the detector is engaged,
// the mixed gauge is not fed.
bool VoiceJudge::judge(std::span<const std::int16_t> mixed_block,
                       std::span<const std::int16_t> system_block) {
    if (!feed_ && !detector_dropped_) {
        if (auto bridge = cell_.get()) {
            feed_.emplace();
            // Room for two blocks: the leftover of less than one block plus an incoming chunk.
            feed_->pending.reserve(2 * SPEECH_VAD_BLOCK_SAMPLES);
            feed_->bridge = std::move(bridge);
            voiced_run_ = 0;
        }
    }
    if (!feed_) return mixed_gauge_.feed(mixed_block) == GaugeVerdict::Voice;
    const bool voiced = judge_with_detector(mixed_block);
    // Fed on every chunk so that its windows stay whole.
    const bool system_loud = mixing_ && system_gauge_.feed(system_block) == GaugeVerdict::Voice;
    return voiced || system_loud;
}

// Samples are scaled to [-1, 1) by dividing by 32768. Every whole block in `pending` is processed,
// and the remainder waits for the next call. Speech needs two voiced flags in a row; the run is
// carried across blocks and calls. For example, 3000 pending samples plus a chunk of 1600 make
// 4600, so one block is processed and 504 samples are kept.
bool VoiceJudge::judge_with_detector(std::span<const std::int16_t> mixed_block) {
    std::vector<float>& pending = feed_->pending;
    for (const std::int16_t s : mixed_block) pending.push_back(static_cast<float>(s) / 32768.0F);
    bool voiced = false;
    std::size_t taken = 0;
    for (; pending.size() - taken >= SPEECH_VAD_BLOCK_SAMPLES; taken += SPEECH_VAD_BLOCK_SAMPLES) {
        flags_.clear();
        const auto block = std::span<const float>(pending).subspan(taken, SPEECH_VAD_BLOCK_SAMPLES);
        if (auto done = feed_->bridge->process(block, flags_); !done) {
            log::warn(kTarget, "vad.process_failed", {{"error", done.error().display()}});
            // A failed block is skipped, and its samples are erased with the rest. On the fourth
            // failure in a row, resetting `feed_` discards `pending` and this judge's reference to
            // the bridge, so there is nothing left to erase.
            if (++failures_in_row_ >= kFailuresBeforeDrop) {
                log::warn(kTarget, "vad.dropped; energy gauge governs auto-stop",
                          {{"failures", failures_in_row_}});
                feed_.reset();
                detector_dropped_ = true;
                return voiced;
            }
            continue;
        }
        // A success resets the count, so only consecutive failures, even across calls, drop the
        // detector.
        failures_in_row_ = 0;
        for (const bool flag : flags_) {
            voiced_run_ = flag ? voiced_run_ + 1 : 0;
            if (voiced_run_ >= 2) voiced = true;
        }
    }
    // One erase after the loop instead of one per block.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
    return voiced;
}

}  // namespace kalmora::audio
