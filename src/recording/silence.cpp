/*
 * Watches one running recording for silence: each check interval it measures how long ago the
 * capture side last heard voice, and `judge_silence` turns that into a warning, a cleared warning
 * or a stop. The monitor keeps its own `warned` flag across checks, so a warning is emitted once
 * per silent stretch and cleared when voice returns. It ends as soon as the slot holds another
 * recording or none, and stops only its own recording, through `stop_recording_if`.
 */
#include "recording/silence.hpp"

#include <limits>

#include "log/log.hpp"
#include "rt/timer.hpp"

namespace kalmora::recording {
namespace {

constexpr std::string_view kLogTarget = "kalmora_desktop_lib::commands::recording";

// Caps at the maximum instead of wrapping, so a huge threshold plus grace cannot become a small
// sum that stops at once.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

void emit(const SilenceMonitor& monitor, std::string_view name, nlohmann::ordered_json payload) {
    if (monitor.context.events) monitor.context.events->emit(name, std::move(payload));
}

rt::Task<void> stop_silent_recording(const SilenceMonitor& monitor) {
    // A stop first clears whatever warning stands, even if none was shown.
    emit(monitor, event::kRecordingSilenceCleared, monitor.id);
    // Only the watched recording: a stop and a new start between two checks must not end the
    // new one.
    auto task = stop_recording_if(monitor.context, monitor.id);
    const auto stopped = co_await std::move(task);
    // `stopped` is empty when another recording or none runs; only a failed stop of this recording
    // is logged.
    if (stopped && !*stopped) {
        log::warn(kLogTarget, "recording.auto_stop.failed",
                  {{"error", stopped->error().display()}});
    }
}

}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::uint64_t silence_threshold_ms(std::uint32_t minutes, const SilenceTiming& timing) {
    // With the default 60'000 ms per minute, 0 minutes gives 60'000 ms and 5 minutes gives 300'000
    // ms.
    return std::uint64_t{std::max(minutes, 1U)} *
           static_cast<std::uint64_t>(timing.per_minute.count());
}

SilenceStep judge_silence(std::uint64_t silence_ms, std::uint64_t threshold_ms,
                          std::uint64_t grace_ms, bool warned) {
    // With a threshold of 60'000 and a grace of 20'000: 80'000 ms of silence stops, 65'000 warns
    // once and then gives None, and dropping below 60'000 while warned gives Clear.
    if (silence_ms >= saturating_add(threshold_ms, grace_ms)) return SilenceStep::Stop;
    if (silence_ms >= threshold_ms) return warned ? SilenceStep::None : SilenceStep::Warn;
    return warned ? SilenceStep::Clear : SilenceStep::None;
}

nlohmann::ordered_json silence_warning_payload(const std::string& id, std::uint64_t grace_ms) {
    nlohmann::ordered_json json;
    json["id"] = id;
    json["graceSeconds"] = grace_ms / 1000;
    return json;
}

rt::Task<void> run_silence_monitor(SilenceMonitor monitor) {
    for (;;) {
        auto wait = rt::sleep_for(monitor.check_interval);
        co_await std::move(wait);
        auto find = active_recording_id(monitor.context);
        const auto running = co_await std::move(find);
        // An empty result and a different id both end the monitor without stopping anything.
        if (running != monitor.id) co_return;

        const std::uint64_t elapsed = elapsed_ms(monitor.started);
        const std::uint64_t last_voice = monitor.last_voice_ms->load(std::memory_order_relaxed);
        // `last_voice` is stored from another thread and may be ahead of this reading, so silence
        // is floored at zero rather than wrapping.
        const std::uint64_t silence = elapsed > last_voice ? elapsed - last_voice : 0;
        const auto step =
            judge_silence(silence, monitor.threshold_ms, monitor.grace_ms, monitor.warned);
        if (step == SilenceStep::Stop) break;
        if (step == SilenceStep::Warn) {
            monitor.warned = true;
            // The shell brings the main window forward when it hears this event.
            emit(monitor, event::kRecordingSilenceWarning,
                 silence_warning_payload(monitor.id, monitor.grace_ms));
        } else if (step == SilenceStep::Clear) {
            monitor.warned = false;
            emit(monitor, event::kRecordingSilenceCleared, monitor.id);
        }
    }
    auto stop = stop_silent_recording(monitor);
    co_await std::move(stop);
}

}  // namespace kalmora::recording
