#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kalmora::audio {

struct WavSpec {
    std::uint32_t sample_rate = 16'000;
    std::uint16_t channels = 1;

    std::uint16_t block_align() const { return static_cast<std::uint16_t>(2 * channels); }
};

inline constexpr std::size_t kWavHeaderBytes = 44;
// The RIFF size (36 + data) is a 32-bit field; writing past this would wrap the header.
inline constexpr std::uint64_t kWavMaxDataBytes = 0xFFFF'FFFFULL - 36;

// A 16-bit PCM WAV file with a 44-byte header, written through an 8 KiB buffer. The file is
// owner-only from its creation. Sizes in the header are 0 until the first `flush`.
class WavWriter {
  public:
    // Truncates an existing file. `max_data_bytes` caps the data (rounded down to whole frames);
    // tests pass a small cap to reach the limit.
    static Result<WavWriter> create(const std::filesystem::path& path, WavSpec spec,
                                    std::uint64_t max_data_bytes = kWavMaxDataBytes);

    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&&) = delete;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    // Unfinalised: a last header update and flush, errors ignored.
    ~WavWriter();

    // Writes whole interleaved frames (a trailing partial frame is a caller error and ignored)
    // and answers how many were written: fewer than given means the file is full and the caller
    // must finalise; nothing after that fits.
    Result<std::size_t> write_frames(std::span<const std::int16_t> interleaved);

    // Header sizes brought up to date and the buffer written out; writing can go on.
    Result<void> flush();
    // As flush; the writer is done afterwards.
    Result<void> finalize();

    bool full() const { return data_bytes_ + spec_.block_align() > max_data_bytes_; }
    std::uint64_t data_bytes() const { return data_bytes_; }
    const WavSpec& spec() const { return spec_; }

  private:
    WavWriter(int fd, WavSpec spec, std::uint64_t max_data_bytes);
    std::expected<void, std::string> drain_bytes();
    std::expected<void, std::string> sync_file();

    int fd_;
    WavSpec spec_;
    std::uint64_t max_data_bytes_;
    std::uint64_t data_bytes_ = 0;
    std::uint64_t header_bytes_ = 0;  // the data size the header on disk claims
    std::vector<std::uint8_t> buffer_;
    bool finalized_ = false;
};

// A 16-bit PCM WAV file in memory, samples interleaved by frame.
struct WavData {
    WavSpec spec;
    std::vector<std::int16_t> samples;

    std::size_t frames() const { return samples.size() / spec.channels; }
};

// Reads any 16-bit integer PCM WAV (plain or WAVE_FORMAT_EXTENSIBLE, chunks in any order, unknown
// chunks skipped). A data chunk whose size runs past the end of the file (an interrupted
// recording) gives the whole frames that are there. Errors are `IoError`.
Result<WavData> read_wav(const std::filesystem::path& path);

// What a file's data chunk holds.
struct WavLength {
    WavSpec spec;
    std::uint64_t data_bytes = 0;

    std::uint64_t frames() const { return data_bytes / spec.block_align(); }
};

// For a file whose writing was interrupted: the header's sizes are set from the file's length,
// the data running to its end in whole frames (a trailing partial frame is cut off). Files of
// other writers work as long as the data chunk is the last one; a file with chunks behind its
// data is refused and left as it is. Errors are `IoError`.
Result<WavLength> repair_wav_header(const std::filesystem::path& path);

}  // namespace kalmora::audio
