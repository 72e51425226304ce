/*
 * Writes 16-bit PCM WAV files incrementally, reads them back, and repairs the size fields of a
 * file left incomplete. `WavWriter::create` writes a header that claims no data yet. Samples are
 * stored little-endian in a buffer of up to 8 KiB, and `sync_file` drains it and rewrites the two
 * size fields at offsets 4 and 40 only when the data count changed. Both `flush` and `finalize` go
 * through `sync_file`, and the destructor finalises a writer that was not finalised.
 * `repair_wav_header` sets the sizes from the file's length and cuts off any partial frame.
 */
#include "audio/wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "audio/wav_reader.hpp"
#include "fsperms/fsperms.hpp"

namespace kalmora::audio {
namespace {

constexpr std::size_t kBufferBytes = 8 * 1024;

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

// Little-endian, as RIFF stores its integers.
void put_u16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The data size at offset 40 stays zero from the value-initialised array, and the RIFF size is 36,
// the header minus its first 8 bytes. The byte rate is the sample rate × block_align; for example,
// 16 000 × 2 = 32 000.
std::array<std::uint8_t, kWavHeaderBytes> header_for(const WavSpec& spec) {
    std::array<std::uint8_t, kWavHeaderBytes> h{};
    std::memcpy(&h[0], "RIFF", 4);
    put_u32(&h[4], 36);  // no data yet: already a true header
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put_u32(&h[16], 16);
    put_u16(&h[20], 1);
    put_u16(&h[22], spec.channels);
    put_u32(&h[24], spec.sample_rate);
    put_u32(&h[28], spec.sample_rate * spec.block_align());
    put_u16(&h[32], spec.block_align());
    put_u16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    return h;
}

// Writes all of `bytes` at `offset` (or at the file position when offset is negative).
std::expected<void, std::string> write_all(int fd, const std::uint8_t* bytes, std::size_t size,
                                           off_t offset = -1) {
    // The loop repeats because write may store fewer bytes than asked, and it retries on EINTR.
    // pwrite does not move the file position, so the offset is advanced here.
    while (size > 0) {
        const ssize_t n = offset < 0 ? ::write(fd, bytes, size) : ::pwrite(fd, bytes, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        if (offset >= 0) offset += n;
    }
    return {};
}

// For example, a failed flush reads "flush: " followed by the OS message.
Result<void> with_prefix(std::expected<void, std::string> done, const char* prefix) {
    if (!done) return std::unexpected(AppError::io(prefix + done.error()));
    return {};
}

}  // namespace

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, WavSpec spec,
                                    std::uint64_t max_data_bytes) {
    // Owner-only from the first byte: the mode is given at creation, not set afterwards.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(AppError::io(os_error_text(errno)));
    // An existing file keeps its old mode through O_TRUNC.
    fsperms::restrict_permissions(path);
    // The writer owns the descriptor before the header is written, so a failure still closes it in
    // the destructor.
    WavWriter writer(fd, spec, max_data_bytes);
    const auto header = header_for(spec);
    auto written = with_prefix(write_all(fd, header.data(), header.size()), "WavWriter: ");
    if (!written) {
        writer.finalized_ = true;  // nothing worth a last header update
        return std::unexpected(written.error());
    }
    return writer;
}

// The limit is capped at `kWavMaxDataBytes` and rounded down to whole frames; for example, a limit
// of 10 with block_align 4 becomes 8.
WavWriter::WavWriter(int fd, WavSpec spec, std::uint64_t max_data_bytes)
    : fd_(fd),
      spec_(spec),
      max_data_bytes_(std::min(max_data_bytes, kWavMaxDataBytes) / spec.block_align() *
                      spec.block_align()) {
    buffer_.reserve(kBufferBytes);
}

// The source's descriptor becomes -1, so its destructor does nothing.
WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      spec_(other.spec_),
      max_data_bytes_(other.max_data_bytes_),
      data_bytes_(other.data_bytes_),
      header_bytes_(other.header_bytes_),
      buffer_(std::move(other.buffer_)),
      finalized_(other.finalized_) {}

WavWriter::~WavWriter() {
    if (fd_ < 0) return;
    // Errors from a last finalize are dropped here.
    if (!finalized_) (void)finalize();
    ::close(fd_);
}

// Only whole frames that fit under the limit are written, and the return value says how many. For
// example, with room for 100 frames and 300 samples of two channels, 100 of the 150 frames are
// written. `data_bytes_` counts buffered bytes before they reach the file.
Result<std::size_t> WavWriter::write_frames(std::span<const std::int16_t> interleaved) {
    const std::size_t channels = spec_.channels;
    const std::uint64_t room = (max_data_bytes_ - data_bytes_) / spec_.block_align();
    const std::size_t frames =
        static_cast<std::size_t>(std::min<std::uint64_t>(interleaved.size() / channels, room));
    for (const std::int16_t sample : interleaved.first(frames * channels)) {
        // The buffer is drained when the next two bytes would not fit.
        if (buffer_.size() + 2 > kBufferBytes) {
            if (auto drained = with_prefix(drain_bytes(), "write_sample: "); !drained) {
                return std::unexpected(drained.error());
            }
        }
        const auto bits = static_cast<std::uint16_t>(sample);
        buffer_.push_back(static_cast<std::uint8_t>(bits));
        buffer_.push_back(static_cast<std::uint8_t>(bits >> 8));
        data_bytes_ += 2;
    }
    return frames;
}

Result<void> WavWriter::flush() {
    return with_prefix(sync_file(), "flush: ");
}

Result<void> WavWriter::finalize() {
    // Set first, so that the destructor does not retry even if this sync fails.
    finalized_ = true;
    return with_prefix(sync_file(), "finalize: ");
}

std::expected<void, std::string> WavWriter::drain_bytes() {
    auto done = write_all(fd_, buffer_.data(), buffer_.size());
    // The header must never claim samples that did not reach the file.
    if (!done) data_bytes_ -= buffer_.size();
    buffer_.clear();
    return done;
}

// The header is rewritten only when the data count changed, and `header_bytes_` moves only after
// both writes succeed, so a failed update is tried again on the next sync. For example, 32 000
// data bytes give a RIFF size of 32 036.
std::expected<void, std::string> WavWriter::sync_file() {
    if (auto drained = drain_bytes(); !drained) return drained;
    if (header_bytes_ == data_bytes_) return {};
    std::array<std::uint8_t, 4> size{};
    put_u32(size.data(), static_cast<std::uint32_t>(36 + data_bytes_));
    if (auto done = write_all(fd_, size.data(), size.size(), 4); !done) return done;
    put_u32(size.data(), static_cast<std::uint32_t>(data_bytes_));
    auto done = write_all(fd_, size.data(), size.size(), 40);
    if (done) header_bytes_ = data_bytes_;
    return done;
}

// Every error is prefixed with the path.
Result<WavData> read_wav(const std::filesystem::path& path) {
    const auto fail = [&](const AppError& error) {
        return std::unexpected(AppError::io(path.string() + ": " + error.text()));
    };
    auto reader = WavReader::open(path);
    if (!reader) return fail(reader.error());
    if (auto pcm16 = reader->require_pcm16(); !pcm16) return fail(pcm16.error());
    const WavSpec spec = reader->format().spec;
    // Sized once from the header: a recording can be gigabytes.
    WavData data{spec, std::vector<std::int16_t>(reader->samples_present())};
    auto read = reader->read_samples(data.samples);
    if (!read) return fail(read.error());
    // Trimmed to whole frames of what was read; for example, 7 samples read over 2 channels keep
    // 6.
    data.samples.resize(*read / spec.channels * spec.channels);
    return data;
}

Result<WavLength> repair_wav_header(const std::filesystem::path& path) {
    const auto fail = [&](const std::string& why) {
        return std::unexpected(AppError::io(path.string() + ": " + why));
    };
    const auto layout = read_wav_layout(path);
    if (!layout) return fail(layout.error().text());
    if (!layout->format.is_pcm16()) return fail("not 16 bits per sample");
    if (layout->format.spec.sample_rate == 0) return fail("sample rate 0");
    // Setting the data to run to the end would swallow the chunks behind it.
    if (!layout->data_is_last) return fail("the data chunk is not the last chunk");
    const WavSpec spec = layout->format.spec;
    const std::uint64_t align = spec.block_align();
    // The data runs from its offset to the end of the file, capped and rounded down to whole
    // frames. For example, a data offset of 44 and a 1003-byte file with block_align 2 give 958
    // data bytes, an end at 1002 and a RIFF size of 994.
    const std::uint64_t data_bytes =
        std::min(layout->file_size - layout->data_offset, kWavMaxDataBytes) / align * align;
    const std::uint64_t end = layout->data_offset + data_bytes;
    const std::uint64_t riff_bytes = end - 8;
    if (riff_bytes > 0xFFFF'FFFFULL) return fail("header too long for its sizes");

    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    std::array<std::uint8_t, 4> size{};
    put_u32(size.data(), static_cast<std::uint32_t>(riff_bytes));
    auto done = write_all(fd, size.data(), size.size(), 4);
    if (done) {
        put_u32(size.data(), static_cast<std::uint32_t>(data_bytes));
        // The data chunk's size field is the 4 bytes just before its data.
        done = write_all(fd, size.data(), size.size(), static_cast<off_t>(layout->data_offset - 4));
    }
    // A partial frame (or what lies past the size limit) would read as noise or a stray chunk.
    if (done && end < layout->file_size && ::ftruncate(fd, static_cast<off_t>(end)) != 0) {
        done = std::unexpected(os_error_text(errno));
    }
    // Synced before closing, so the new sizes and length reach the disk.
    if (done && ::fsync(fd) != 0) done = std::unexpected(os_error_text(errno));
    ::close(fd);
    if (!done) return fail(done.error());
    return WavLength{spec, data_bytes};
}

}  // namespace kalmora::audio
