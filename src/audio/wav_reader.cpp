/*
 * Parses a RIFF/WAVE header and streams the file's 16-bit samples. read_header walks the chunks
 * from offset 12. It hands the fmt chunk to parse_fmt and notes where the data starts and how much
 * of it the file holds, then asks chunks_follow whether well-formed chunks lie behind the data's
 * declared end. read_wav_layout returns that layout and closes its descriptor, while
 * WavReader::open keeps the descriptor open. The reader then pulls data through a fixed buffer:
 * refill reads with pread at next_offset_, and read_samples decodes little-endian pairs from it.
 * Errors are IoError, built from an errno text or a short reason.
 */
#include "audio/wav_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace kalmora::audio {
namespace {

// Little-endian: byte 0 is the low half, so bytes 0x34 0x12 give 0x1234.
std::uint16_t get_u16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

// Each byte is widened before shifting, so byte 3 shifted by 24 stays within unsigned 32 bits.
std::uint32_t get_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

AppError os_error(int error) {
    return AppError::io(std::system_category().message(error));
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
Result<std::size_t> read_at(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t size) {
    // pread may return fewer bytes than asked, so this loops. EINTR retries, and 0 means end of
    // file, so callers compare the count with what they wanted.
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The sub-format GUID of WAVE_FORMAT_EXTENSIBLE after its leading format tag.
constexpr std::array<std::uint8_t, 14> kSubFormatGuidTail = {
    0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

// The caller passes at least min(size, 40) bytes with size at least 16, so offsets up to 15 are
// always there. Offsets 24 to 39 are read only after size >= 40 is checked.
Result<WavFormat> parse_fmt(const std::uint8_t* fmt, std::uint32_t size) {
    const auto fail = [](std::string why) { return std::unexpected(AppError::io(std::move(why))); };
    std::uint16_t tag = get_u16(&fmt[0]);
    if (tag == kTagExtensible) {
        if (size < 40 || std::memcmp(&fmt[26], kSubFormatGuidTail.data(), 14) != 0) {
            return fail("extensible format without a known sub-format");
        }
        // For the extensible tag, the first two bytes of the sub-format GUID carry the real tag;
        // its other 14 bytes were compared above.
        tag = get_u16(&fmt[24]);
    }
    if (tag != kTagPcm && tag != kTagFloat) {
        return fail("format tag " + std::to_string(tag) + " is neither PCM nor float");
    }
    // Sample rate at offset 4, channels at 2, bits per sample at 14.
    WavFormat format{{get_u32(&fmt[4]), get_u16(&fmt[2])},
                     get_u16(&fmt[14]),
                     tag == kTagPcm ? WavSampleFormat::Int : WavSampleFormat::Float};
    // Bits round up to whole bytes; for 2 channels of 24 bits, (24+7)/8 = 3, so block align at
    // offset 12 must be 6.
    const unsigned bytes_per_sample = (format.bits_per_sample + 7U) / 8U;
    if (format.spec.channels == 0 || bytes_per_sample == 0 ||
        get_u16(&fmt[12]) != format.spec.channels * bytes_per_sample) {
        return fail("inconsistent channels, bits and block align");
    }
    return format;
}

// Whether well-formed chunks run from `at` exactly to the end of the file. Behind the declared
// data of an interrupted recording lie samples, which practically never read as such a chain.
Result<bool> chunks_follow(int fd, std::uint64_t at, std::uint64_t file_size) {
    // Chunk ids must be printable ASCII, and a chain counts only if a padded chunk end lands on
    // the file's end, or one byte past it when only the pad byte is missing. For example, at 100
    // with size 9, at becomes 118, so a 117-byte file gives true.
    if (at >= file_size) return false;
    while (at + 8 <= file_size) {
        std::array<std::uint8_t, 8> chunk{};
        auto got = read_at(fd, at, chunk.data(), chunk.size());
        if (!got) return std::unexpected(got.error());
        if (*got < chunk.size()) return false;
        for (std::size_t i = 0; i < 4; ++i) {
            if (chunk[i] < 0x20 || chunk[i] > 0x7e) return false;
        }
        const std::uint32_t size = get_u32(&chunk[4]);
        // In 64 bits: a size near 4 GiB would wrap a 32-bit step to nothing and never move on.
        at += 8 + std::uint64_t{size} + (size & 1U);
        if (at == file_size || (at == file_size + 1 && (size & 1U) != 0)) return true;
    }
    return false;
}

Result<WavLayout> read_header(int fd) {
    const auto fail = [](std::string why) { return std::unexpected(AppError::io(std::move(why))); };
    struct stat st {};
    // Only a regular file has an st_size that is its length, and every size check below uses that
    // length.
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    std::array<std::uint8_t, 12> riff{};
    auto got = read_at(fd, 0, riff.data(), riff.size());
    if (!got) return std::unexpected(got.error());
    if (*got < riff.size() || std::memcmp(&riff[0], "RIFF", 4) != 0 ||
        std::memcmp(&riff[8], "WAVE", 4) != 0) {
        return fail("not a RIFF/WAVE file");
    }

    std::optional<WavFormat> format;
    std::optional<std::uint64_t> data_offset;
    std::uint64_t data_bytes = 0;
    std::uint32_t data_declared = 0;
    // The walk stops once both fmt and data are seen, or fewer than 8 bytes remain; a short chunk
    // header ends it without failing.
    for (std::uint64_t at = 12; at + 8 <= file_size && !(format && data_offset);) {
        std::array<std::uint8_t, 8> chunk{};
        got = read_at(fd, at, chunk.data(), chunk.size());
        if (!got) return std::unexpected(got.error());
        if (*got < chunk.size()) break;
        const std::uint32_t size = get_u32(&chunk[4]);
        const std::uint64_t body = at + 8;
        if (std::memcmp(&chunk[0], "fmt ", 4) == 0) {
            if (size < 16) return fail("fmt chunk too short");
            std::array<std::uint8_t, 40> fmt{};
            // At most 40 bytes are read; a longer fmt chunk's extra bytes are skipped with the
            // rest of the chunk.
            const std::size_t wanted = std::min<std::size_t>(size, fmt.size());
            got = read_at(fd, body, fmt.data(), wanted);
            if (!got) return std::unexpected(got.error());
            if (*got < wanted) return fail("fmt chunk truncated");
            auto parsed = parse_fmt(fmt.data(), size);
            if (!parsed) return std::unexpected(parsed.error());
            format = *parsed;
        } else if (std::memcmp(&chunk[0], "data", 4) == 0) {
            data_offset = body;
            data_declared = size;
            // The declared size is clamped to what the file holds: declared 1000 at body 44 in a
            // 544-byte file gives 500.
            data_bytes = std::min<std::uint64_t>(size, file_size - body);
        }
        // Odd-sized chunks carry a pad byte. In 64 bits, a size near 4 GiB moves past the file's
        // end and ends the loop.
        at = body + size + (size & 1U);
    }
    if (!format) return fail("no fmt chunk");
    if (!data_offset) return fail("no data chunk");
    auto followed =
        chunks_follow(fd, *data_offset + data_declared + (data_declared & 1U), file_size);
    if (!followed) return std::unexpected(followed.error());
    // Rounded down to an even byte count, so only whole 16-bit samples are claimed.
    return WavLayout{*format, *data_offset, data_bytes & ~std::uint64_t{1}, file_size, !*followed};
}

}  // namespace

Result<WavLayout> read_wav_layout(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    // The descriptor is closed whether or not the header parsed.
    auto layout = read_header(fd);
    ::close(fd);
    return layout;
}

Result<WavReader> WavReader::open(const std::filesystem::path& path, std::size_t buffer_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    auto header = read_header(fd);
    if (!header) {
        ::close(fd);
        return std::unexpected(header.error());
    }
    // On success the descriptor passes to the reader, whose destructor closes it.
    return WavReader(fd, header->format, header->data_offset, header->data_bytes, buffer_bytes);
}

WavReader::WavReader(int fd, WavFormat format, std::uint64_t data_offset, std::uint64_t data_bytes,
                     std::size_t buffer_bytes)
    : fd_(fd),
      format_(format),
      next_offset_(data_offset),
      data_bytes_(data_bytes),
      unread_bytes_(data_bytes),
      // Whole samples only, so a sample never straddles two fills.
      buffer_(std::max<std::size_t>(buffer_bytes & ~std::size_t{1}, 2)) {}

// The source's descriptor becomes -1, so only one destructor closes it.
WavReader::WavReader(WavReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      format_(other.format_),
      next_offset_(other.next_offset_),
      data_bytes_(other.data_bytes_),
      unread_bytes_(other.unread_bytes_),
      buffer_(std::move(other.buffer_)),
      buffered_(other.buffered_),
      taken_(other.taken_) {}

WavReader::~WavReader() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> WavReader::require_pcm16() const {
    if (format_.is_pcm16()) return {};
    return std::unexpected(AppError::io(
        "unexpected WAV format: " + std::to_string(format_.bits_per_sample) + " bits / " +
        (format_.sample_format == WavSampleFormat::Float ? "Float" : "Int")));
}

Result<void> WavReader::refill() {
    // At most one buffer's worth of the data still unread; a buffer of 8192 with 10000 bytes left
    // reads 8192, then 1808.
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), unread_bytes_));
    auto got = read_at(fd_, next_offset_, buffer_.data(), wanted);
    if (!got) return std::unexpected(got.error());
    // A file that shrank since it was opened ends where it ends now.
    unread_bytes_ = *got < wanted ? 0 : unread_bytes_ - *got;
    next_offset_ += *got;
    // Any odd trailing byte, possible only after a short read, is left out of buffered_.
    buffered_ = *got & ~std::size_t{1};
    taken_ = 0;
    return {};
}

Result<std::size_t> WavReader::read_samples(std::span<std::int16_t> out) {
    // The format is checked on every call, since open accepts any integer or float file.
    if (auto pcm16 = require_pcm16(); !pcm16) return std::unexpected(pcm16.error());
    std::size_t filled = 0;
    while (filled < out.size()) {
        if (taken_ == buffered_) {
            if (unread_bytes_ == 0) break;
            if (auto refilled = refill(); !refilled) return std::unexpected(refilled.error());
            // A refill that got nothing means the file ended early; returning stops a loop that
            // would otherwise spin.
            if (buffered_ == 0) break;
        }
        // The smaller of the room left in out and the whole samples buffered: with 5 slots left
        // and 6 bytes buffered, 3 are copied.
        const std::size_t count = std::min(out.size() - filled, (buffered_ - taken_) / 2);
        const std::uint8_t* bytes = buffer_.data() + taken_;
        for (std::size_t i = 0; i < count; ++i) {
            // The cast reinterprets the two's-complement bits, so 0xFFFF becomes -1.
            out[filled + i] = static_cast<std::int16_t>(get_u16(bytes + 2 * i));
        }
        filled += count;
        taken_ += 2 * count;
    }
    return filled;
}

}  // namespace kalmora::audio
