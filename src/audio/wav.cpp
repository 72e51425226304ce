#include "audio/wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "fsperms.hpp"

namespace kalmora::audio {
namespace {

constexpr std::size_t kBufferBytes = 8 * 1024;

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

void put_u16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint16_t get_u16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t get_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

std::array<std::uint8_t, kWavHeaderBytes> header_for(const WavSpec& spec) {
    std::array<std::uint8_t, kWavHeaderBytes> h{};
    std::memcpy(&h[0], "RIFF", 4);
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
    WavWriter writer(fd, spec, max_data_bytes);
    const auto header = header_for(spec);
    auto written = with_prefix(write_all(fd, header.data(), header.size()), "WavWriter: ");
    if (!written) {
        writer.finalized_ = true;  // nothing worth a last header update
        return std::unexpected(written.error());
    }
    return writer;
}

WavWriter::WavWriter(int fd, WavSpec spec, std::uint64_t max_data_bytes)
    : fd_(fd),
      spec_(spec),
      max_data_bytes_(std::min(max_data_bytes, kWavMaxDataBytes) / spec.block_align() *
                      spec.block_align()) {
    buffer_.reserve(kBufferBytes);
}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      spec_(other.spec_),
      max_data_bytes_(other.max_data_bytes_),
      data_bytes_(other.data_bytes_),
      buffer_(std::move(other.buffer_)),
      finalized_(other.finalized_) {}

WavWriter::~WavWriter() {
    if (fd_ < 0) return;
    if (!finalized_) (void)finalize();
    ::close(fd_);
}

Result<std::size_t> WavWriter::write_frames(std::span<const std::int16_t> interleaved) {
    const std::size_t channels = spec_.channels;
    const std::uint64_t room = (max_data_bytes_ - data_bytes_) / spec_.block_align();
    const std::size_t frames =
        static_cast<std::size_t>(std::min<std::uint64_t>(interleaved.size() / channels, room));
    for (const std::int16_t sample : interleaved.first(frames * channels)) {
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

std::expected<void, std::string> WavWriter::sync_file() {
    if (auto drained = drain_bytes(); !drained) return drained;
    std::array<std::uint8_t, 4> size{};
    put_u32(size.data(), static_cast<std::uint32_t>(36 + data_bytes_));
    if (auto done = write_all(fd_, size.data(), size.size(), 4); !done) return done;
    put_u32(size.data(), static_cast<std::uint32_t>(data_bytes_));
    return write_all(fd_, size.data(), size.size(), 40);
}

Result<WavData> read_wav(const std::filesystem::path& path) {
    const auto fail = [&](const std::string& why) {
        return std::unexpected(AppError::io(path.string() + ": " + why));
    };
    std::error_code ec;
    const std::uint64_t file_size = std::filesystem::file_size(path, ec);
    if (ec) return fail(ec.message());
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open");
    const auto read_at = [&](std::uint64_t offset, std::uint8_t* into, std::size_t size) {
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(size));
        return static_cast<bool>(in);
    };

    std::array<std::uint8_t, 12> riff{};
    if (!read_at(0, riff.data(), riff.size()) || std::memcmp(&riff[0], "RIFF", 4) != 0 ||
        std::memcmp(&riff[8], "WAVE", 4) != 0) {
        return fail("not a RIFF/WAVE file");
    }
    // The sub-format GUID of integer PCM after its first two bytes.
    static constexpr std::array<std::uint8_t, 14> kPcmGuidTail = {
        0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

    std::optional<WavSpec> spec;
    for (std::uint64_t at = 12; at + 8 <= file_size;) {
        std::array<std::uint8_t, 8> chunk{};
        if (!read_at(at, chunk.data(), chunk.size())) return fail("unreadable chunk header");
        const std::uint32_t size = get_u32(&chunk[4]);
        const std::uint64_t body = at + 8;
        if (std::memcmp(&chunk[0], "fmt ", 4) == 0) {
            std::array<std::uint8_t, 40> fmt{};
            if (size < 16) return fail("fmt chunk too short");
            if (!read_at(body, fmt.data(), std::min<std::size_t>(size, fmt.size()))) {
                return fail("fmt chunk truncated");
            }
            const std::uint16_t tag = get_u16(&fmt[0]);
            const bool extensible = tag == 0xFFFE;
            if (extensible && (size < 40 || get_u16(&fmt[24]) != 1 ||
                               std::memcmp(&fmt[26], kPcmGuidTail.data(), 14) != 0)) {
                return fail("extensible format is not integer PCM");
            }
            if (tag != 1 && !extensible)
                return fail("format tag " + std::to_string(tag) + " is not PCM");
            const WavSpec found{get_u32(&fmt[4]), get_u16(&fmt[2])};
            if (get_u16(&fmt[14]) != 16) return fail("not 16 bits per sample");
            if (found.channels == 0 || get_u16(&fmt[12]) != found.block_align()) {
                return fail("inconsistent channels and block align");
            }
            spec = found;
        } else if (std::memcmp(&chunk[0], "data", 4) == 0) {
            if (!spec) return fail("data chunk before fmt chunk");
            const std::uint64_t present = std::min<std::uint64_t>(size, file_size - body);
            const std::uint64_t frames = present / spec->block_align();
            WavData data{*spec, std::vector<std::int16_t>(frames * spec->channels)};
            // Read straight into the samples: a recording can be gigabytes.
            if (!read_at(body, reinterpret_cast<std::uint8_t*>(data.samples.data()),
                         data.samples.size() * 2)) {
                return fail("data chunk unreadable");
            }
            if constexpr (std::endian::native == std::endian::big) {
                for (auto& sample : data.samples) sample = std::byteswap(sample);
            }
            return data;
        }
        at = body + size + (size & 1U);
    }
    return fail("no data chunk");
}

}  // namespace kalmora::audio
