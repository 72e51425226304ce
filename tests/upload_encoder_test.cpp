/*
 * Tests encode_wav_to_ogg_opus and encode_in_background end to end. WAV files carrying one known
 * tone per channel are encoded, read back with libogg and decoded with libopus at 16 kHz.
 * check_stream verifies header pages, granule positions and the end mark, and match correlates
 * each decoded channel with its tone so that swapped or mixed channels are caught. Further tests
 * cover bitrate, read block size, the external opusinfo and opusdec tools, refused inputs, failed
 * writes, a full disk, file mode, the log entry and the background variant.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include "audio/wav.hpp"
#include "audio_file_limit.hpp"
#include "rt/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"
#include "upload/encoder.hpp"

namespace kalmora::upload {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;

// This is the serial every page must carry; read_ogg also opens its stream state with it.
constexpr std::uint32_t kSerial = 0x4B414C4D;

Bytes bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Exit status and output of a shell command.
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    // Standard error is merged in, so a tool's complaints land in the output. The status returned
    // is the raw wait status from pclose.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, out};
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    return {::pclose(pipe), out};
}

// Channel c gets the c-th frequency, so channel must be below 3; tones and match both rely on
// this.
double tone_frequency(std::size_t channel) {
    constexpr std::array<double, 3> kFrequencies = {440.0, 1'000.0, 2'500.0};
    return kFrequencies[channel];
}

// Interleaved frames with one tone per channel, so a channel can be recognised after decoding.
Samples tones(std::uint32_t rate, std::uint16_t channels, std::size_t frames) {
    Samples out;
    out.reserve(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
            // Time is taken per frame and shared by every channel of that frame, so the tones stay
            // aligned across channels.
            const double t = static_cast<double>(i) / rate;
            // An amplitude of 8 000 keeps every sample inside the int16 range, so the cast never
            // wraps.
            out.push_back(static_cast<std::int16_t>(
                8'000.0 * std::sin(2.0 * std::numbers::pi * tone_frequency(c) * t)));
        }
    }
    return out;
}

// An ASSERT here only returns from this helper, so the calling test goes on and reports the
// follow-on failures too.
void write_wav(const fs::path& file, std::uint32_t rate, std::uint16_t channels,
               const Samples& samples) {
    auto writer = audio::WavWriter::create(file, {rate, channels});
    ASSERT_TRUE(writer) << writer.error().display();
    ASSERT_TRUE(writer->write_frames(samples));
    ASSERT_TRUE(writer->finalize());
}

struct OggPage {
    std::uint32_t serial;
    ogg_int64_t granule;
    bool bos;
    bool eos;
    int packets_completed;
};

struct OggContents {
    std::vector<OggPage> pages;
    std::vector<Bytes> packets;
};

// The pages and packets as libogg reads them back, checksums verified.
OggContents read_ogg(const fs::path& file) {
    const Bytes bytes = bytes_of(file);
    OggContents contents;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    // The whole file goes into the sync buffer at once, so the loop below sees every page without
    // further reads.
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer);
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    ogg_stream_state stream;
    // libogg's pagein rejects pages whose serial differs from this one, which fails the
    // expectation inside the loop.
    ogg_stream_init(&stream, static_cast<int>(kSerial));
    ogg_page page;
    int status = 0;
    while ((status = ogg_sync_pageout(&sync, &page)) == 1) {
        contents.pages.push_back({static_cast<std::uint32_t>(ogg_page_serialno(&page)),
                                  ogg_page_granulepos(&page), ogg_page_bos(&page) != 0,
                                  ogg_page_eos(&page) != 0, ogg_page_packets(&page)});
        EXPECT_EQ(ogg_stream_pagein(&stream, &page), 0);
        ogg_packet packet;
        while (ogg_stream_packetout(&stream, &packet) == 1) {
            contents.packets.emplace_back(packet.packet, packet.packet + packet.bytes);
        }
    }
    // pageout returns 1 per page, 0 when it needs more data and a negative value after skipping
    // bytes that are no page, so a clean end leaves 0.
    EXPECT_EQ(status, 0) << "bytes that are no page";
    // fill equal to returned means every byte handed in was consumed as part of a page.
    EXPECT_EQ(sync.fill, sync.returned) << "a partial page at the end";
    ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return contents;
}

Bytes expected_head(int channels) {
    return {'O', 'p', 'u',  's',  'H', 'e', 'a', 'd', 1, static_cast<std::uint8_t>(channels),
            0,   0,   0x80, 0x3E, 0,   0,   0,   0,   0};
}

// Checks the stream layout and answers the decoded audio, interleaved at 16 kHz.
Samples check_stream(const OggContents& ogg, int channels, std::size_t audio_packets) {
    Samples decoded;
    EXPECT_GE(ogg.pages.size(), 2U);
    EXPECT_EQ(ogg.packets.size(), audio_packets + 2);
    // Returning early keeps the indexing below from running when the header packets are missing.
    if (ogg.pages.size() < 2 || ogg.packets.size() != audio_packets + 2) return decoded;
    for (const auto& page : ogg.pages) EXPECT_EQ(page.serial, kSerial);
    // Each header alone on its page, granule 0, only the first marked as the beginning.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(ogg.pages[i].granule, 0);
        EXPECT_EQ(ogg.pages[i].packets_completed, 1);
        EXPECT_EQ(ogg.pages[i].bos, i == 0);
    }
    EXPECT_EQ(ogg.packets[0], expected_head(channels));
    const auto tags = opus_tags_packet();
    EXPECT_EQ(ogg.packets[1], Bytes(tags.begin(), tags.end()));
    // A page's granule is that of the last packet completed on it: 960 per packet.
    ogg_int64_t completed = 0;
    for (std::size_t i = 2; i < ogg.pages.size(); ++i) {
        const auto& page = ogg.pages[i];
        // This is the running count of audio packets. With 2 packets completed on the first audio
        // page and 3 on the next, the granules must be 1 920 and 4 800. The 960 is 320 samples at
        // 16 kHz counted at the 48 kHz granule rate of Ogg Opus.
        completed += page.packets_completed;
        if (page.packets_completed > 0) {
            EXPECT_EQ(page.granule, completed * 960) << "page " << i;
        }
        // Only the last page may carry the end-of-stream mark.
        EXPECT_EQ(page.eos, i + 1 == ogg.pages.size()) << "page " << i;
    }
    EXPECT_EQ(completed, static_cast<ogg_int64_t>(audio_packets));
    if (audio_packets == 0) {
        EXPECT_EQ(ogg.pages.size(), 2U);
    }

    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(16'000, channels, &error);
    EXPECT_EQ(error, OPUS_OK);
    // Each packet must decode to 320 frames per channel, 20 ms at 16 kHz; the buffer holds exactly
    // one such frame.
    Samples pcm(320 * static_cast<std::size_t>(channels));
    for (std::size_t i = 2; i < ogg.packets.size(); ++i) {
        const auto& packet = ogg.packets[i];
        EXPECT_LE(packet.size(), 4'000U);
        const int frames = opus_decode(decoder, packet.data(),
                                       static_cast<opus_int32>(packet.size()), pcm.data(), 320, 0);
        EXPECT_EQ(frames, 320) << "packet " << i;
        // Appending the full buffer gives decoded a size of packets times 320 times channels,
        // which the caller compares.
        decoded.insert(decoded.end(), pcm.begin(), pcm.end());
    }
    opus_decoder_destroy(decoder);
    return decoded;
}

// The best normalised correlation of one decoded channel with a tone, over the codec's delay.
double match(const Samples& decoded, int channels, int channel, double frequency) {
    const std::size_t frames = decoded.size() / static_cast<std::size_t>(channels);
    constexpr std::size_t kSkip = 1'600;  // the encoder settles first
    constexpr std::size_t kWindow = 8'000;
    // 10 000 frames are needed: 1 600 skipped, an 8 000-frame window and up to 399 frames of lag.
    // Shorter input scores 0.
    if (frames < kSkip + kWindow + 400) return 0.0;
    double best = 0.0;
    // Each lag shifts the decoded samples against the reference tone. Taking the best score finds
    // the codec's delay, up to 399 frames.
    for (std::size_t lag = 0; lag < 400; ++lag) {
        double cross = 0.0;
        double energy_d = 0.0;
        double energy_t = 0.0;
        for (std::size_t i = kSkip; i < kSkip + kWindow; ++i) {
            const double d = decoded[(i + lag) * static_cast<std::size_t>(channels) +
                                     static_cast<std::size_t>(channel)];
            const double t =
                std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / 16'000.0);
            cross += d * t;
            energy_d += d * d;
            energy_t += t * t;
        }
        // Dividing the cross term by the root of both energies gives up to 1 for a matching tone
        // and near 0 for another frequency. A silent channel is skipped and scores 0.
        if (energy_d > 0) best = std::max(best, cross / std::sqrt(energy_d * energy_t));
    }
    return best;
}

// Each test gets a fresh temporary directory. The encoder must write its output beside the WAV
// under the same stem with .ogg, which the tests expect as ogg.
class EncoderTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    fs::path wav = dir / "4f1c.wav";
    fs::path ogg = dir / "4f1c.ogg";
};

TEST_F(EncoderTest, StreamLayoutForEachKindOfInput) {
    struct Case {
        std::string name;
        std::uint32_t rate;
        std::uint16_t channels;
        std::size_t frames;
        int out_channels;
        std::size_t audio_packets;
    };
    const std::vector<Case> cases = {
        // 15 999 resampled samples: 49 full frames and a padded one.
        {"16 000 mono samples", 16'000, 1, 16'000, 1, 50},
        // 3 200 resampled samples: no padding, the last full frame ends the stream.
        {"an exact multiple of a frame", 16'000, 1, 3'201, 1, 10},
        {"one sample more", 16'000, 1, 3'202, 1, 11},
        {"only a header", 16'000, 1, 0, 1, 0},
        {"a single sample", 16'000, 1, 1, 1, 0},
        {"stereo", 16'000, 2, 16'000, 2, 50},
        {"three channels", 16'000, 3, 16'000, 2, 50},
        // Every third sample: 16 000, no padding.
        {"48 kHz", 48'000, 1, 48'000, 1, 50},
        {"44.1 kHz stereo", 44'100, 2, 44'100, 2, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses the same wav and ogg paths, so each encoding overwrites the previous
        // output.
        write_wav(wav, c.rate, c.channels, tones(c.rate, c.channels, c.frames));
        auto encoded = encode_wav_to_ogg_opus(wav);
        ASSERT_TRUE(encoded) << encoded.error().display();
        EXPECT_EQ(*encoded, ogg);
        const Samples decoded = check_stream(read_ogg(ogg), c.out_channels, c.audio_packets);
        // Every audio packet decodes to 320 frames, so 50 mono packets give 16 000 samples.
        EXPECT_EQ(decoded.size(), c.audio_packets * 320 * static_cast<std::size_t>(c.out_channels));
        if (c.frames < 16'000) continue;
        // Left is the first WAV channel, right the second; a third is left out.
        for (int channel = 0; channel < c.out_channels; ++channel) {
            EXPECT_GT(match(decoded, c.out_channels, channel, tone_frequency(channel)), 0.9)
                << "channel " << channel;
            // The other WAV channels' tones must be nearly absent. For stereo, the left channel
            // must not match 1 000 Hz. A dropped third channel's 2 500 Hz is checked against both
            // kept channels.
            for (std::size_t other = 0; other < c.channels; ++other) {
                if (other == static_cast<std::size_t>(channel)) continue;
                EXPECT_LT(match(decoded, c.out_channels, channel, tone_frequency(other)), 0.3)
                    << "channel " << channel << " against " << other;
            }
        }
    }
}

TEST_F(EncoderTest, BitrateIs24KilobitsPerChannel) {
    // A swelling tone over light noise comes close to its budget; libopus's own default would
    // give about 18.5 and 32 kbit/s here.
    for (const std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}}) {
        Samples signal = tones(16'000, channels, 16'000 * 10);
        std::uint32_t state = 12'345;
        for (std::size_t i = 0; i < signal.size(); ++i) {
            // Linear congruential noise with a fixed seed keeps the input identical on every run.
            // Its upper bits give values from -1 000 to 999.
            state = state * 1'103'515'245U + 12'345U;
            const double t = static_cast<double>(i / channels) / 16'000.0;
            // Loudness swells between zero and full three times a second. Time is taken per frame,
            // so both samples of a stereo frame share one factor.
            const double swell = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 3.0 * t);
            signal[i] = static_cast<std::int16_t>(signal[i] * swell +
                                                  static_cast<int>(state >> 16) % 2'000 - 1'000);
        }
        write_wav(wav, 16'000, channels, signal);
        ASSERT_TRUE(encode_wav_to_ogg_opus(wav));
        const OggContents contents = read_ogg(ogg);
        std::size_t audio_bytes = 0;
        for (std::size_t i = 2; i < contents.packets.size(); ++i) {
            audio_bytes += contents.packets[i].size();
        }
        // Only audio packet bytes count, not the headers. For example, 30 000 bytes over 10 s give
        // 30 000 × 8 / 10 / 1 000 = 24 kbit/s.
        const double kbit_per_s = static_cast<double>(audio_bytes) * 8 / 10.0 / 1'000;
        EXPECT_NEAR(kbit_per_s, 24.0 * channels, 2.5 * channels) << channels << " channels";
    }
}

TEST_F(EncoderTest, TheReadBlockSizeDoesNotChangeTheOutput) {
    // An odd rate, three channels and a file cut inside its last frame.
    write_wav(wav, 44'100, 3, tones(44'100, 3, 30'001));
    // Removing 4 bytes cuts into the last 6-byte frame of three 16-bit channels, so 30 000 whole
    // frames remain.
    fs::resize_file(wav, fs::file_size(wav) - 4);
    ASSERT_TRUE(encode_wav_to_ogg_opus(wav, 1 << 20));
    const Bytes whole = bytes_of(ogg);
    // 30 000 frames at 44.1 kHz resample to 10 885 at 16 kHz. That makes 34 full packets of 320
    // and a padded one holding the last 5, plus two headers.
    EXPECT_EQ(read_ogg(ogg).packets.size(), 2U + 35);  // 10 885 resampled frames
    // Blocks of 2 and 6 bytes hold one sample or one frame, 14 splits frames across reads, and the
    // larger sizes hold many frames. Each size must give identical output.
    for (const std::size_t block : {2UL, 6UL, 14UL, 1'000UL, 8'192UL}) {
        ASSERT_TRUE(encode_wav_to_ogg_opus(wav, block));
        EXPECT_EQ(bytes_of(ogg), whole) << "block of " << block << " bytes";
    }
}

TEST_F(EncoderTest, IndependentToolsAcceptTheFiles) {
    for (const std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}}) {
        SCOPED_TRACE(channels);
        write_wav(wav, 16'000, channels, tones(16'000, channels, 16'000));
        ASSERT_TRUE(encode_wav_to_ogg_opus(wav));
        const auto [info_status, info] = run("opusinfo '" + ogg.string() + "'");
        // Its one complaint, which makes it exit with 1, is the pre-skip of 0 these files declare.
        EXPECT_EQ(WEXITSTATUS(info_status), 1) << info;
        EXPECT_NE(info.find("WARNING: Implausibly low preskip"), std::string::npos) << info;
        const std::string warning = "WARNING";
        // The first and last occurrence coincide only when WARNING appears once, so the pre-skip
        // warning is the only one.
        EXPECT_EQ(info.find(warning), info.rfind(warning)) << info;
        EXPECT_EQ(info.find("ERROR"), std::string::npos) << info;
        EXPECT_NE(info.find("Channels: " + std::to_string(channels)), std::string::npos) << info;

        const fs::path decoded = dir / "decoded.wav";
        const auto [dec_status, dec] =
            run("opusdec --rate 16000 '" + ogg.string() + "' '" + decoded.string() + "'");
        ASSERT_EQ(dec_status, 0) << dec;
        auto read = audio::read_wav(decoded);
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(read->spec.channels, channels);
        EXPECT_EQ(read->frames(), 16'000U);  // 50 frames of 320, no end trimming
    }
}

TEST_F(EncoderTest, RefusesOtherSampleFormatsAndUnreadableFiles) {
    struct Case {
        std::string sox_options;  // empty: the file holds `text`
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"-e floating-point -b 32", "", "unexpected WAV format: 32 bits / Float"},
        {"-e unsigned-integer -b 8", "", "unexpected WAV format: 8 bits / Int"},
        {"", "not audio", "open wav: not a RIFF/WAVE file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        if (c.sox_options.empty()) {
            std::ofstream(wav) << c.text;
        } else {
            // sox writes 0.1 s of a 440 Hz sine at 16 kHz mono in the sample format under test,
            // which the encoder must refuse.
            const auto [status, out] = run("sox -n -r 16000 -c 1 " + c.sox_options + " '" +
                                           wav.string() + "' synth 0.1 sine 440");
            ASSERT_EQ(status, 0) << out;
        }
        auto encoded = encode_wav_to_ogg_opus(wav);
        ASSERT_FALSE(encoded);
        EXPECT_EQ(encoded.error(), AppError::invalid_input(c.error));
        EXPECT_FALSE(fs::exists(ogg));
    }
    auto missing = encode_wav_to_ogg_opus(dir / "missing.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), AppError::invalid_input("open wav: No such file or directory"));
    // Cut to its header: the header promises samples the file no longer has.
    write_wav(wav, 16'000, 1, tones(16'000, 1, 1'000));
    // Only the first 44 bytes are kept, so the header still declares the samples of 1 000 frames
    // that are gone.
    fs::resize_file(wav, 44);
    auto header_only = encode_wav_to_ogg_opus(wav);
    ASSERT_FALSE(header_only);
    EXPECT_EQ(header_only.error(), AppError::invalid_input("open wav: its samples are cut off"));
    EXPECT_FALSE(fs::exists(ogg));

    // A WAV named like the output is left alone rather than emptied.
    write_wav(ogg, 16'000, 1, tones(16'000, 1, 1'000));
    const Bytes before = bytes_of(ogg);
    // Encoding the .ogg file itself would make its own path the output, so it must be refused
    // before anything is written.
    auto same = encode_wav_to_ogg_opus(ogg);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error(), AppError::invalid_input("open wav: named like its output"));
    EXPECT_EQ(bytes_of(ogg), before);
}

TEST_F(EncoderTest, AFailedWriteIsAnErrorNeverASuccess) {
    struct Case {
        std::string name;
        std::size_t frames;  // of 16 kHz mono
        std::string error;
    };
    const std::vector<Case> cases = {
        // Smaller than the write buffer: the failure comes at the final write-out.
        {"short", 16'000, "ogg final page: File too large"},
        {"long", 16'000 * 60, "ogg page: File too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_wav(wav, 16'000, 1, tones(16'000, 1, c.frames));
        test::LogRecorder log("upload::encoder");
        // encoded is declared outside the block, so the 1 000-byte limit covers only the encoding
        // and is lifted when the block closes.
        Result<fs::path> encoded;
        {
            const test::FileSizeLimit limit(1'000);
            encoded = encode_wav_to_ogg_opus(wav);
        }
        ASSERT_FALSE(encoded);
        EXPECT_EQ(encoded.error(), AppError::io(c.error));
        EXPECT_EQ(log.count("encoder.done"), 0U);
        // Nothing partial is left where a resumed upload would take it for the whole recording.
        EXPECT_FALSE(fs::exists(ogg));
        // Only the input remains in the folder, so no temporary file from the failed encoding is
        // left either.
        EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{wav.filename().string()});
    }
}

TEST_F(EncoderTest, AFullDiskKeepsTheOlderFileAndLeavesNoPartialOne) {
    // A 512 KiB tmpfs makes the full disk real. Twelve seconds of 16 kHz mono are 384 000 bytes of
    // WAV, which fit before filling.
    const test::SmallTmpfs disk(dir / "disk", 512 * 1024);
    ASSERT_TRUE(disk.mounted()) << disk.error();
    const fs::path small_wav = disk.path() / "r.wav";
    const fs::path small_ogg = disk.path() / "r.ogg";
    write_wav(small_wav, 16'000, 1, tones(16'000, 1, 16'000 * 12));
    { std::ofstream(small_ogg) << "an older complete upload file"; }
    const Bytes before = bytes_of(small_ogg);
    // With only 8 KiB left free, writing the encoded pages runs out of space.
    ASSERT_TRUE(disk.fill_leaving(8 * 1024));

    auto encoded = encode_wav_to_ogg_opus(small_wav);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error(), AppError::io("ogg page: No space left on device"));
    EXPECT_EQ(bytes_of(small_ogg), before);
    // The listing must hold exactly these names, so the failed encoding left no extra file beside
    // the older upload.
    EXPECT_EQ(test::names_in(disk.path()), (std::vector<std::string>{"filler", "r.ogg", "r.wav"}));
}

TEST_F(EncoderTest, TheFileIsOwnerOnlyAndItsSizesAreLogged) {
    write_wav(wav, 16'000, 1, tones(16'000, 1, 16'000));
    // With umask 0 nothing is masked away, so the 0600 checked below comes from the encoder itself
    // and not from the process mask.
    const mode_t old_mask = ::umask(0);
    { std::ofstream(ogg) << "an older file, open to everyone"; }
    ::chmod(ogg.c_str(), 0666);
    test::LogRecorder log("upload::encoder");
    auto encoded = encode_wav_to_ogg_opus(wav);
    ::umask(old_mask);
    ASSERT_TRUE(encoded);
    struct stat st {};
    ASSERT_EQ(::stat(ogg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    const auto done = log.named("encoder.done");
    ASSERT_EQ(done.size(), 1U);
    const auto in_size = fs::file_size(wav);
    const auto out_size = fs::file_size(ogg);
    EXPECT_EQ(done[0]["level"], "INFO");
    EXPECT_EQ(done[0]["fields"]["in_size"], in_size);
    EXPECT_EQ(done[0]["fields"]["out_size"], out_size);
    // The ratio is divided in float precision and printed with one decimal. For example, 32 044
    // bytes in and 8 000 out give "4.0x".
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.1fx",
                  static_cast<double>(static_cast<float>(in_size) / static_cast<float>(out_size)));
    EXPECT_EQ(done[0]["fields"]["ratio"], ratio);
}

TEST_F(EncoderTest, InTheBackgroundGivesTheEncodersOwnResult) {
    // 8 000 stereo frames give 7 999 samples after resampling, as in the layout cases. These fill
    // 25 packets, the last one padded.
    write_wav(wav, 16'000, 2, tones(16'000, 2, 8'000));
    rt::Runtime runtime;
    auto encoded = runtime.block_on(encode_in_background(wav));
    ASSERT_TRUE(encoded) << encoded.error().display();
    EXPECT_EQ(*encoded, ogg);
    check_stream(read_ogg(ogg), 2, 25);

    auto failed = runtime.block_on(encode_in_background(dir / "missing.wav"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), AppError::invalid_input("open wav: No such file or directory"));
}

}  // namespace
}  // namespace kalmora::upload
