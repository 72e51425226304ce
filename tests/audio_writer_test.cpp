#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "audio/resampler.hpp"
#include "audio/wav.hpp"
#include "audio/writer.hpp"
#include "audio_file_limit.hpp"
#include "rt/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::audio {
namespace {

using namespace std::chrono_literals;

// A writer fed by an in-memory producer: chunks are queued in order before or while it runs.
class WriterTest : public ::testing::Test {
protected:
    RecordingWriter make(std::uint32_t rate, bool with_system) {
        return RecordingWriter{.path = dir / "rec.wav",
                               .started = std::chrono::steady_clock::now() - 5s,
                               .writer_rx = writer,
                               .samples_written = samples_written,
                               .last_voice_ms = last_voice_ms,
                               .system_rx = with_system ? std::optional(system) : std::nullopt,
                               .src_sample_rate = rate,
                               .src_channels = 2,
                               .mic_dropped = mic_dropped,
                               .system_dropped = system_dropped,
                               .ended_early = [this] { ++ended_early; },
                               .vad_cell = &no_detector,
                               .max_data_bytes = kWavMaxDataBytes};
    }

    void mic(Samples chunk) {
        ASSERT_EQ(writer.try_send(WriterInput(std::move(chunk))), rt::TrySend::Sent);
    }
    void sys(Samples chunk) { ASSERT_EQ(system.try_send(std::move(chunk)), rt::TrySend::Sent); }
    void finish() {
        ASSERT_EQ(writer.try_send(WriterInput(WriterInput::Finish{})), rt::TrySend::Sent);
    }

    Result<std::uint64_t> run(RecordingWriter w) {
        return runtime.block_on(run_recording_writer(std::move(w)));
    }

    WavData file() {
        auto read = read_wav(dir / "rec.wav");
        EXPECT_TRUE(read) << read.error().display();
        return read ? *read : WavData{};
    }

    test::TempDir dir;
    rt::Runtime runtime{{.workers = 2}};
    WriterChannel writer{kWriterChannelCapacity};
    SystemChannel system{kWriterChannelCapacity};
    std::shared_ptr<std::atomic<std::uint64_t>> samples_written =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> last_voice_ms =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<DroppedSamples> mic_dropped = std::make_shared<DroppedSamples>();
    std::shared_ptr<DroppedSamples> system_dropped = std::make_shared<DroppedSamples>();
    VadCell no_detector;
    int ended_early = 0;
};

Samples noise(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> d(-20'000, 20'000);
    Samples s(n);
    for (auto& x : s) x = static_cast<std::int16_t>(d(random));
    return s;
}

TEST_F(WriterTest, MonoMicrophoneIsResampledAsOneStream) {
    for (const std::uint32_t rate : {44'100U, 48'000U, 16'000U}) {
        const Samples input = noise(rate / 2, rate);
        const std::vector<std::size_t> sizes = {441, 1, 0, 3000, 17};  // empty chunks too
        for (std::size_t at = 0, i = 0; at < input.size(); ++i) {
            const std::size_t n = std::min(sizes[i % sizes.size()], input.size() - at);
            const auto from = input.begin() + static_cast<std::ptrdiff_t>(at);
            mic(Samples(from, from + static_cast<std::ptrdiff_t>(n)));
            at += n;
        }
        finish();
        auto samples = run(make(rate, false));
        ASSERT_TRUE(samples) << samples.error().display();

        LinearResampler reference(rate / 16'000.0);
        Samples expected;
        reference.process(input, expected);
        const WavData wav = file();
        EXPECT_EQ(wav.spec.channels, 1);
        EXPECT_EQ(wav.spec.sample_rate, 16'000U);
        EXPECT_EQ(wav.samples, expected) << rate;
        EXPECT_EQ(*samples, expected.size());
        EXPECT_EQ(samples_written->load(), expected.size());
        EXPECT_EQ(ended_early, 0);
    }
}

TEST_F(WriterTest, StereoPairsMicWithSystemAndFillsMissingSystemWithZeros) {
    const Samples m = noise(1'000, 1);
    const Samples s = noise(600, 2);
    mic(m);  // the system chunk arrives after it in time, but is waiting when the writer pairs
    sys(s);
    finish();
    auto samples = run(make(16'000, true));
    ASSERT_TRUE(samples);
    const WavData wav = file();
    ASSERT_EQ(wav.spec.channels, 2);
    ASSERT_EQ(wav.frames(), 999U);  // the resampler holds back the last sample
    for (std::size_t i = 0; i < wav.frames(); ++i) {
        EXPECT_EQ(wav.samples[2 * i], m[i]) << i;
        EXPECT_EQ(wav.samples[2 * i + 1], i < s.size() ? s[i] : 0) << i;
    }
    EXPECT_EQ(*samples, 2 * 999U);
}

// Dropped chunks keep the timeline: zeros take their place in their own stream.
TEST_F(WriterTest, DroppedSamplesBecomeZeros) {
    mic_dropped->add(100);
    system_dropped->add(50);
    const Samples m(400, 1'000);
    const Samples s(400, -1'000);
    sys(s);
    mic(m);
    finish();
    test::LogRecorder logs;
    auto samples = run(make(16'000, true));
    ASSERT_TRUE(samples);
    const WavData wav = file();
    ASSERT_EQ(wav.frames(), 499U);
    for (std::size_t i = 0; i < wav.frames(); ++i) {
        EXPECT_EQ(wav.samples[2 * i], i < 100 ? 0 : 1'000) << i;
        EXPECT_EQ(wav.samples[2 * i + 1], i < 400 ? -1'000 : 0)
            << i;  // zeros after the waiting chunk
    }
    const auto gaps = logs.named("audio.writer.gaps_filled");
    ASSERT_EQ(gaps.size(), 1U);
    EXPECT_EQ(gaps[0]["fields"]["mic_samples"], 100);
    EXPECT_EQ(gaps[0]["fields"]["system_samples"], 50);
}

TEST_F(WriterTest, MixedSignalAndBacklogLimits) {
    test::LogRecorder logs;
    // 170 000 system samples before the first microphone chunk: trimmed to the newest 160 000.
    for (int i = 0; i < 17; ++i) sys(Samples(10'000, static_cast<std::int16_t>(i)));
    mic(Samples(3, 0));
    finish();
    ASSERT_TRUE(run(make(16'000, true)));
    const auto trims = logs.named("audio.system_audio.backlog_trimmed");
    ASSERT_EQ(trims.size(), 1U);
    EXPECT_EQ(trims[0]["fields"]["dropped"], 10'000);
    const WavData wav = file();
    ASSERT_EQ(wav.frames(), 2U);
    EXPECT_EQ(wav.samples[1], 1);  // the oldest 10 000 (value 0) were dropped
}

TEST_F(WriterTest, EmptyRecordingAndClosedChannelFinalise) {
    sys(Samples(500, 7));
    writer.close();  // no finish: every sender gone
    auto samples = run(make(48'000, true));
    ASSERT_TRUE(samples);
    EXPECT_EQ(*samples, 0U);
    EXPECT_EQ(std::filesystem::file_size(dir / "rec.wav"), 44U);
    const WavData wav = file();
    EXPECT_EQ(wav.spec.channels, 2);
    EXPECT_TRUE(wav.samples.empty());
    EXPECT_EQ(ended_early, 0);
}

TEST_F(WriterTest, VoiceSetsTheLastVoiceTime) {
    mic(Samples(16'001, 0));
    finish();
    ASSERT_TRUE(run(make(16'000, false)));
    EXPECT_EQ(last_voice_ms->load(), 0U);

    mic(Samples(16'001, 300));  // the resampler holds one sample back
    finish();
    ASSERT_TRUE(run(make(16'000, false)));
    EXPECT_GE(last_voice_ms->load(), 5'000U);
}

// A full file is finalised and the recording is told to stop; the channels refuse further chunks.
TEST_F(WriterTest, SizeLimitEndsTheRecordingWithACompleteFile) {
    test::LogRecorder logs;
    RecordingWriter w = make(16'000, true);
    w.max_data_bytes = 4'000;  // 1000 stereo frames
    for (int i = 0; i < 5; ++i) mic(Samples(300, static_cast<std::int16_t>(i)));
    auto samples = run(std::move(w));
    ASSERT_TRUE(samples);
    EXPECT_EQ(*samples, 2'000U);
    EXPECT_EQ(ended_early, 1);
    EXPECT_EQ(logs.count("audio.writer.size_limit; recording stopped"), 1U);
    EXPECT_EQ(writer.try_send(WriterInput(Samples{1})), rt::TrySend::Closed);
    EXPECT_EQ(system.try_send(Samples{1}), rt::TrySend::Closed);
    const WavData wav = file();
    EXPECT_EQ(wav.frames(), 1'000U);
    auto bytes = std::filesystem::file_size(dir / "rec.wav");
    EXPECT_EQ(bytes, 4'044U);
}

TEST_F(WriterTest, FailureToCreateTheFileStopsTheRecording) {
    RecordingWriter w = make(16'000, false);
    w.path = dir / "missing" / "rec.wav";
    auto samples = run(std::move(w));
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error().kind(), AppError::Kind::IoError);
    EXPECT_EQ(ended_early, 1);
    EXPECT_EQ(writer.try_send(WriterInput(Samples{1})), rt::TrySend::Closed);
}

// A full disk: the writer ends with the error at once and has the recording stopped.
TEST_F(WriterTest, WriteFailureStopsTheRecording) {
    const test::FileSizeLimit limit(20'000);
    for (int i = 0; i < 20; ++i) mic(Samples(1'600, 5));
    auto samples = run(make(16'000, false));
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error().text(), "write_sample: File too large");
    EXPECT_EQ(ended_early, 1);
    EXPECT_EQ(writer.try_send(WriterInput(Samples{1})), rt::TrySend::Closed);
    EXPECT_TRUE(read_wav(dir / "rec.wav"));
}

// A producer on another thread while the writer runs, with the system channel idle at times.
TEST_F(WriterTest, RunsAgainstALiveProducer) {
    std::thread producer([this] {
        for (int i = 0; i < 50; ++i) {
            while (writer.try_send(WriterInput(Samples(480, 100))) == rt::TrySend::Full)
                std::this_thread::yield();
            if (i % 2 == 0) (void)system.try_send(Samples(160, 5));
            if (i % 10 == 0) std::this_thread::sleep_for(2ms);
        }
        while (writer.try_send(WriterInput(WriterInput::Finish{})) == rt::TrySend::Full)
            std::this_thread::yield();
    });
    auto samples = run(make(48'000, true));
    producer.join();
    ASSERT_TRUE(samples);
    const std::uint64_t frames = (50 * 480 - 1) / 3 + 1;
    EXPECT_EQ(*samples, 2 * frames);
    EXPECT_EQ(file().frames(), frames);
}

}  // namespace
}  // namespace kalmora::audio
