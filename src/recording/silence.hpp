#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "recording/recorder.hpp"
#include "rt/task.hpp"

namespace kalmora::recording {

// Milliseconds from `started` to now, the unit of `last_voice_ms`.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started);

// What one minute of `auto_stop_silence_minutes` counts; 0 minutes count as 1.
std::uint64_t silence_threshold_ms(std::uint32_t minutes, const SilenceTiming& timing = {});

// One recording's watch for silence, spawned by the start and not awaited.
struct SilenceMonitor {
    RecorderContext context;
    std::string id;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<std::atomic<std::uint64_t>> last_voice_ms;
    std::uint64_t threshold_ms = 0;
    std::uint64_t grace_ms = 0;
    bool warned = false;
    std::chrono::milliseconds check_interval{2'000};
};

enum class SilenceStep {
    None,
    Warn,
    Clear,
    Stop,  // clear whatever stands, then stop
};

// One check's decision for `silence_ms` of silence.
SilenceStep judge_silence(std::uint64_t silence_ms, std::uint64_t threshold_ms,
                          std::uint64_t grace_ms, bool warned);

// {"id", "graceSeconds"}
nlohmann::ordered_json silence_warning_payload(const std::string& id, std::uint64_t grace_ms);

// Ends on its first check after its recording stopped or was replaced, or after its own stop.
rt::Task<void> run_silence_monitor(SilenceMonitor monitor);

}  // namespace kalmora::recording
