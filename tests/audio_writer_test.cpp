#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/wav.hpp"
#include "audio/writer.hpp"
#include "audio_file_limit.hpp"
#include "rt/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::audio {
namespace {

using namespace std::chrono_literals;

// The instant of frame `frame` of a recording that began at `origin`: 62.5 µs a frame.
Clock::time_point at(Clock::time_point origin, std::int64_t frame) {
    return origin + std::chrono::nanoseconds(frame * 62'500);
}

// A writer fed by an in-memory producer: chunks are queued, placed by the instants they carry,
// before or while it runs.
class WriterTest : public ::testing::Test {
  protected:
    RecordingWriter make(ChannelLayout layout) {
        return RecordingWriter{.path = dir / "rec.wav",
                               .started = origin,
                               .writer_rx = writer,
                               .samples_written = samples_written,
                               .last_voice_ms = last_voice_ms,
                               .layout = layout,
                               .ended_early = [this] { ++ended_early; },
                               .vad_cell = &no_detector,
                               .max_data_bytes = kWavMaxDataBytes};
    }

    void send(Lane lane, std::int64_t frame, Samples chunk) {
        ASSERT_EQ(writer.try_send(WriterInput(lane, {at(origin, frame), std::move(chunk)})),
                  rt::TrySend::Sent);
    }
    void mic(std::int64_t frame, Samples chunk) { send(Lane::Microphone, frame, std::move(chunk)); }
    void sys(std::int64_t frame, Samples chunk) { send(Lane::System, frame, std::move(chunk)); }
    void finish(std::int64_t frame) {
        ASSERT_EQ(writer.try_send(WriterInput(WriterInput::Finish{at(origin, frame)})),
                  rt::TrySend::Sent);
    }

    Result<WriterEnd> run(RecordingWriter w) {
        return runtime.block_on(run_recording_writer(std::move(w)));
    }

    WavData file() {
        auto read = read_wav(dir / "rec.wav");
        EXPECT_TRUE(read) << read.error().display();
        return read ? *read : WavData{};
    }

    test::TempDir dir;
    rt::Runtime runtime{{.workers = 2}};
    Clock::time_point origin = Clock::now();
    WriterChannel writer{kWriterChannelCapacity};
    std::shared_ptr<std::atomic<std::uint64_t>> samples_written =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> last_voice_ms =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    VadCell no_detector;
    int ended_early = 0;

    // The recording's frame at this instant.
    std::int64_t frame_at_now() const { return (Clock::now() - origin) / 62'500ns; }
};

Samples noise(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> d(-20'000, 20'000);
    Samples s(n);
    for (auto& x : s) x = static_cast<std::int16_t>(d(random));
    return s;
}

Samples slice(const Samples& all, std::size_t from, std::size_t n) {
    const auto begin = all.begin() + static_cast<std::ptrdiff_t>(from);
    return Samples(begin, begin + static_cast<std::ptrdiff_t>(n));
}

TEST_F(WriterTest, ChunksOfAnySizeFollowEachOtherAndTheStopEndsTheFile) {
    const Samples input = noise(8'000, 1);
    const std::vector<std::size_t> sizes = {441, 1, 0, 3000, 17};  // empty chunks too
    for (std::size_t from = 0, i = 0; from < input.size(); ++i) {
        const std::size_t n = std::min(sizes[i % sizes.size()], input.size() - from);
        mic(static_cast<std::int64_t>(from), slice(input, from, n));
        from += n;
    }
    finish(6'000);  // what came after the stop's instant is not kept
    auto end = run(make(ChannelLayout::Microphone));
    ASSERT_TRUE(end) << end.error().display();
    const WavData wav = file();
    EXPECT_EQ(wav.spec.channels, 1);
    EXPECT_EQ(wav.spec.sample_rate, 16'000U);
    EXPECT_EQ(wav.samples, slice(input, 0, 6'000));
    EXPECT_EQ(end->samples, 6'000U);
    EXPECT_FALSE(end->failure);
    EXPECT_EQ(samples_written->load(), 6'000U);
    EXPECT_EQ(ended_early, 0);
}

// Where a chunk lands depends on its instant, never on when it arrived: a system stream that
// arrives late, a dropped chunk, a stream that starts late or ends early, audio from before the
// start.
TEST_F(WriterTest, EachChunkLandsAtItsInstantAndGapsBecomeZeros) {
    const Samples m = noise(1'600, 2);
    const Samples s = noise(1'600, 3);
    // Each stream's chunks come in their order, the two streams in any order: the system
    // stream's arrive first although the microphone's belong before them.
    sys(200, slice(s, 200, 500));      // the system stream began at 200
    sys(1'000, slice(s, 1'000, 600));  // 700..1000 was dropped
    mic(-200, noise(300, 4));          // its first 200 samples are from before the start
    mic(100, slice(m, 100, 300));
    mic(800, slice(m, 800, 800));  // 400..800 was dropped
    finish(2'000);                 // both end before the stop
    test::LogRecorder logs;
    auto end = run(make(ChannelLayout::MicrophoneAndSystem));
    ASSERT_TRUE(end) << end.error().display();
    const WavData wav = file();
    ASSERT_EQ(wav.spec.channels, 2);
    ASSERT_EQ(wav.frames(), 2'000U);
    const auto expected_mic = [&](std::size_t i) -> std::int16_t {
        if (i < 100) return noise(300, 4)[i + 200];
        if (i < 400) return m[i];
        if (i < 800) return 0;
        return i < 1'600 ? m[i] : 0;
    };
    const auto expected_system = [&](std::size_t i) -> std::int16_t {
        if (i >= 200 && i < 700) return s[i];
        if (i >= 1'000 && i < 1'600) return s[i];
        return 0;
    };
    for (std::size_t i = 0; i < wav.frames(); ++i) {
        ASSERT_EQ(wav.samples[2 * i], expected_mic(i)) << i;
        ASSERT_EQ(wav.samples[2 * i + 1], expected_system(i)) << i;
    }
    EXPECT_EQ(end->samples, 4'000U);
    const auto gaps = logs.named("audio.writer.gaps_filled");
    ASSERT_EQ(gaps.size(), 1U);
    EXPECT_EQ(gaps[0]["fields"]["mic_samples"], 400 + 400);
    EXPECT_EQ(gaps[0]["fields"]["system_samples"], 200 + 300 + 400);
}

// Positions computed from a stream's own rate may miss the exact count by a sample; that is no
// gap. A chunk overlapping what a lane already has gives up the overlap.
TEST_F(WriterTest, NearlyContiguousChunksJoinAndOverlapsAreCut) {
    mic(0, Samples(100, 1));
    mic(101, Samples(100, 2));  // one sample late: the same stream going on
    mic(150, Samples(100, 3));  // overlaps 150..200
    finish(250);
    auto end = run(make(ChannelLayout::Microphone));
    ASSERT_TRUE(end);
    Samples expected(100, 1);
    expected.insert(expected.end(), 100, 2);
    expected.insert(expected.end(), 50, 3);
    EXPECT_EQ(file().samples, expected);
}

// A stop waits for the audio up to its instant that is still on its way, and no longer than
// needed: a lane that never comes is zeros once the wait is over.
TEST_F(WriterTest, TheStopWaitsForAudioStillOnItsWay) {
    for (const bool system_comes : {true, false}) {
        writer = WriterChannel(kWriterChannelCapacity);
        finish(3'200);
        std::thread producer([&] {
            std::this_thread::sleep_for(50ms);
            for (std::int64_t frame = 0; frame < 3'200; frame += 320) {
                (void)writer.try_send(
                    WriterInput(Lane::Microphone, {at(origin, frame), Samples(320, 9)}));
                if (system_comes) {
                    (void)writer.try_send(
                        WriterInput(Lane::System, {at(origin, frame), Samples(320, -9)}));
                }
            }
        });
        auto end = run(make(ChannelLayout::MicrophoneAndSystem));
        producer.join();
        ASSERT_TRUE(end);
        const WavData wav = file();
        ASSERT_EQ(wav.frames(), 3'200U);
        for (std::size_t i = 0; i < wav.frames(); ++i) {
            ASSERT_EQ(wav.samples[2 * i], 9) << i;
            ASSERT_EQ(wav.samples[2 * i + 1], system_comes ? -9 : 0) << i;
        }
    }
}

// A stalled process finds both streams' audio late: the file waits for the late lane and its
// audio lands at its place, none of it replaced by zeros.
TEST_F(WriterTest, ALateLaneIsWaitedForAndKeepsAllItsAudio) {
    origin = Clock::now() - 3s;
    const Samples m = noise(48'000, 11);
    const Samples s = noise(48'000, 12);
    for (std::int64_t frame = 0; frame < 48'000; frame += 160) {
        mic(frame, slice(m, static_cast<std::size_t>(frame), 160));
    }
    std::thread late([&] {
        std::this_thread::sleep_for(400ms);
        for (std::int64_t frame = 0; frame < 48'000; frame += 160) {
            (void)writer.try_send(WriterInput(
                Lane::System, {at(origin, frame), slice(s, static_cast<std::size_t>(frame), 160)}));
        }
        (void)writer.try_send(WriterInput(WriterInput::Finish{at(origin, 48'000)}));
    });
    test::LogRecorder logs;
    auto end = run(make(ChannelLayout::MicrophoneAndSystem));
    late.join();
    ASSERT_TRUE(end);
    const WavData wav = file();
    ASSERT_EQ(wav.frames(), 48'000U);
    for (std::size_t i = 0; i < wav.frames(); ++i) {
        ASSERT_EQ(wav.samples[2 * i], m[i]) << i;
        ASSERT_EQ(wav.samples[2 * i + 1], s[i]) << i;
    }
    EXPECT_EQ(logs.count("audio.writer.gaps_filled"), 0U);
}

// The file does not wait for a lane whose stream is gone, nor for one later than the limit:
// their zeros are written as soon as the other lane has audio, and a stop needs no wait.
TEST_F(WriterTest, ALaneThatIsGoneOrTooLateBecomesZeros) {
    struct Case {
        const char* name;
        Clock::duration stalled;  // how far the clock is past the recording's start
        bool gone;
    };
    for (const Case c : {Case{"gone", 3s, true}, Case{"too late", kLaneWait + 3s, false}}) {
        SCOPED_TRACE(c.name);
        writer = WriterChannel(kWriterChannelCapacity);
        origin = Clock::now() - c.stalled;
        sys(0, Samples(16'000, 5));  // the system audio for the first second only
        if (c.gone) {
            ASSERT_EQ(writer.try_send(WriterInput::Gone{Lane::System}), rt::TrySend::Sent);
        }
        mic(0, Samples(40'000, 6));
        finish(40'000);
        const auto began = Clock::now();
        auto end = run(make(ChannelLayout::MicrophoneAndSystem));
        EXPECT_LT(Clock::now() - began, kStopWait / 2);
        ASSERT_TRUE(end);
        const WavData wav = file();
        ASSERT_EQ(wav.frames(), 40'000U);
        EXPECT_EQ(wav.samples[2 * 15'999], 6);
        EXPECT_EQ(wav.samples[2 * 15'999 + 1], 5);
        EXPECT_EQ(wav.samples[2 * 16'000], 6);
        EXPECT_EQ(wav.samples[2 * 16'000 + 1], 0);
        EXPECT_EQ(wav.samples[2 * 39'999 + 1], 0);
    }
}

// A live lane that falls behind by more than the wait (it delivers nothing, or what it delivers
// lands where the file already is) has its stream asked to open again, once, and is logged at
// WARN with how long it has had no audio in the file; a lane just within the wait is not.
TEST_F(WriterTest, ALaneLaterThanTheWaitHasItsStreamOpenedAgainOnce) {
    struct Case {
        const char* name;
        Clock::duration behind;  // how far the system lane's last audio lies behind the clock
        bool overdue;
    };
    for (const Case c : {Case{"within the wait", kLaneWait - 3s, false},
                         Case{"past the wait", kLaneWait + 1s, true}}) {
        SCOPED_TRACE(c.name);
        writer = WriterChannel(kWriterChannelCapacity);
        samples_written->store(0);
        origin = Clock::now() - c.behind - 1s;
        sys(0, Samples(16'000, 5));
        const auto now = frame_at_now();
        mic(0, Samples(static_cast<std::size_t>(now), 6));
        std::vector<Lane> asked;
        std::mutex asked_mutex;
        RecordingWriter w = make(ChannelLayout::MicrophoneAndSystem);
        w.lane_overdue = [&](Lane lane) {
            std::lock_guard lock(asked_mutex);
            asked.push_back(lane);
        };
        test::LogRecorder logs;
        std::thread stopper([&] {
            // Two rounds of the writer after its first write, then the stop.
            const auto deadline = Clock::now() + 30s;
            while (samples_written->load() == 0 && Clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            // A chunk that lands where the file already is brings nothing back.
            sys(0, Samples(1'600, 7));
            std::this_thread::sleep_for(2 * kWriterIdleWake + 100ms);
            (void)writer.try_send(WriterInput(WriterInput::Finish{Clock::now()}));
        });
        auto end = run(w);
        stopper.join();
        ASSERT_TRUE(end);
        log::flush();
        std::lock_guard lock(asked_mutex);
        if (!c.overdue) {
            EXPECT_TRUE(asked.empty());
            EXPECT_EQ(logs.count("audio.writer.lane_overdue"), 0U);
            continue;
        }
        EXPECT_EQ(asked, std::vector<Lane>{Lane::System});
        const auto overdue = logs.named("audio.writer.lane_overdue");
        ASSERT_EQ(overdue.size(), 1U);
        EXPECT_EQ(overdue[0]["level"], "WARN");
        EXPECT_EQ(overdue[0]["fields"]["lane"], "system");
        const auto span = overdue[0]["fields"]["span_ms"].get<std::int64_t>();
        EXPECT_GE(span, std::chrono::duration_cast<std::chrono::milliseconds>(kLaneWait).count());
        EXPECT_LE(span,
                  std::chrono::duration_cast<std::chrono::milliseconds>(c.behind + 2s).count());
    }
}

// The channel's room is audio, not messages: 30 s of both lanes fit whatever the chunks' size,
// and what a frozen disk held up is all written once it thaws.
TEST_F(WriterTest, TheChannelHoldsThirtySecondsOfBothLanesInChunksOfAnySize) {
    for (const std::int64_t chunk : {16, 112, 3'200}) {
        SCOPED_TRACE(chunk);
        writer = WriterChannel(kWriterChannelCapacity);
        const std::int64_t frames = 30 * 16'000 / chunk * chunk;
        for (std::int64_t frame = 0; frame < frames; frame += chunk) {
            const auto size = static_cast<std::size_t>(chunk);
            mic(frame, Samples(size, static_cast<std::int16_t>(frame % 1'000 + 1)));
            sys(frame, Samples(size, -2));
        }
        if (frames == 30 * 16'000) {
            EXPECT_EQ(writer.try_send(WriterInput(Lane::Microphone, {at(origin, frames), {1}})),
                      rt::TrySend::Full);
        }
        finish(frames);
        auto end = run(make(ChannelLayout::MicrophoneAndSystem));
        ASSERT_TRUE(end);
        const WavData wav = file();
        ASSERT_EQ(wav.frames(), static_cast<std::size_t>(frames));
        for (std::size_t i = 0; i < wav.frames(); i += 97) {
            ASSERT_EQ(wav.samples[2 * i],
                      static_cast<std::int16_t>(
                          (static_cast<std::int64_t>(i) / chunk * chunk) % 1'000 + 1))
                << i;
            ASSERT_EQ(wav.samples[2 * i + 1], -2) << i;
        }
    }
}

TEST_F(WriterTest, AClosedChannelFinalisesWithWhatCame) {
    mic(0, Samples(500, 7));
    writer.close();  // released without a stop
    auto end = run(make(ChannelLayout::MicrophoneAndSystem));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->samples, 1'000U);
    const WavData wav = file();
    EXPECT_EQ(wav.spec.channels, 2);
    EXPECT_EQ(wav.frames(), 500U);
    EXPECT_EQ(ended_early, 0);
}

TEST_F(WriterTest, EmptyRecordingIsAHeaderOnlyFile) {
    finish(0);
    auto end = run(make(ChannelLayout::MicrophoneAndSystem));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->samples, 0U);
    EXPECT_EQ(std::filesystem::file_size(dir / "rec.wav"), 44U);
}

TEST_F(WriterTest, VoiceSetsTheLastVoiceTime) {
    mic(0, Samples(16'000, 0));
    finish(16'000);
    ASSERT_TRUE(run(make(ChannelLayout::Microphone)));
    EXPECT_EQ(last_voice_ms->load(), 0U);

    origin = Clock::now() - 5s;
    mic(0, Samples(16'000, 300));
    finish(16'000);
    ASSERT_TRUE(run(make(ChannelLayout::Microphone)));
    EXPECT_GE(last_voice_ms->load(), 5'000U);
}

// A full file is finalised and the recording is told to stop; the channel refuses further chunks.
TEST_F(WriterTest, SizeLimitEndsTheRecordingWithACompleteFile) {
    test::LogRecorder logs;
    RecordingWriter w = make(ChannelLayout::MicrophoneAndSystem);
    w.max_data_bytes = 4'000;  // 1000 stereo frames
    for (int i = 0; i < 5; ++i) mic(i * 300, Samples(300, static_cast<std::int16_t>(i)));
    for (int i = 0; i < 5; ++i) sys(i * 300, Samples(300, 1));
    auto end = run(std::move(w));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->samples, 2'000U);
    EXPECT_FALSE(end->failure);
    EXPECT_EQ(ended_early, 1);
    EXPECT_EQ(logs.count("audio.writer.size_limit; recording stopped"), 1U);
    EXPECT_EQ(writer.try_send(WriterInput(Lane::Microphone, {})), rt::TrySend::Closed);
    EXPECT_EQ(file().frames(), 1'000U);
    EXPECT_EQ(std::filesystem::file_size(dir / "rec.wav"), 4'044U);
}

TEST_F(WriterTest, FailureToCreateTheFileStopsTheRecording) {
    RecordingWriter w = make(ChannelLayout::Microphone);
    w.path = dir / "missing" / "rec.wav";
    auto end = run(std::move(w));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), AppError::Kind::IoError);
    EXPECT_EQ(ended_early, 1);
    EXPECT_EQ(writer.try_send(WriterInput(Lane::Microphone, {})), rt::TrySend::Closed);
}

// A full disk: the writer ends at once with what reached the file, a true header, and the cause;
// the recording is told to stop.
TEST_F(WriterTest, WriteFailureEndsTheRecordingWithWhatReachedTheFile) {
    test::LogRecorder logs;
    const test::FileSizeLimit limit(20'000);
    for (int i = 0; i < 20; ++i) mic(i * 1'600, Samples(1'600, 5));
    auto end = run(make(ChannelLayout::Microphone));
    ASSERT_TRUE(end) << end.error().display();
    ASSERT_TRUE(end->failure);
    EXPECT_EQ(end->failure->text(), "write_sample: File too large");
    EXPECT_EQ(ended_early, 1);
    EXPECT_EQ(writer.try_send(WriterInput(Lane::Microphone, {})), rt::TrySend::Closed);
    const auto wav = read_wav(dir / "rec.wav");
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->samples.size(), end->samples);
    EXPECT_GT(end->samples, 0U);
    const auto warned = logs.named("audio.writer.failed; recording stopped");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0]["fields"]["error"], end->failure->display());
}

// A producer on another thread while the writer runs, with the system lane idle at times.
TEST_F(WriterTest, RunsAgainstALiveProducer) {
    std::thread producer([this] {
        for (int i = 0; i < 50; ++i) {
            const std::int64_t frame = i * 160;
            while (writer.try_send(
                       WriterInput(Lane::Microphone, {at(origin, frame), Samples(160, 100)})) ==
                   rt::TrySend::Full)
                std::this_thread::yield();
            if (i % 2 == 0) {
                (void)writer.try_send(
                    WriterInput(Lane::System, {at(origin, frame), Samples(160, 5)}));
            }
            if (i % 10 == 0) std::this_thread::sleep_for(2ms);
        }
        while (writer.try_send(WriterInput(WriterInput::Finish{at(origin, 50 * 160)})) ==
               rt::TrySend::Full)
            std::this_thread::yield();
    });
    auto end = run(make(ChannelLayout::MicrophoneAndSystem));
    producer.join();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->samples, 2U * 50 * 160);
    const WavData wav = file();
    ASSERT_EQ(wav.frames(), 50U * 160);
    for (std::size_t i = 0; i < wav.frames(); ++i) {
        ASSERT_EQ(wav.samples[2 * i], 100) << i;
        ASSERT_EQ(wav.samples[2 * i + 1], (i / 160) % 2 == 0 ? 5 : 0) << i;
    }
}

}  // namespace
}  // namespace kalmora::audio
