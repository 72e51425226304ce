/*
 * Tests the streaming WavReader and read_wav_layout on byte images built in memory. Little-endian
 * helpers assemble fmt, data and padded LIST chunks, riff wraps them and patches its size, and the
 * fixture writes each image to a temporary file and reads it back through many buffer and request
 * sizes. Cases cover chunk orders, the extensible fmt, data cut short, formats that open but
 * refuse reading, malformed headers, and a huge chunk size behind the data.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/wav_reader.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::audio {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;

void append(Bytes& b, std::string_view text) {
    b.insert(b.end(), text.begin(), text.end());
}
// Low byte first; the argument is 32-bit but only its low 16 bits are kept, which lets append_u32
// pass each half.
void append_u16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void append_u32(Bytes& b, std::uint32_t v) {
    append_u16(b, v & 0xFFFF);
    append_u16(b, v >> 16);
}

// fmt fields for fmt_chunk; the defaults describe 16-bit stereo PCM at 22 050 Hz.
struct Fmt {
    std::uint16_t tag = 1;  // 0xFFFE: extensible, with `sub_tag` in its GUID
    std::uint16_t channels = 2;
    std::uint32_t rate = 22'050;
    std::uint16_t bits = 16;
    std::uint16_t sub_tag = 1;
    std::uint16_t block_align = 0;  // 0: consistent with channels and bits
};

Bytes fmt_chunk(const Fmt& f) {
    Bytes b;
    const bool extensible = f.tag == 0xFFFE;
    append(b, "fmt ");
    // 16 bytes for plain PCM; the extensible form adds a 2-byte extension size and 22 extension
    // bytes, making 40.
    append_u32(b, extensible ? 40 : 16);
    // By default 2 channels × 16 bits / 8 = 4 bytes per frame; a nonzero block_align overrides it
    // to build an inconsistent header.
    const std::uint16_t align =
        f.block_align != 0 ? f.block_align : static_cast<std::uint16_t>(f.channels * f.bits / 8);
    append_u16(b, f.tag);
    append_u16(b, f.channels);
    append_u32(b, f.rate);
    // Byte rate, 22 050 × 4 = 88 200 by default.
    append_u32(b, f.rate * align);
    append_u16(b, align);
    append_u16(b, f.bits);
    if (extensible) {
        // The extension: its size, the valid bits, a channel mask, then a 16-byte sub-format GUID
        // whose first two bytes are sub_tag and whose other 14 are the fixed bytes below.
        append_u16(b, 22);
        append_u16(b, f.bits);
        append_u32(b, 3);  // channel mask
        append_u16(b, f.sub_tag);
        const Bytes tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        b.insert(b.end(), tail.begin(), tail.end());
    }
    return b;
}

Bytes data_chunk(const Samples& samples) {
    Bytes b;
    append(b, "data");
    // Two bytes per sample; each int16 goes out as its two's-complement bit pattern.
    append_u32(b, static_cast<std::uint32_t>(samples.size() * 2));
    for (const auto s : samples) append_u16(b, static_cast<std::uint16_t>(s));
    return b;
}

// An odd-sized chunk of another kind, with its pad byte.
Bytes other_chunk() {
    Bytes b;
    append(b, "LIST");
    append_u32(b, 5);
    append(b, "INFO!");
    b.push_back(0);
    return b;
}

Bytes riff(const std::vector<Bytes>& chunks) {
    Bytes b;
    append(b, "RIFF");
    // Patched at the end, once the total length of the chunks is known.
    append_u32(b, 0);
    append(b, "WAVE");
    for (const auto& chunk : chunks) b.insert(b.end(), chunk.begin(), chunk.end());
    // The RIFF size counts everything after its field: the total minus the 8 bytes of tag and
    // size.
    const auto size = static_cast<std::uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return b;
}

Samples ramp(std::size_t n) {
    Samples s(n);
    // Steps by 7919 modulo 65536 and shifts down by 32768, spreading values over the whole int16
    // range: i = 0 gives -32768, i = 1 gives -24849.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(i * 7919 % 65536 - 32768);
    return s;
}

class WavReaderTest : public ::testing::Test {
  protected:
    // Replaces the file's content with the image.
    void write(const Bytes& bytes) {
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    // Every sample, read in requests of `request` samples through a `buffer`-byte buffer.
    Samples read_all(std::size_t buffer, std::size_t request) {
        auto reader = WavReader::open(file, buffer);
        EXPECT_TRUE(reader) << reader.error().display();
        if (!reader) return {};
        Samples all;
        Samples part(request);
        // Reads until read_samples reports 0 samples; an error also ends the loop after failing
        // the test.
        for (;;) {
            auto got = reader->read_samples(part);
            EXPECT_TRUE(got) << got.error().display();
            if (!got || *got == 0) break;
            // Only the first *got entries of part were filled.
            all.insert(all.end(), part.begin(), part.begin() + static_cast<long>(*got));
        }
        return all;
    }

    test::TempDir dir;
    fs::path file = dir / "in.wav";
};

// Every layout must give the same header values and the same 5 001 samples whatever the buffer and
// request sizes; a 3-byte buffer splits samples across refills and a 100 000-sample request
// exceeds the file.
TEST_F(WavReaderTest, ReadsEveryLayoutAlikeWhateverTheBufferAndRequestSizes) {
    const Samples samples = ramp(5'001);
    struct Case {
        std::string name;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"plain", riff({fmt_chunk({}), data_chunk(samples)})},
        {"extensible", riff({fmt_chunk({.tag = 0xFFFE}), data_chunk(samples)})},
        {"unknown chunks around",
         riff({other_chunk(), fmt_chunk({}), other_chunk(), data_chunk(samples), other_chunk()})},
        {"data before fmt", riff({other_chunk(), data_chunk(samples), fmt_chunk({})})},
    };
    for (const auto& c : cases) {
        write(c.bytes);
        auto reader = WavReader::open(file);
        ASSERT_TRUE(reader) << c.name << ": " << reader.error().display();
        EXPECT_EQ(reader->format().spec.sample_rate, 22'050U) << c.name;
        EXPECT_EQ(reader->format().spec.channels, 2) << c.name;
        EXPECT_TRUE(reader->format().is_pcm16()) << c.name;
        EXPECT_EQ(reader->samples_present(), samples.size()) << c.name;
        for (const auto& [buffer, request] : {std::pair<std::size_t, std::size_t>{2, 1},
                                              {3, 7},
                                              {1'000, 333},
                                              {kWavReadBufferBytes, 4'096},
                                              {kWavReadBufferBytes, 100'000}}) {
            EXPECT_EQ(read_all(buffer, request), samples)
                << c.name << ", buffer " << buffer << ", request " << request;
        }
    }
}

// 1 000 samples claim 2 000 bytes; cutting 3 leaves 1 997, which hold 998 whole samples, and the
// odd byte is ignored.
TEST_F(WavReaderTest, DataRunningPastTheEndGivesTheWholeSamplesThatAreThere) {
    Bytes bytes = riff({fmt_chunk({}), data_chunk(ramp(1'000))});
    bytes.resize(bytes.size() - 3);  // the header still claims 2 000 bytes
    write(bytes);
    auto reader = WavReader::open(file);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->samples_present(), 998U);
    EXPECT_EQ(read_all(64, 100), ramp(998));

    // An odd data size leaves out the half sample.
    Bytes odd = riff({fmt_chunk({}), data_chunk(ramp(10))});
    // The size field sits 4 bytes before the 20 data bytes of 10 samples; its low byte becomes 19,
    // the higher bytes being 0 already, so 9 whole samples remain.
    odd[odd.size() - 20 - 4] = 19;  // the data size field
    write(odd);
    EXPECT_EQ(read_all(kWavReadBufferBytes, 100), ramp(9));
}

// Float files (tag 3, or extensible with sub_tag 3) and 8- or 24-bit integer files open and report
// their format; only require_pcm16 and read_samples refuse them, with the same text.
TEST_F(WavReaderTest, OpensOtherFormatsSoCallersCanNameThem) {
    struct Case {
        Fmt fmt;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {{.tag = 3, .bits = 32}, "unexpected WAV format: 32 bits / Float"},
        {{.tag = 0xFFFE, .bits = 32, .sub_tag = 3}, "unexpected WAV format: 32 bits / Float"},
        {{.bits = 8}, "unexpected WAV format: 8 bits / Int"},
        {{.bits = 24}, "unexpected WAV format: 24 bits / Int"},
    };
    for (const auto& c : cases) {
        write(riff({fmt_chunk(c.fmt), data_chunk(ramp(8))}));
        auto reader = WavReader::open(file);
        ASSERT_TRUE(reader) << c.refusal << ": " << reader.error().display();
        EXPECT_FALSE(reader->format().is_pcm16());
        const auto refused = reader->require_pcm16();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), AppError::io(c.refusal));
        Samples out(4);
        const auto read = reader->read_samples(out);
        ASSERT_FALSE(read) << c.refusal;
        EXPECT_EQ(read.error(), AppError::io(c.refusal));
    }
    // sox's own float and 8-bit files.
    for (const auto& [options, refusal] :
         {std::pair<std::string, std::string>{"-e floating-point -b 32",
                                              "unexpected WAV format: 32 bits / Float"},
          {"-e unsigned-integer -b 8", "unexpected WAV format: 8 bits / Int"}}) {
        // sox writes a 10 ms tone at 440 Hz in the requested encoding.
        const std::string command =
            "sox -n -r 16000 -c 1 " + options + " '" + file.string() + "' synth 0.01 sine 440";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        auto reader = WavReader::open(file);
        ASSERT_TRUE(reader) << reader.error().display();
        EXPECT_EQ(reader->require_pcm16().error(), AppError::io(refusal));
    }
}

TEST_F(WavReaderTest, RefusesWhatIsNoWavFile) {
    struct Case {
        Bytes bytes;
        std::string error;
    };
    const Samples some = ramp(4);
    // Covers an empty file, a wrong RIFF tag, each missing chunk, an unknown tag (an extensible
    // file reports its sub_tag), zero channels, and a block align of 3 where channels and bits
    // give 4.
    const std::vector<Case> cases = {
        {{}, "not a RIFF/WAVE file"},
        {{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "not a RIFF/WAVE file"},
        {riff({data_chunk(some)}), "no fmt chunk"},
        {riff({fmt_chunk({})}), "no data chunk"},
        {riff({fmt_chunk({.tag = 6, .bits = 8})}), "format tag 6 is neither PCM nor float"},
        {riff({fmt_chunk({.tag = 0xFFFE, .sub_tag = 2}), data_chunk(some)}),
         "format tag 2 is neither PCM nor float"},
        {riff({fmt_chunk({.channels = 0}), data_chunk(some)}),
         "inconsistent channels, bits and block align"},
        {riff({fmt_chunk({.block_align = 3}), data_chunk(some)}),
         "inconsistent channels, bits and block align"},
    };
    for (const auto& c : cases) {
        write(c.bytes);
        auto reader = WavReader::open(file);
        ASSERT_FALSE(reader) << c.error;
        EXPECT_EQ(reader.error(), AppError::io(c.error));
    }
    Bytes short_fmt = riff({fmt_chunk({}), data_chunk(some)});
    // Offset 16 is the fmt size, after RIFF, its size, WAVE and the fmt tag at 4 bytes each; 14 is
    // below the 16 a PCM fmt needs.
    short_fmt[16] = 14;  // the fmt size field
    write(short_fmt);
    EXPECT_EQ(WavReader::open(file).error(), AppError::io("fmt chunk too short"));

    // Open errors carry the system's text, and a directory is refused by its type.
    EXPECT_EQ(WavReader::open(dir / "missing.wav").error(),
              AppError::io("No such file or directory"));
    EXPECT_EQ(WavReader::open(dir.path()).error(), AppError::io("not a regular file"));
}

TEST_F(WavReaderTest, AChunkSizeNearFourGibibytesBehindTheDataEndsTheWalk) {
    // A walk that never ends fails the test instead of hanging it.
    ::alarm(60);
    const Samples samples = ramp(3'200);
    // Sizes at the top of the 32-bit range: 0xFFFFFFF8 plus an 8-byte chunk header wraps to 0 in
    // 32-bit arithmetic, and the odd sizes also take a pad byte.
    for (const std::uint32_t size : {0xFFFFFFF8U, 0xFFFFFFF7U, 0xFFFFFFFFU}) {
        // Samples behind an interrupted recording's declared data may read as such a chunk.
        Bytes bytes = riff({fmt_chunk({.rate = 16'000}), data_chunk(samples)});
        // A chunk header after the data, followed by only 8 zero bytes though it claims far more.
        append(bytes, "ABCD");
        append_u32(bytes, size);
        bytes.resize(bytes.size() + 8, 0);
        write(bytes);

        const auto layout = read_wav_layout(file);
        ASSERT_TRUE(layout) << size << ": " << layout.error().display();
        // The data chunk still counts as the last one and keeps its declared 6 400 bytes.
        EXPECT_TRUE(layout->data_is_last) << size;
        EXPECT_EQ(layout->data_bytes, samples.size() * 2) << size;
        auto reader = WavReader::open(file);
        ASSERT_TRUE(reader) << size << ": " << reader.error().display();
        EXPECT_EQ(reader->format().spec.sample_rate, 16'000U) << size;
        EXPECT_EQ(read_all(kWavReadBufferBytes, 1'000), samples) << size;
    }
    ::alarm(0);
}

}  // namespace
}  // namespace kalmora::audio
