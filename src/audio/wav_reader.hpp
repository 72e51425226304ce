#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "audio/wav.hpp"
#include "base/error.hpp"

namespace kalmora::audio {

inline constexpr std::size_t kWavReadBufferBytes = 8 * 1024;

enum class WavSampleFormat { Int, Float };

// What a file's fmt chunk declares.
struct WavFormat {
    WavSpec spec;
    std::uint16_t bits_per_sample = 16;
    WavSampleFormat sample_format = WavSampleFormat::Int;

    bool is_pcm16() const { return bits_per_sample == 16 && sample_format == WavSampleFormat::Int; }
};

// Where a file's samples are, read from its chunks.
struct WavLayout {
    WavFormat format;
    std::uint64_t data_offset = 0;  // of the first sample
    std::uint64_t data_bytes = 0;   // whole samples of the data chunk that are in the file
    std::uint64_t file_size = 0;
    bool data_is_last = true;  // no chunk follows the data chunk's declared end
};

// The header alone, for callers that mend or inspect a file rather than read its samples.
Result<WavLayout> read_wav_layout(const std::filesystem::path& path);

// A WAV file read front to back through a fixed buffer, so memory does not grow with the file.
// Plain and WAVE_FORMAT_EXTENSIBLE headers, chunks in any order, unknown chunks skipped. A data
// chunk whose size runs past the end of the file (an interrupted recording) gives what is there.
class WavReader {
  public:
    // Reads the header; a file of any integer or float format opens, so callers can say what
    // they refuse. Errors are `IoError` with a text that does not name the file.
    static Result<WavReader> open(const std::filesystem::path& path,
                                  std::size_t buffer_bytes = kWavReadBufferBytes);

    WavReader(WavReader&& other) noexcept;
    WavReader& operator=(WavReader&&) = delete;
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;
    ~WavReader();

    const WavFormat& format() const { return format_; }
    // The whole samples (all channels counted) of the data chunk that are in the file.
    std::uint64_t samples_present() const { return data_bytes_ / 2; }

    // "unexpected WAV format: {} bits / {}" unless the samples are 16-bit integers.
    Result<void> require_pcm16() const;

    // Fills `out` with the next interleaved samples in file order and answers how many; fewer
    // than asked only at the end of the data, 0 after it. Only for 16-bit integer files.
    Result<std::size_t> read_samples(std::span<std::int16_t> out);

  private:
    WavReader(int fd, WavFormat format, std::uint64_t data_offset, std::uint64_t data_bytes,
              std::size_t buffer_bytes);
    Result<void> refill();

    int fd_;
    WavFormat format_;
    std::uint64_t next_offset_;  // file offset of the next unbuffered data byte
    std::uint64_t data_bytes_;
    std::uint64_t unread_bytes_;  // data not yet taken into the buffer
    std::vector<std::uint8_t> buffer_;
    std::size_t buffered_ = 0;  // valid bytes in `buffer_`
    std::size_t taken_ = 0;     // of those, already handed out
};

}  // namespace kalmora::audio
