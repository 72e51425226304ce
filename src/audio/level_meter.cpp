/*
 * Keeps, for each stream, the peak sample magnitude of the current 250 ms window and of the one
 * before. Each peak is packed with its window index into one 64-bit atomic, so a writer updates
 * index and peak together with a single compare-exchange. A reader loads both cells and counts
 * only the windows no older than the one before its own.
 */
#include "audio/level_meter.hpp"

#include <algorithm>
#include <cstdlib>

namespace kalmora::audio {
namespace {

constexpr unsigned kPeakBits = 17;  // 32768 needs 16 + 1
constexpr std::uint64_t kPeakMask = (std::uint64_t{1} << kPeakBits) - 1;

std::uint64_t window_of(Clock::time_point at) {
    // Index 0 marks "nothing yet", so windows count from 1.
    return static_cast<std::uint64_t>(at.time_since_epoch() / kLevelWindow) + 1;
}

std::uint64_t pack(std::uint64_t window, std::uint64_t peak) {
    return (window << kPeakBits) | peak;
}

}  // namespace

void LevelMeter::take(std::size_t stream, std::span<const std::int16_t> samples,
                      Clock::time_point at) {
    std::uint64_t peak = 0;
    // Widening to int first gives -32768 a magnitude of 32768 instead of overflowing 16 bits.
    for (const std::int16_t sample : samples) {
        peak = std::max<std::uint64_t>(peak, static_cast<std::uint64_t>(std::abs(int{sample})));
    }
    const std::uint64_t window = window_of(at);
    auto& cell = streams_.at(stream);
    std::uint64_t seen = cell.current.load(std::memory_order_relaxed);
    // In the same window the larger peak is kept. A newer window starts afresh with this chunk's
    // peak, and once the exchange lands the replaced value moves to `previous`. A failed exchange
    // reloads `seen` and retries.
    for (;;) {
        const bool same = (seen >> kPeakBits) == window;
        const std::uint64_t next = pack(window, same ? std::max(seen & kPeakMask, peak) : peak);
        if (cell.current.compare_exchange_weak(seen, next, std::memory_order_relaxed)) {
            if (!same) cell.previous.store(seen, std::memory_order_relaxed);
            return;
        }
    }
}

double LevelMeter::level(std::size_t stream, Clock::time_point now) const {
    const std::uint64_t window = window_of(now);
    const auto& cell = streams_.at(stream);
    std::uint64_t peak = 0;
    for (const std::uint64_t packed : {cell.current.load(std::memory_order_relaxed),
                                       cell.previous.load(std::memory_order_relaxed)}) {
        // If now falls in window 7, a value stamped 6 or 7 counts and one stamped 5 is ignored.
        if ((packed >> kPeakBits) + 1 >= window) peak = std::max(peak, packed & kPeakMask);
    }
    // A full-scale peak of 32768 reads 1.0.
    return static_cast<double>(peak) / 32768.0;
}

ChunkOutlet metered(ChunkOutlet outlet, std::shared_ptr<LevelMeter> meter, std::size_t stream) {
    return {[send = std::move(outlet.send), meter = std::move(meter), stream](Chunk&& chunk) {
                meter->take(stream, chunk.samples, Clock::now());
                return send(std::move(chunk));
            },
            std::move(outlet.device_lost)};
}

}  // namespace kalmora::audio
