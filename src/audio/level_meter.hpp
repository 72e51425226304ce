#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/capture.hpp"

namespace kalmora::audio {

// Longer than a capture fragment (200 ms), so a stream that delivers never reads 0 between two of
// its fragments.
inline constexpr std::chrono::milliseconds kLevelWindow{250};

// The loudness of each stream of a recording as it arrives, for the live view. A stream's level
// is the highest sample magnitude (0 to 1) of the last `kLevelWindow` and the one before it, so a
// reading always spans at least that long; a stream that sent nothing in that time reads 0.
// Written on the streams' own threads without locks or allocation, read from anywhere.
class LevelMeter {
  public:
    static constexpr std::size_t kStreams = 2;

    void take(std::size_t stream, std::span<const std::int16_t> samples, Clock::time_point at);
    double level(std::size_t stream, Clock::time_point now) const;

  private:
    struct Stream {
        // A window's index in the high bits, its peak (0 to 32768) in the low 16 + 1 bits.
        std::atomic<std::uint64_t> current{0};
        std::atomic<std::uint64_t> previous{0};
    };
    std::array<Stream, kStreams> streams_;
};

// `outlet` with every chunk measured into `meter` as `stream` before it is sent on.
ChunkOutlet metered(ChunkOutlet outlet, std::shared_ptr<LevelMeter> meter, std::size_t stream);

}  // namespace kalmora::audio
