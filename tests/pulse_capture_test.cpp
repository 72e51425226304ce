#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/devices.hpp"
#include "platform/pulse/audio_input.hpp"
#include "platform/pulse/system_audio.hpp"
#include "support/audio_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::pulse {
namespace {

using namespace std::chrono_literals;
using audio::Samples;

constexpr auto patience = 30s;

using test::env;
using test::Module;
using test::Player;

class Sounds : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_FALSE(env("PULSE_SERVER").empty())
            << "start the test audio server first: source scripts/services/20-pulseaudio.sh";
        dir_ = new test::TempDir;
        const std::string speech = (*dir_ / "speech.wav").string();
        const std::string tone = (*dir_ / "tone.wav").string();
        const std::string hum = (*dir_ / "hum.wav").string();
        ASSERT_EQ(std::system(("espeak-ng -w " + speech +
                               " 'Guten Morgen, dies ist ein Test der Aufnahme.'")
                                  .c_str()),
                  0);
        // Amplitude 0.5 at 1 kHz: at 16 kHz its peaks are known exactly.
        ASSERT_EQ(
            std::system(
                ("sox -n -r 48000 -c 2 -b 16 " + tone + " synth 2 sine 1000 vol 0.5").c_str()),
            0);
        // Longer than the tests that play it take on a loaded machine.
        ASSERT_EQ(
            std::system(
                ("sox -n -r 48000 -c 1 -b 16 " + hum + " synth 300 sine 300 vol 0.3").c_str()),
            0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(lock_.held()); }

    static std::string file(const char* name) { return (*dir_ / name).string(); }

    test::AudioServerLock lock_;

    static test::TempDir* dir_;
};
test::TempDir* Sounds::dir_ = nullptr;

struct Received {
    std::size_t samples = 0;
    int peak = 0;
    double squares = 0;

    double rms() const {
        return samples == 0 ? 0 : std::sqrt(squares / static_cast<double>(samples));
    }
};

// The rate and channel count the server reports for its source `name`: a remapped source has its
// master's on PulseAudio, the graph's rate and two channels on PipeWire.
audio::InputFormat server_format(const std::string& name) {
    unsigned channels = 0;
    unsigned rate = 0;
    const auto line = test::run_output("pactl list short sources | awk -v n=" + name +
                                       " '$2 == n { print $5, $6 }'");
    if (std::sscanf(line.c_str(), "%uch %uHz", &channels, &rate) != 2) return {};
    return {rate, static_cast<std::uint16_t>(channels)};
}

// Takes chunks until `enough` holds for what came so far or the patience runs out.
template <typename Enough>
Received receive_until(const rt::Channel<audio::Chunk>& channel, Received so_far, Enough enough) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!enough(so_far) && std::chrono::steady_clock::now() < deadline) {
        auto got = channel.receive_blocking_for(200ms);
        if (!got.item) continue;
        so_far.samples += got.item->samples.size();
        for (const auto sample : got.item->samples) {
            so_far.peak = std::max(so_far.peak, std::abs(int{sample}));
            so_far.squares += static_cast<double>(sample) * sample;
        }
    }
    return so_far;
}

// Plays `sound` into `sink` to its end, then takes chunks until `enough` holds.
template <typename Enough>
Received play_then_receive(const rt::Channel<audio::Chunk>& channel, const std::string& sink,
                           const std::string& sound, Enough enough) {
    Player player(sink, sound);
    EXPECT_TRUE(player.started());
    EXPECT_EQ(player.wait(), 0);
    return receive_until(channel, {}, enough);
}

// A virtual source (a remapped one on PipeWire) can open with the last moment it carried before:
// what a test judges is what comes once its stream runs.
void let_the_stream_run(const rt::Channel<audio::Chunk>& channel) {
    receive_until(channel, {}, [](const Received& r) { return r.samples >= 16000 / 2; });
}

// The default microphone's stream hears none of the speakers' tone, and the microphone's speech.
void expect_only_the_microphone(const rt::Channel<audio::Chunk>& channel, const std::string& tone,
                                const std::string& speech) {
    let_the_stream_run(channel);
    const Received quiet =
        play_then_receive(channel, env("KALMORA_TEST_SPEAKER_SINK"), tone, [](const Received& r) {
            return r.samples >= 16000;  // a second of the stream
        });
    EXPECT_EQ(quiet.peak, 0);

    const Received heard = play_then_receive(
        channel, env("KALMORA_TEST_MIC_SINK"), speech,
        [](const Received& r) { return r.peak > 3000 && r.samples >= 2 * 16000; });
    EXPECT_GT(heard.peak, 3000);
    EXPECT_GE(heard.samples, 2u * 16000);
}

// Whether a thread of this process carries `name`.
bool thread_named(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// Whether no thread of this process carries `name` within a second: a joined thread's task can
// linger a moment while the kernel finishes its exit.
bool no_thread_named(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (thread_named(name)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_F(Sounds, ListsInputDevicesByDescriptionWithTheDefaultMarked) {
    PulseAudioInput input;
    auto devices = input.input_devices();
    ASSERT_TRUE(devices) << devices.error().display();
    // The monitors of both null sinks are no input devices.
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].name, env("KALMORA_TEST_MIC_DESCRIPTION"));
    EXPECT_TRUE((*devices)[0].is_default);
}

// The server falls back to a sink's monitor as its default input when it has no microphone:
// that is no microphone, so no device is listed as the default and the first real one records.
TEST_F(Sounds, AMonitorAsTheDefaultInputIsNoMicrophone) {
    struct Restore {
        ~Restore() {
            [[maybe_unused]] const int restored =
                std::system(("pactl set-default-source " + env("KALMORA_TEST_MIC_SOURCE")).c_str());
        }
    } restore;
    ASSERT_EQ(
        std::system(
            ("pactl set-default-source " + env("KALMORA_TEST_SPEAKER_SINK") + ".monitor").c_str()),
        0);
    PulseAudioInput input;
    auto devices = input.input_devices();
    ASSERT_TRUE(devices) << devices.error().display();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_FALSE((*devices)[0].is_default);

    rt::Channel<audio::Chunk> channel(1024);
    auto stream = input.open_microphone(std::nullopt, audio::chunk_outlet(channel));
    ASSERT_TRUE(stream) << stream.error().display();
    expect_only_the_microphone(channel, file("tone.wav"), file("speech.wav"));
}

TEST_F(Sounds, UnknownDeviceFailsWithItsName) {
    PulseAudioInput input;
    rt::Channel<audio::Chunk> channel(4);
    // Looked up by the name the user sees: letter case counts, and a server name is no match.
    for (const std::string& name : {std::string("test microphone"), env("KALMORA_TEST_MIC_SOURCE"),
                                    std::string("Monitor of Speakers"), std::string()}) {
        auto stream = input.open_microphone(name, audio::chunk_outlet(channel));
        ASSERT_FALSE(stream) << name;
        EXPECT_EQ(stream.error(), AppError::audio_device_unavailable("device not found: " + name));
    }
}

TEST_F(Sounds, DefaultAndNamedDeviceOpenInTheirOwnFormat) {
    PulseAudioInput input;
    for (const std::optional<std::string>& device :
         {std::optional<std::string>(), std::optional<std::string>("system_default"),
          std::optional<std::string>(env("KALMORA_TEST_MIC_DESCRIPTION"))}) {
        rt::Channel<audio::Chunk> channel(4);
        auto stream = input.open_microphone(device, audio::chunk_outlet(channel));
        ASSERT_TRUE(stream) << stream.error().display();
        EXPECT_EQ((*stream)->format(), server_format(env("KALMORA_TEST_MIC_SOURCE")));
    }
}

TEST_F(Sounds, MicrophoneCapturesSpeechAndNothingOfTheSpeakers) {
    PulseAudioInput input;
    rt::Channel<audio::Chunk> channel(1024);
    auto stream = input.open_microphone(std::nullopt, audio::chunk_outlet(channel));
    ASSERT_TRUE(stream) << stream.error().display();
    expect_only_the_microphone(channel, file("tone.wav"), file("speech.wav"));
}

TEST_F(Sounds, SystemAudioCapturesTheSpeakersAt16kHz) {
    ASSERT_EQ(PulseScreenCapturePermission().granted(), true);
    PulseSystemAudio system;
    rt::Channel<audio::Chunk> channel(1024);
    ASSERT_TRUE(system.start(audio::chunk_outlet(channel)));
    auto again = system.start(audio::chunk_outlet(channel));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), AppError::internal("system audio already started"));

    // The microphone's sound is not the system's.
    const Received quiet =
        play_then_receive(channel, env("KALMORA_TEST_MIC_SINK"), file("speech.wav"),
                          [](const Received& r) { return r.samples >= 16000; });
    EXPECT_EQ(quiet.peak, 0);

    // 2 s of the tone at 16 kHz; its peak is half of full scale.
    const Received heard = play_then_receive(
        channel, env("KALMORA_TEST_SPEAKER_SINK"), file("tone.wav"),
        [](const Received& r) { return r.peak > 15000 && r.samples >= 2 * 16000; });
    EXPECT_GE(heard.samples, 2u * 16000);
    EXPECT_NEAR(heard.peak, 16384, 600);

    system.stop();
    system.stop();
    // Nothing arrives once stopped: what is queued drains, then the channel stays empty.
    while (channel.try_receive()) {
    }
    EXPECT_FALSE(channel.receive_blocking_for(300ms).item);
    ASSERT_TRUE(system.start(audio::chunk_outlet(channel)));
}

using Millis = std::chrono::duration<double, std::milli>;

// The end of a chunk on its stream's clock.
audio::Clock::time_point end_of(const audio::Chunk& chunk) {
    return chunk.start + std::chrono::microseconds(chunk.samples.size() * 1'000'000 / 16'000);
}

TEST_F(Sounds, ChunksFollowEachOtherOnTheStreamClockAndADropLeavesItsGap) {
    test::LogRecorder log("audio::recorder");
    PulseAudioInput input;
    // The first chunk only tells that the stream runs; two of audio follow it.
    rt::Channel<audio::Chunk> channel(3);
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> refused_samples{0};
    audio::ChunkOutlet outlet{[&](audio::Chunk&& chunk) {
        const auto size = chunk.samples.size();
        const auto sent = channel.try_send(std::move(chunk));
        if (sent != rt::TrySend::Sent) {
            ++refused;
            refused_samples += size;
        }
        return sent;
    }};
    auto stream = input.open_microphone(std::nullopt, std::move(outlet));
    ASSERT_TRUE(stream) << stream.error().display();

    // Nobody reads: after three chunks every further one is dropped.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while ((refused_samples < 16000 || refused < 20) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(refused_samples.load(), 16000u);
    // Continuity is judged on audio: a chunk that only tells that the stream runs has no end.
    std::vector<audio::Chunk> kept;
    while (auto chunk = channel.try_receive()) {
        if (!chunk->samples.empty()) kept.push_back(std::move(*chunk));
    }
    ASSERT_GE(kept.size(), 2u);
    const auto first = kept.end() - 2;
    const auto second = kept.end() - 1;
    // One stream's chunks follow each other without a gap; the stream's start is refined by the
    // reads that follow the first: by a few milliseconds, more when the first read came late on
    // a loaded machine.
    const auto between = second->start - end_of(*first);
    EXPECT_NEAR(Millis(between).count(), 0.0, 10.0);
    // Taking makes room; the next chunk lies after the gap the dropped ones left, as long as
    // they were.
    const auto lost = refused_samples.load();
    auto third = channel.receive_blocking_for(patience);
    ASSERT_TRUE(third.item);
    const auto gap_ms = Millis(third.item->start - end_of(*second)).count();
    EXPECT_NEAR(gap_ms, static_cast<double>(lost) / 16.0, 10.0);

    stream->reset();
    log::flush();
    // Totals, not a line per chunk.
    const auto events = log.named("audio.frame.dropped");
    ASSERT_GE(events.size(), 1u);
    EXPECT_LT(events.size(), refused.load());
    EXPECT_LE(events.back()["fields"]["dropped_chunks"].get<std::uint64_t>(), refused.load());
    EXPECT_GT(events.back()["fields"]["dropped_samples"].get<std::uint64_t>(), 0u);
}

TEST_F(Sounds, StartsAndStopsCleanlyWhileAudioFlows) {
    Player mic(env("KALMORA_TEST_MIC_SINK"), file("hum.wav"));
    Player speakers(env("KALMORA_TEST_SPEAKER_SINK"), file("hum.wav"));
    ASSERT_TRUE(mic.started() && speakers.started());
    PulseAudioInput input;
    PulseSystemAudio system;
    {
        // The players' sound reaches the sinks a moment after they start.
        rt::Channel<audio::Chunk> channel(1024);
        auto stream = input.open_microphone(std::nullopt, audio::chunk_outlet(channel));
        ASSERT_TRUE(stream) << stream.error().display();
        receive_until(channel, {}, [](const Received& r) { return r.peak > 3000; });
    }
    // The hum's RMS at 0.3 of full scale.
    const double hum_rms = 0.3 * 32767 / std::sqrt(2.0);
    for (int cycle = 0; cycle < 24; ++cycle) {
        SCOPED_TRACE(cycle);
        rt::Channel<audio::Chunk> mic_channel(4);
        rt::Channel<audio::Chunk> system_channel(4);
        auto stream = input.open_microphone(std::nullopt, audio::chunk_outlet(mic_channel));
        ASSERT_TRUE(stream) << stream.error().display();
        ASSERT_TRUE(system.start(audio::chunk_outlet(system_channel)));
        // Each recording's first half second carries the hum on both lanes, with no more than a
        // few milliseconds of silence; the streams are torn down with both callbacks running.
        for (const auto* channel : {&mic_channel, &system_channel}) {
            const Received heard = receive_until(
                *channel, {}, [](const Received& r) { return r.samples >= 16000 / 2; });
            EXPECT_GE(heard.samples, 16000u / 2);
            EXPECT_NEAR(heard.rms(), hum_rms, 0.05 * hum_rms);
        }
        if (cycle % 2 == 0) {
            system.stop();
            stream->reset();
        } else {
            stream->reset();
            system.stop();
        }
    }
}

// A request to open a stream again closes it as a loss (the outlet hears of it) and opens it
// on a new connection to the device it read, whose sound then flows again; both lanes alike.
TEST_F(Sounds, AStreamAskedToOpenAgainComesBackOnItsDevice) {
    test::LogRecorder log;
    Player mic(env("KALMORA_TEST_MIC_SINK"), file("hum.wav"));
    Player speakers(env("KALMORA_TEST_SPEAKER_SINK"), file("hum.wav"));
    ASSERT_TRUE(mic.started() && speakers.started());
    PulseAudioInput input;
    PulseSystemAudio system;
    struct Lane {
        std::string stream;
        rt::Channel<audio::Chunk> channel{1024};
        std::shared_ptr<audio::ReopenRequest> reopen = std::make_shared<audio::ReopenRequest>();
        std::atomic<int> lost{0};

        audio::ChunkOutlet outlet() {
            auto outlet = audio::chunk_outlet(channel);
            outlet.device_lost = [this] { ++lost; };
            outlet.reopen = reopen;
            return outlet;
        }
    };
    Lane microphone{"microphone"}, monitor{"system"};
    auto stream = input.open_microphone(std::nullopt, microphone.outlet());
    ASSERT_TRUE(stream) << stream.error().display();
    ASSERT_TRUE(system.start(monitor.outlet()));
    const auto sounding = [](const Received& r) { return r.peak > 3000 && r.samples >= 8000; };
    for (Lane* lane : {&microphone, &monitor}) {
        SCOPED_TRACE(lane->stream);
        EXPECT_TRUE(sounding(receive_until(lane->channel, {}, sounding)));
        const auto moved = log.count("audio.device.moved");
        lane->reopen->request();
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (log.count("audio.device.moved") == moved &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(lane->lost.load(), 1);
        const auto reopening = log.named("audio.stream.reopening");
        ASSERT_FALSE(reopening.empty());
        EXPECT_EQ(reopening.back()["fields"]["stream"], lane->stream);
        ASSERT_GT(log.count("audio.device.moved"), moved);
        EXPECT_EQ(log.named("audio.device.moved").back()["fields"]["stream"], lane->stream);
        while (lane->channel.try_receive()) {
        }
        EXPECT_TRUE(sounding(receive_until(lane->channel, {}, sounding)));
    }
    system.stop();
    stream->reset();
    // No one answers once the streams are gone.
    microphone.reopen->request();
    monitor.reopen->request();
}

TEST_F(Sounds, DeviceCommandsAnswerFromTheServer) {
    PulseAudioInput input;
    PulseScreenCapturePermission screen;
    auto devices = audio::list_input_devices(input);
    ASSERT_TRUE(devices) << devices.error().display();
    const std::string name = env("KALMORA_TEST_MIC_DESCRIPTION");
    EXPECT_EQ(devices->dump(),
              nlohmann::ordered_json::array({{{"id", name}, {"name", name}, {"isDefault", true}}})
                  .dump());
    const std::string granted = R"({"microphone":"granted","screenCapture":"granted"})";
    EXPECT_EQ(audio::check_audio_permissions(input, screen).dump(), granted);
    EXPECT_EQ(audio::request_audio_permissions(input, screen).dump(), granted);
    EXPECT_EQ(audio::request_screen_recording(input, screen).dump(), granted);
}

TEST_F(Sounds, CaptureThreadReportsTheFormatAndEndsOnItsStopSignal) {
    auto input = std::make_shared<PulseAudioInput>();
    for (const bool by_closing : {false, true}) {
        rt::Channel<audio::Chunk> channel(1024);
        auto capture = audio::start_capture_thread(input, std::nullopt,
                                                   audio::chunk_outlet(channel), kAnswerLimit);
        ASSERT_TRUE(capture) << capture.error().display();
        EXPECT_EQ(capture->format, server_format(env("KALMORA_TEST_MIC_SOURCE")));
        EXPECT_TRUE(thread_named("kalmora-audio"));
        EXPECT_TRUE(channel.receive_blocking_for(patience).item);

        if (by_closing) {
            capture->stop.close();
        } else {
            EXPECT_EQ(capture->stop.try_send({}), rt::TrySend::Sent);
        }
        capture->thread.join();
        EXPECT_TRUE(no_thread_named("kalmora-audio"));
        while (channel.try_receive()) {
        }
        EXPECT_FALSE(channel.receive_blocking_for(300ms).item) << "a chunk after the end";
    }
}

TEST_F(Sounds, CaptureThreadReportsAnUnknownDeviceAndEnds) {
    rt::Channel<audio::Chunk> channel(4);
    auto capture = audio::start_capture_thread(std::make_shared<PulseAudioInput>(), "Nope",
                                               audio::chunk_outlet(channel), kAnswerLimit);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(), AppError::audio_device_unavailable("device not found: Nope"));
    EXPECT_TRUE(no_thread_named("kalmora-audio"));
}

TEST_F(Sounds, ADeviceThatVanishesIsLoggedAndItsStreamStillCloses) {
    test::LogRecorder log("audio::recorder");
    Module feed("module-null-sink sink_name=kalmora_vanishing_feed rate=44100 channels=2");
    Module mic(
        "module-remap-source source_name=kalmora_vanishing "
        "master=kalmora_vanishing_feed.monitor "
        "source_properties=device.description=Vanishing-mic");
    ASSERT_TRUE(feed.loaded() && mic.loaded());

    PulseAudioInput input;
    rt::Channel<audio::Chunk> channel(1024);
    auto stream = input.open_microphone("Vanishing-mic", audio::chunk_outlet(channel));
    ASSERT_TRUE(stream) << stream.error().display();
    // The device's own rate and channel count.
    EXPECT_EQ((*stream)->format(), server_format("kalmora_vanishing"));
    EXPECT_TRUE(channel.receive_blocking_for(patience).item);

    mic.unload();
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (log.count("audio.stream.error") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(log.count("audio.stream.error"), 1u);
    EXPECT_FALSE(log.named("audio.stream.error")[0]["fields"]["error"].get<std::string>().empty());
    stream->reset();
}

}  // namespace
}  // namespace kalmora::pulse
