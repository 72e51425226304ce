#include "upload/encoder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include "audio/channel_layout.hpp"
#include "audio/resampler.hpp"
#include "fsperms/fsperms.hpp"
#include "log/log.hpp"
#include "rt/runtime.hpp"

namespace kalmora::upload {
namespace {

constexpr std::string_view kLogTarget = "upload::encoder";
constexpr int kSerialNumber = 0x4B414C4D;  // "KALM"
constexpr std::int32_t kRate = 16'000;
constexpr int kFrameSamples = 320;             // 20 ms per channel
constexpr ogg_int64_t kGranulePerFrame = 960;  // the same 20 ms at 48 kHz
constexpr std::int32_t kBitratePerChannel = 24'000;
constexpr std::size_t kPacketBytes = 4'000;
constexpr std::size_t kWriteBufferBytes = 8 * 1024;

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

std::array<std::uint8_t, 19> opus_head_packet(int channels) {
    std::array<std::uint8_t, 19> packet{'O', 'p', 'u', 's', 'H',
                                        'e', 'a', 'd', 1,   static_cast<std::uint8_t>(channels)};
    // Pre-skip 0; then the input rate, little-endian; output gain 0 and mapping family 0 follow.
    for (int i = 0; i < 4; ++i) packet[12 + i] = static_cast<std::uint8_t>(kRate >> (8 * i));
    return packet;
}

enum class PacketEnd { Packet, EndOfPage, EndOfStream };

// One Ogg logical stream written through an 8 KiB buffer into a file of its own.
class OggWriter {
  public:
    explicit OggWriter(int fd) : fd_(fd) {
        ogg_stream_init(&stream_, kSerialNumber);
        buffer_.reserve(kWriteBufferBytes);
    }
    ~OggWriter() {
        ogg_stream_clear(&stream_);
        if (fd_ >= 0) ::close(fd_);
    }
    OggWriter(const OggWriter&) = delete;
    OggWriter& operator=(const OggWriter&) = delete;

    std::expected<void, std::string> write_packet(std::span<const std::uint8_t> bytes,
                                                  ogg_int64_t granule, PacketEnd end) {
        ogg_packet packet{};
        // libogg only reads the packet.
        packet.packet = const_cast<unsigned char*>(bytes.data());
        packet.bytes = static_cast<long>(bytes.size());
        packet.b_o_s = packet_number_ == 0 ? 1 : 0;
        packet.e_o_s = end == PacketEnd::EndOfStream ? 1 : 0;
        packet.granulepos = granule;
        packet.packetno = packet_number_++;
        if (ogg_stream_packetin(&stream_, &packet) != 0) {
            return std::unexpected("libogg refused the packet");
        }
        ogg_page page;
        // A full page goes out as it fills; the end of a page or stream forces out the rest.
        const auto next_page = [&] {
            return end == PacketEnd::Packet ? ogg_stream_pageout(&stream_, &page)
                                            : ogg_stream_flush(&stream_, &page);
        };
        while (next_page() != 0) {
            auto header = put({page.header, static_cast<std::size_t>(page.header_len)});
            if (!header) return header;
            auto body = put({page.body, static_cast<std::size_t>(page.body_len)});
            if (!body) return body;
        }
        return {};
    }

    // Writes out the buffer, makes it durable and closes the file; any step failing means the
    // file is incomplete.
    std::expected<void, std::string> finish() {
        auto drained = drain();
        if (drained && ::fsync(fd_) != 0) drained = std::unexpected(os_error_text(errno));
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && drained) return std::unexpected(os_error_text(errno));
        return drained;
    }

  private:
    std::expected<void, std::string> put(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const std::size_t room = kWriteBufferBytes - buffer_.size();
            const std::size_t now = std::min(room, bytes.size());
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<long>(now));
            bytes = bytes.subspan(now);
            if (buffer_.size() == kWriteBufferBytes) {
                if (auto drained = drain(); !drained) return drained;
            }
        }
        return {};
    }

    std::expected<void, std::string> drain() {
        std::span<const std::uint8_t> rest(buffer_);
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error_text(errno));
            }
            rest = rest.subspan(static_cast<std::size_t>(n));
        }
        buffer_.clear();
        return {};
    }

    int fd_;
    ogg_stream_state stream_{};
    std::vector<std::uint8_t> buffer_;
    ogg_int64_t packet_number_ = 0;
};

std::filesystem::path partial_path(const std::filesystem::path& ogg_path) {
    auto path = ogg_path;
    return path.concat(".part");
}

// The file being written: removed unless it was renamed into place, so a failed encoding leaves
// neither a partial upload file nor the space it took.
class PartialFile {
  public:
    explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~PartialFile() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    Result<void> place(const std::filesystem::path& final_path) {
        if (std::rename(path_.c_str(), final_path.c_str()) != 0) {
            return std::unexpected(AppError::io("ogg rename: " + os_error_text(errno)));
        }
        path_.clear();
        return {};
    }

  private:
    std::filesystem::path path_;
};

struct OpusEncoderDeleter {
    void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};

// Whether the data chunk's header promises samples: a file cut off after its header does, one
// recorded without a sample does not.
bool declares_samples(const std::filesystem::path& wav_path) {
    const auto layout = audio::read_wav_layout(wav_path);
    if (!layout || layout->data_offset < 4) return false;
    std::array<std::uint8_t, 4> size{};
    const int fd = ::open(wav_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool read =
        ::pread(fd, size.data(), size.size(), static_cast<off_t>(layout->data_offset - 4)) == 4;
    ::close(fd);
    return read && (size[0] | size[1] | size[2] | size[3]) != 0;
}

// A source that no later attempt can encode either.
AppError unusable(std::string text) {
    return AppError::invalid_input(std::move(text));
}

Result<void> with_prefix(std::expected<void, std::string> done, std::string_view prefix) {
    if (!done) return std::unexpected(AppError::io(std::string(prefix) + done.error()));
    return {};
}

std::uint64_t size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// Turns blocks of WAV samples into the interleaved 16 kHz frames to encode. Each channel has
// its own resampler, fed block by block: the resampler's state makes the result the same as one
// call over the whole channel.
class FrameSource {
  public:
    FrameSource(std::uint16_t wav_channels, std::uint32_t wav_rate)
        : wav_channels_(wav_channels),
          layout_(audio::layout_of_channels(wav_channels)),
          out_channels_(audio::channel_count(layout_)),
          resamplers_(out_channels_,
                      audio::LinearResampler(std::max<std::uint32_t>(wav_rate, 1) / 16'000.0)),
          split_(out_channels_),
          resampled_(out_channels_) {}

    int out_channels() const { return out_channels_; }

    // Adds a block in file order; only the last block of a file may end inside a frame.
    void add(std::span<const std::int16_t> block) {
        for (auto& channel : split_) channel.clear();
        for (auto& channel : resampled_) channel.clear();
        if (layout_ == audio::ChannelLayout::Microphone) {
            resamplers_[0].process(block, resampled_[0]);
        } else {
            for (std::size_t at = 0; at < block.size(); at += wav_channels_) {
                const std::int16_t first = block[at];
                split_[0].push_back(first);
                // A short last group has only its first sample, which then serves both sides.
                split_[1].push_back(at + 1 < block.size() ? block[at + 1] : first);
            }
            for (std::size_t c = 0; c < 2; ++c) resamplers_[c].process(split_[c], resampled_[c]);
        }
        // Both sides see the same number of inputs, so they come out the same length.
        std::size_t frames = resampled_[0].size();
        for (const auto& channel : resampled_) frames = std::min(frames, channel.size());
        for (std::size_t i = 0; i < frames; ++i) {
            for (const auto& channel : resampled_) pending_.push_back(channel[i]);
        }
    }

    std::vector<std::int16_t>& pending() { return pending_; }

  private:
    std::size_t wav_channels_;
    audio::ChannelLayout layout_;
    int out_channels_;
    std::vector<audio::LinearResampler> resamplers_;
    std::vector<std::vector<std::int16_t>> split_;
    std::vector<std::vector<std::int16_t>> resampled_;
    std::vector<std::int16_t> pending_;  // interleaved samples not yet encoded
};

Result<std::filesystem::path> encode_file(std::filesystem::path wav_path) {
    return encode_wav_to_ogg_opus(wav_path);
}

}  // namespace

std::array<std::uint8_t, 23> opus_tags_packet() {
    constexpr std::string_view kMagic = "OpusTags";
    constexpr std::string_view kVendor = "Kalmora";
    std::array<std::uint8_t, 23> packet{};
    auto out = std::copy(kMagic.begin(), kMagic.end(), packet.begin());
    *out++ = static_cast<std::uint8_t>(kVendor.size());  // little-endian 32-bit length
    out += 3;
    std::copy(kVendor.begin(), kVendor.end(), out);
    // The user comment count that follows stays 0.
    return packet;
}

Result<std::filesystem::path> encode_wav_to_ogg_opus(const std::filesystem::path& wav_path,
                                                     std::size_t read_block_bytes) {
    std::filesystem::path ogg_path = wav_path;
    ogg_path.replace_extension("ogg");
    // Creating the output would empty the input.
    if (ogg_path == wav_path) return std::unexpected(unusable("open wav: named like its output"));

    // Only a failure to look at the file may pass; once it is there, a header that does not
    // read is the file's own fault.
    std::error_code status_error;
    [[maybe_unused]] const auto looked = std::filesystem::status(wav_path, status_error);
    if (status_error && status_error != std::errc::no_such_file_or_directory) {
        return std::unexpected(AppError::io("open wav: " + status_error.message()));
    }
    auto reader = audio::WavReader::open(wav_path, read_block_bytes);
    if (!reader) return std::unexpected(unusable("open wav: " + reader.error().text()));
    if (auto pcm16 = reader->require_pcm16(); !pcm16) {
        return std::unexpected(unusable(pcm16.error().text()));
    }
    if (reader->samples_present() == 0 && declares_samples(wav_path)) {
        return std::unexpected(unusable("open wav: its samples are cut off"));
    }
    const audio::WavSpec spec = reader->format().spec;
    FrameSource source(spec.channels, spec.sample_rate);
    const int channels = source.out_channels();

    int status = OPUS_OK;
    const std::unique_ptr<OpusEncoder, OpusEncoderDeleter> encoder(
        opus_encoder_create(kRate, channels, OPUS_APPLICATION_VOIP, &status));
    if (status != OPUS_OK || !encoder) {
        return std::unexpected(AppError::io(std::string("opus encoder: ") + opus_strerror(status)));
    }
    status = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kBitratePerChannel * channels));
    if (status < 0) {
        return std::unexpected(AppError::io(std::string("opus bitrate: ") + opus_strerror(status)));
    }

    // Written under a temporary name and renamed only once complete, so an Ogg file that exists
    // is always whole: a resumed upload trusts it. Owner-only from the first byte; a leftover
    // file keeps its old mode through O_TRUNC, hence the explicit pass.
    const std::filesystem::path part_path = partial_path(ogg_path);
    const int fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(AppError::io(os_error_text(errno)));
    PartialFile partial(part_path);
    OggWriter writer(fd);
    fsperms::restrict_permissions(part_path);

    const auto head = opus_head_packet(channels);
    if (auto done = with_prefix(writer.write_packet(head, 0, PacketEnd::EndOfPage), "ogg head: ");
        !done) {
        return std::unexpected(done.error());
    }
    const auto tags = opus_tags_packet();
    if (auto done = with_prefix(writer.write_packet(tags, 0, PacketEnd::EndOfPage), "ogg tags: ");
        !done) {
        return std::unexpected(done.error());
    }

    const std::size_t frame = static_cast<std::size_t>(kFrameSamples * channels);
    std::vector<std::uint8_t> packet(kPacketBytes);
    ogg_int64_t granule = 0;
    const auto encode_frame = [&](const std::int16_t* pcm, PacketEnd end,
                                  std::string_view write_error) -> Result<void> {
        const opus_int32 bytes = opus_encode(encoder.get(), pcm, kFrameSamples, packet.data(),
                                             static_cast<opus_int32>(packet.size()));
        if (bytes < 0) {
            return std::unexpected(
                AppError::io(std::string("opus encode: ") + opus_strerror(bytes)));
        }
        granule += kGranulePerFrame;
        return with_prefix(
            writer.write_packet({packet.data(), static_cast<std::size_t>(bytes)}, granule, end),
            write_error);
    };

    // Whole WAV frames per block, so that only the file's last block can end inside one.
    const std::size_t block_samples =
        std::max<std::size_t>(read_block_bytes / 2 / spec.channels, 1) * spec.channels;
    std::vector<std::int16_t> block(block_samples);
    std::vector<std::int16_t>& pending = source.pending();
    for (;;) {
        auto read = reader->read_samples(block);
        if (!read) return std::unexpected(AppError::io("read wav: " + read.error().text()));
        if (*read == 0) break;
        source.add(std::span(block).first(*read));
        // The last frame is held back until the input ends: it carries the end of the stream.
        std::size_t at = 0;
        for (; pending.size() - at > frame; at += frame) {
            if (auto done = encode_frame(pending.data() + at, PacketEnd::Packet, "ogg page: ");
                !done) {
                return std::unexpected(done.error());
            }
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
    }
    if (!pending.empty()) {
        const bool padded = pending.size() < frame;
        pending.resize(frame, 0);
        if (auto done = encode_frame(pending.data(), PacketEnd::EndOfStream,
                                     padded ? "ogg final page: " : "ogg page: ");
            !done) {
            return std::unexpected(done.error());
        }
    }
    if (auto done = with_prefix(writer.finish(), "ogg final page: "); !done) {
        return std::unexpected(done.error());
    }
    if (auto placed = partial.place(ogg_path); !placed) return std::unexpected(placed.error());

    const std::uint64_t in_size = size_or_zero(wav_path);
    const std::uint64_t out_size = size_or_zero(ogg_path);
    const float ratio =
        static_cast<float>(in_size) / static_cast<float>(std::max<std::uint64_t>(out_size, 1));
    log::info(
        kLogTarget, "encoder.done",
        {{"in_size", in_size}, {"out_size", out_size}, {"ratio", fmt::format("{:.1f}x", ratio)}});
    return ogg_path;
}

rt::Task<Result<std::filesystem::path>> encode_in_background(std::filesystem::path wav_path) {
    std::string join_error;
    try {
        auto encoded = co_await rt::spawn_blocking(encode_file, std::move(wav_path));
        co_return encoded;
    } catch (const std::exception& error) {
        join_error = error.what();
    }
    co_return std::unexpected(AppError::internal("encode task join: " + join_error));
}

}  // namespace kalmora::upload
