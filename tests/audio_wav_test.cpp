/*
 * Tests WavWriter, read_wav and repair_wav_header against the canonical 44-byte header, with sox
 * as an independent decoder. Writer tests read the bytes back at fixed offsets and cover channel
 * counts, empty recordings, file mode, flushing, release without finalize, a data size limit and a
 * refused write. Reader tests use crafted files with extra chunks and an extensible fmt, plus
 * sox's own outputs. Repair tests rebuild files as a killed writer leaves them and expect the
 * sizes set from the length in whole frames, or the file left untouched when refused.
 */
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/wav.hpp"
#include "audio_file_limit.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::audio {
namespace {

namespace fs = std::filesystem;
using Samples = std::vector<std::int16_t>;

// Stdout of a shell command; the test fails when it exits non-zero.
std::string run(const std::string& command) {
    std::string out;
    // Reads stdout in 4 KiB pieces until end of file; a failing popen or a non-zero exit status
    // fails the test, and whatever was read is still returned.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen " << command;
        return out;
    }
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

std::string sox_info(const fs::path& file, const char* option) {
    std::string text = run("sox --i " + std::string(option) + " '" + file.string() + "'");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The samples as sox decodes them: an independent reader.
Samples sox_samples(const fs::path& file) {
    // Raw signed 16-bit little-endian samples on stdout; an odd trailing byte is dropped by the
    // division below.
    const std::string raw = run("sox '" + file.string() + "' -t s16 -L -");
    Samples out(raw.size() / 2);
    if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * 2);
    return out;
}

std::vector<std::uint8_t> bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Little-endian read; the top byte is widened first because a promoted int shifted by 24 would
    // overflow for bytes of 0x80 and up.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

Samples ramp(std::size_t n) {
    Samples s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(i * 7919 % 65536 - 32768);
    return s;
}

class WavTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    fs::path file = dir / "rec.wav";
};

TEST_F(WavTest, WritesTheDocumentedHeaderReadableBySox) {
    // Mono and stereo, 3 000 frames each at 16 kHz; the inner scope makes the writer finish before
    // the bytes are read.
    for (const std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}}) {
        const Samples samples = ramp(3000U * channels);
        {
            auto writer = WavWriter::create(file, {16'000, channels});
            ASSERT_TRUE(writer) << writer.error().display();
            // write_frames counts frames, not samples: 3 000 × channels samples make 3 000.
            ASSERT_EQ(writer->write_frames(samples), std::size_t{3000});
            ASSERT_TRUE(writer->finalize());
        }
        const auto b = bytes_of(file);
        ASSERT_EQ(b.size(), 44 + samples.size() * 2);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
        // The RIFF size is the 36 header bytes after its own field plus the data.
        EXPECT_EQ(u32_at(b, 4), 36 + samples.size() * 2);
        EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(u32_at(b, 16), 16U);
        // Bytes 20 to 23 hold the format tag and the channel count as two 16-bit fields, read here
        // as one word.
        EXPECT_EQ(u32_at(b, 20), 1U | (std::uint32_t{channels} << 16));  // PCM tag, channels
        EXPECT_EQ(u32_at(b, 24), 16'000U);
        // Byte rate: 16 000 frames × 2 bytes × channels.
        EXPECT_EQ(u32_at(b, 28), 32'000U * channels);
        EXPECT_EQ(u32_at(b, 32), (2U * channels) | (16U << 16));  // block align, bits
        EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
        EXPECT_EQ(u32_at(b, 40), samples.size() * 2);

        EXPECT_EQ(sox_info(file, "-r"), "16000");
        EXPECT_EQ(sox_info(file, "-c"), std::to_string(channels));
        EXPECT_EQ(sox_info(file, "-s"), "3000");
        EXPECT_EQ(sox_info(file, "-b"), "16");
        EXPECT_EQ(sox_samples(file), samples);

        auto read = read_wav(file);
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(read->spec.channels, channels);
        EXPECT_EQ(read->spec.sample_rate, 16'000U);
        EXPECT_EQ(read->samples, samples);
    }
}

TEST_F(WavTest, EmptyRecordingIsAValidHeaderOnlyFile) {
    {
        auto writer = WavWriter::create(file, {16'000, 2});
        ASSERT_TRUE(writer);
        // finalize with no frames still leaves a complete 44-byte header whose data size is 0.
        ASSERT_TRUE(writer->finalize());
    }
    const auto b = bytes_of(file);
    ASSERT_EQ(b.size(), 44U);
    EXPECT_EQ(u32_at(b, 4), 36U);
    EXPECT_EQ(u32_at(b, 40), 0U);
    EXPECT_EQ(sox_info(file, "-s"), "0");
    auto read = read_wav(file);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->samples.empty());
}

TEST_F(WavTest, FileIsOwnerOnlyEvenWhenItExistedOpenToAll) {
    // A zero umask keeps the process mask from lowering the mode, so the 0600 seen below comes
    // from the writer itself.
    const mode_t old_mask = ::umask(0);
    { std::ofstream(file) << "old"; }
    ::chmod(file.c_str(), 0666);
    auto writer = WavWriter::create(file, {16'000, 1});
    ::umask(old_mask);
    ASSERT_TRUE(writer);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The existing 0666 file is narrowed to owner read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(fs::file_size(file), 44U);  // truncated, header only

    const fs::path fresh = dir / "fresh.wav";
    // A new file must also come out 0600 under a zero umask.
    const mode_t mask = ::umask(0);
    auto second = WavWriter::create(fresh, {16'000, 1});
    ::umask(mask);
    ASSERT_TRUE(second);
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(WavTest, FlushMakesTheHeaderCurrentAndWritingGoesOn) {
    auto writer = WavWriter::create(file, {16'000, 1});
    ASSERT_TRUE(writer);
    const Samples first = ramp(10'000);  // more than the 8 KiB buffer
    ASSERT_EQ(writer->write_frames(first), first.size());
    auto before = bytes_of(file);
    EXPECT_EQ(u32_at(before, 40), 0U);  // not refreshed yet
    // flush writes out buffered samples and rewrites both sizes, leaving a file sox can read in
    // the middle of a recording.
    ASSERT_TRUE(writer->flush());
    auto flushed = bytes_of(file);
    ASSERT_EQ(flushed.size(), 44 + first.size() * 2);
    EXPECT_EQ(u32_at(flushed, 40), first.size() * 2);
    EXPECT_EQ(u32_at(flushed, 4), 36 + first.size() * 2);
    EXPECT_EQ(sox_samples(file), first);

    const Samples second = ramp(123);
    // Writing continues after flush, and finalize covers both parts.
    ASSERT_EQ(writer->write_frames(second), second.size());
    ASSERT_TRUE(writer->finalize());
    Samples both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(sox_samples(file), both);
}

TEST_F(WavTest, ReleasedWithoutFinalizeStillUpdatesTheHeader) {
    {
        auto writer = WavWriter::create(file, {16'000, 2});
        ASSERT_TRUE(writer);
        ASSERT_EQ(writer->write_frames(ramp(201)), std::size_t{100});  // the odd sample is no frame
    }
    const auto b = bytes_of(file);
    // 100 stereo frames × 4 bytes = 400 data bytes.
    EXPECT_EQ(b.size(), 44U + 400U);
    EXPECT_EQ(u32_at(b, 40), 400U);
    EXPECT_EQ(sox_info(file, "-s"), "100");
}

// The size limit is reached: whole frames up to it are written, nothing after, and the finalised
// header is consistent instead of wrapped.
TEST_F(WavTest, SizeLimitStopsAtWholeFramesWithAConsistentHeader) {
    auto writer = WavWriter::create(file, {16'000, 2}, 1'002);  // 250.5 frames: 250 fit
    ASSERT_TRUE(writer);
    // 200 frames (800 bytes) stay below the limit, so the writer is not full yet.
    ASSERT_EQ(writer->write_frames(ramp(400)), std::size_t{200});
    EXPECT_FALSE(writer->full());
    // Only 50 more frames fit: 800 + 200 = 1 000, and a 251st frame would reach 1 004.
    ASSERT_EQ(writer->write_frames(ramp(400)), std::size_t{50});
    EXPECT_TRUE(writer->full());
    // Once full, every write takes nothing.
    ASSERT_EQ(writer->write_frames(ramp(2)), std::size_t{0});
    ASSERT_TRUE(writer->finalize());
    EXPECT_EQ(writer->data_bytes(), 1'000U);
    const auto b = bytes_of(file);
    EXPECT_EQ(b.size(), 1'044U);
    EXPECT_EQ(u32_at(b, 4), 1'036U);
    EXPECT_EQ(u32_at(b, 40), 1'000U);
    EXPECT_EQ(sox_info(file, "-s"), "250");
}

TEST_F(WavTest, CreateFailsWithTheSystemText) {
    auto writer = WavWriter::create(dir / "missing" / "rec.wav", {16'000, 1});
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().kind(), AppError::Kind::IoError);
    // The error text is the system's message, without prefix.
    EXPECT_EQ(writer.error().text(), "No such file or directory");
}

// The file system refuses to grow the file (as a full disk would): the error carries its prefix
// and the header written at release claims only what reached the file.
TEST_F(WavTest, WriteFailureKeepsTheHeaderTruthful) {
    // Files may not grow past 20 000 bytes while this object lives, and 30 000 samples need 60 000
    // data bytes.
    const test::FileSizeLimit limit(20'000);
    {
        auto writer = WavWriter::create(file, {16'000, 1});
        ASSERT_TRUE(writer);
        auto written = writer->write_frames(ramp(30'000));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind(), AppError::Kind::IoError);
        EXPECT_EQ(written.error().text(), "write_sample: File too large");
    }
    const auto b = bytes_of(file);
    ASSERT_GE(b.size(), 44U);
    // The data size never claims more than the file holds, and the RIFF size agrees with it.
    EXPECT_LE(u32_at(b, 40), b.size() - 44);
    EXPECT_EQ(u32_at(b, 4), 36 + u32_at(b, 40));
    auto read = read_wav(file);
    ASSERT_TRUE(read);
    // read_wav returns exactly the samples the header claims.
    EXPECT_EQ(read->samples.size() * 2, u32_at(b, 40));
}

void write_bytes(const fs::path& file, const std::vector<std::uint8_t>& b) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void append(std::vector<std::uint8_t>& b, const char* text) {
    b.insert(b.end(), text, text + std::strlen(text));
}

void append_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void append_u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A hand-made file: an odd-sized LIST chunk (padded) before "fmt ", a chunk after "fmt ", and an
// extensible fmt when asked. sox must agree with our reader on it.
std::vector<std::uint8_t> crafted(bool extensible, std::uint16_t sub_format, const Samples& data) {
    // The LIST chunk declares 5 bytes plus a pad byte; the fmt describes 16-bit stereo at 22 050
    // Hz with block align 4; the fact chunk holds data.size() / 2, the stereo frame count.
    std::vector<std::uint8_t> b;
    append(b, "RIFF");
    append_u32(b, 0);  // patched below
    append(b, "WAVELIST");
    append_u32(b, 5);
    append(b, "INFOx");
    b.push_back(0);  // pad byte
    append(b, "fmt ");
    append_u32(b, extensible ? 40 : 16);
    append_u16(b, extensible ? 0xFFFE : 1);
    append_u16(b, 2);
    append_u32(b, 22'050);
    append_u32(b, 22'050 * 4);
    append_u16(b, 4);
    append_u16(b, 16);
    if (extensible) {
        append_u16(b, 22);
        append_u16(b, 16);
        append_u32(b, 3);
        append_u16(b, sub_format);
        // These 14 fixed bytes after sub_format complete the 16-byte sub-format GUID.
        const std::array<std::uint8_t, 14> tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        b.insert(b.end(), tail.begin(), tail.end());
    }
    append(b, "fact");
    append_u32(b, 4);
    append_u32(b, static_cast<std::uint32_t>(data.size() / 2));
    append(b, "data");
    append_u32(b, static_cast<std::uint32_t>(data.size() * 2));
    for (const auto s : data) append_u16(b, static_cast<std::uint16_t>(s));
    // The RIFF size is the total length minus the 8 bytes of tag and size.
    const auto riff = static_cast<std::uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    return b;
}

TEST_F(WavTest, ReadsFilesOfOtherWritersLikeSoxDoes) {
    const Samples data = ramp(1'000);
    for (const bool extensible : {false, true}) {
        write_bytes(file, crafted(extensible, 1, data));
        auto read = read_wav(file);
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(read->spec.sample_rate, 22'050U);
        EXPECT_EQ(read->spec.channels, 2);
        EXPECT_EQ(read->samples, data);
        EXPECT_EQ(sox_samples(file), data);
    }
    // sox's own extensible output (more than two channels).
    const fs::path sox_file = dir / "sox.wav";
    // Three channels make sox write its own extensible header; 0.05 s at 8 000 Hz is 400 frames.
    run("sox -n -r 8000 -b 16 -c 3 '" + sox_file.string() + "' synth 0.05 sine 440 2>/dev/null");
    auto read = read_wav(sox_file);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->spec.channels, 3);
    EXPECT_EQ(read->spec.sample_rate, 8'000U);
    EXPECT_EQ(read->samples, sox_samples(sox_file));
    EXPECT_EQ(read->frames(), 400U);
}

TEST_F(WavTest, ReadKeepsTheWholeFramesOfATruncatedFile) {
    write_bytes(file, crafted(false, 1, ramp(1'000)));
    const auto full_size = fs::file_size(file);
    // ramp(1 000) is 2 000 data bytes; 3 fewer leave 1 997, that is 998 whole samples and 499
    // stereo frames.
    fs::resize_file(file, full_size - 3);  // data size now claims more than is there
    auto read = read_wav(file);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->frames(), 499U);
    const Samples expected = ramp(998);
    EXPECT_EQ(read->samples, expected);
}

TEST_F(WavTest, RefusesWhatIsNot16BitPcm) {
    struct Case {
        std::string name;
        std::string sox_encoding;  // how sox writes the file, or empty for a crafted file
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"24-bit", "-b 24", {}},
        {"float", "-e floating-point -b 32", {}},
        {"extensible float", "", crafted(true, 3, ramp(10))},
        {"not RIFF", "", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}},
        {"empty", "", {}},
    };
    // Every refusal must be an IoError, whatever its cause.
    for (const auto& c : cases) {
        if (c.sox_encoding.empty()) {
            write_bytes(file, c.bytes);
        } else {
            std::string command = "sox -n -r 16000 -c 1 ";
            command.append(c.sox_encoding).append(" '").append(file.string());
            command.append("' synth 0.01 sine 440");
            run(command);
        }
        auto read = read_wav(file);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().kind(), AppError::Kind::IoError) << c.name;
    }
}

// A file as a killed writer leaves it: the header's sizes are those of an earlier refresh (or 0),
// and a partial frame may follow the last whole one.
TEST_F(WavTest, RepairSetsTheSizesFromTheFileLengthInWholeFrames) {
    struct Case {
        std::string name;
        std::uint16_t channels;
        std::size_t frames;
        std::uint32_t stale_data_bytes;
        std::size_t trailing_bytes;
    };
    const std::vector<Case> cases = {
        {"never refreshed", 1, 1'000, 0, 0},
        {"stale refresh and a partial frame", 2, 1'000, 400, 3},
        {"header only and half a frame", 2, 0, 0, 2},
        {"header claims more than is there", 1, 500, 10'000, 1},
    };
    // Each case writes a correct file, overwrites both size fields with a stale value and appends
    // trailing bytes. For stereo with 1 000 frames, 4 000 data bytes plus 3 trailing make 4 003;
    // repair keeps 1 000 frames and cuts the file to 44 + 4 000 bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Samples data = ramp(c.frames * c.channels);
        {
            auto writer = WavWriter::create(file, {16'000, c.channels});
            ASSERT_TRUE(writer);
            ASSERT_TRUE(writer->write_frames(data));
            ASSERT_TRUE(writer->finalize());
        }
        auto bytes = bytes_of(file);
        for (int i = 0; i < 4; ++i) {
            // The sizes an earlier refresh would have left: 36 + stale for RIFF and stale for
            // data.
            bytes[4 + i] = static_cast<std::uint8_t>((36 + c.stale_data_bytes) >> (8 * i));
            bytes[40 + i] = static_cast<std::uint8_t>(c.stale_data_bytes >> (8 * i));
        }
        // The bytes of a partial frame after the last whole one.
        bytes.insert(bytes.end(), c.trailing_bytes, 0x7F);
        write_bytes(file, bytes);

        auto repaired = repair_wav_header(file);
        ASSERT_TRUE(repaired) << repaired.error().display();
        const std::uint64_t data_bytes = data.size() * 2;
        EXPECT_EQ(repaired->data_bytes, data_bytes);
        EXPECT_EQ(repaired->frames(), c.frames);
        EXPECT_EQ(repaired->spec.channels, c.channels);
        EXPECT_EQ(repaired->spec.sample_rate, 16'000U);
        const auto after = bytes_of(file);
        // The partial frame is cut off the file.
        ASSERT_EQ(after.size(), 44 + data_bytes);
        EXPECT_EQ(u32_at(after, 4), 36 + data_bytes);
        EXPECT_EQ(u32_at(after, 40), data_bytes);
        EXPECT_EQ(sox_samples(file), data);
        EXPECT_EQ(sox_info(file, "-s"), std::to_string(c.frames));
    }
}

TEST_F(WavTest, RepairFindsTheDataChunkBehindOtherChunks) {
    // Zeroes the RIFF and data sizes of a crafted file; repair has to walk past the LIST and fact
    // chunks and restore the file byte for byte.
    const Samples data = ramp(2'000);
    auto bytes = crafted(false, 1, data);
    // The data size field is the 4 bytes just before the 4 000 data bytes.
    const std::size_t data_size_at = bytes.size() - data.size() * 2 - 4;
    for (int i = 0; i < 4; ++i) bytes[4 + i] = bytes[data_size_at + i] = 0;
    write_bytes(file, bytes);
    auto repaired = repair_wav_header(file);
    ASSERT_TRUE(repaired) << repaired.error().display();
    // 2 000 stereo samples are 1 000 frames.
    EXPECT_EQ(repaired->frames(), 1'000U);
    EXPECT_EQ(bytes_of(file), crafted(false, 1, data));
}

TEST_F(WavTest, RepairRefusesWhatIsNoWavFileAndLeavesItAlone) {
    auto header_only = crafted(false, 1, {});
    // 30 bytes end inside the fmt chunk, which starts at byte 26 after the padded LIST chunk.
    header_only.resize(30);  // cut inside the fmt chunk
    auto no_rate = crafted(false, 1, ramp(10));
    // Offset 38: 12 bytes of RIFF header, 14 of LIST with its pad, 8 of fmt chunk header, then the
    // tag and the channels.
    std::fill_n(no_rate.begin() + 38, 4, 0);  // the fmt chunk's sample rate
    // A file of another writer with a chunk behind its data.
    auto chunk_behind = crafted(false, 1, ramp(10));
    // The explicit length 14 keeps the embedded zero bytes that a plain C string would end at.
    for (const char c : std::string("LIST\x05\0\0\0infoX\0", 14)) {
        chunk_behind.push_back(static_cast<std::uint8_t>(c));
    }
    // Each refusal must leave the bytes unchanged; a chunk behind the data is refused, not
    // repaired.
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
        {"chunk behind the data", chunk_behind},
        {"sample rate 0", no_rate},
        {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 1, 2, 3}},
        {"cut in the header", header_only},
        {"empty", {}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        write_bytes(file, bytes);
        auto repaired = repair_wav_header(file);
        ASSERT_FALSE(repaired);
        EXPECT_EQ(repaired.error().kind(), AppError::Kind::IoError);
        EXPECT_EQ(bytes_of(file), bytes);
    }
    // A missing file is an IoError too.
    auto missing = repair_wav_header(dir / "missing.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::IoError);
}

}  // namespace
}  // namespace kalmora::audio
