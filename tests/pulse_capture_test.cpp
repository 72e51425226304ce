#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices.hpp"
#include "platform/pulse/audio_input.hpp"
#include "platform/pulse/system_audio.hpp"
#include "support/audio_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kalmora::pulse {
namespace {

using namespace std::chrono_literals;
using audio::Samples;

constexpr auto patience = 30s;

using test::env;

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
        ASSERT_EQ(std::system(
                      ("sox -n -r 48000 -c 1 -b 16 " + hum + " synth 60 sine 300 vol 0.3").c_str()),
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

// `paplay` of one file into one sink; stopped (if still playing) and reaped on destruction.
class Player {
public:
    Player(const std::string& sink, const std::string& file) {
        std::vector<std::string> args{"paplay", "-d", sink, file};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "paplay", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Player() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        wait();
    }
    bool started() const { return pid_ > 0; }
    // The exit status once playback has ended.
    int wait() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
};

struct Received {
    std::size_t samples = 0;
    int peak = 0;
};

// Takes chunks until `enough` holds for what came so far or the patience runs out.
template <typename Enough>
Received receive_until(const rt::Channel<Samples>& channel, Received so_far, Enough enough) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!enough(so_far) && std::chrono::steady_clock::now() < deadline) {
        auto got = channel.receive_blocking_for(200ms);
        if (!got.item) continue;
        so_far.samples += got.item->size();
        for (const auto sample : *got.item)
            so_far.peak = std::max(so_far.peak, std::abs(int{sample}));
    }
    return so_far;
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

// A server module loaded for one test, unloaded again at its end (or earlier with `unload`).
class Module {
public:
    explicit Module(const std::string& arguments) {
        FILE* out = ::popen(("pactl load-module " + arguments).c_str(), "r");
        if (out == nullptr) return;
        char line[64] = {};
        if (std::fgets(line, sizeof line, out) != nullptr) index_ = std::strtol(line, nullptr, 10);
        ::pclose(out);
    }
    ~Module() { unload(); }
    bool loaded() const { return index_ >= 0; }
    void unload() {
        if (index_ < 0) return;
        std::system(("pactl unload-module " + std::to_string(index_)).c_str());
        index_ = -1;
    }

private:
    long index_ = -1;
};

TEST_F(Sounds, ListsInputDevicesByDescriptionWithTheDefaultMarked) {
    PulseAudioInput input;
    auto devices = input.input_devices();
    ASSERT_TRUE(devices) << devices.error().display();
    // The monitors of both null sinks are no input devices.
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].name, env("KALMORA_TEST_MIC_DESCRIPTION"));
    EXPECT_TRUE((*devices)[0].is_default);
}

TEST_F(Sounds, UnknownDeviceFailsWithItsName) {
    PulseAudioInput input;
    rt::Channel<Samples> channel(4);
    // Looked up by the name the user sees: letter case counts, and a server name is no match.
    for (const std::string& name : {std::string("test microphone"), env("KALMORA_TEST_MIC_SOURCE"),
                                    std::string("Monitor of Speakers"), std::string()}) {
        auto stream = input.open_microphone(name, audio::chunk_outlet(channel, nullptr));
        ASSERT_FALSE(stream) << name;
        EXPECT_EQ(stream.error(), AppError::audio_device_unavailable("device not found: " + name));
    }
}

TEST_F(Sounds, DefaultAndNamedDeviceOpenInTheirOwnFormat) {
    PulseAudioInput input;
    for (const std::optional<std::string>& device :
         {std::optional<std::string>(), std::optional<std::string>("system_default"),
          std::optional<std::string>(env("KALMORA_TEST_MIC_DESCRIPTION"))}) {
        rt::Channel<Samples> channel(4);
        auto stream = input.open_microphone(device, audio::chunk_outlet(channel, nullptr));
        ASSERT_TRUE(stream) << stream.error().display();
        EXPECT_EQ((*stream)->format(), (audio::InputFormat{48000, 1}));
    }
}

TEST_F(Sounds, MicrophoneCapturesSpeechAndNothingOfTheSpeakers) {
    PulseAudioInput input;
    rt::Channel<Samples> channel(1024);
    auto stream = input.open_microphone(std::nullopt, audio::chunk_outlet(channel, nullptr));
    ASSERT_TRUE(stream) << stream.error().display();

    Player tone(env("KALMORA_TEST_SPEAKER_SINK"), file("tone.wav"));
    ASSERT_TRUE(tone.started());
    EXPECT_EQ(tone.wait(), 0);
    const Received quiet = receive_until(channel, {}, [](const Received& r) {
        return r.samples >= 48000;  // a second of the stream
    });
    EXPECT_EQ(quiet.peak, 0);

    Player speech(env("KALMORA_TEST_MIC_SINK"), file("speech.wav"));
    ASSERT_TRUE(speech.started());
    EXPECT_EQ(speech.wait(), 0);
    const Received heard = receive_until(
        channel, {}, [](const Received& r) { return r.peak > 3000 && r.samples >= 2 * 48000; });
    EXPECT_GT(heard.peak, 3000);
    EXPECT_GE(heard.samples, 2u * 48000);
}

TEST_F(Sounds, SystemAudioCapturesTheSpeakersAt16kHz) {
    ASSERT_TRUE(PulseScreenCapturePermission().granted());
    PulseSystemAudio system;
    rt::Channel<Samples> channel(1024);
    ASSERT_TRUE(system.start(audio::chunk_outlet(channel, nullptr)));
    auto again = system.start(audio::chunk_outlet(channel, nullptr));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), AppError::internal("system audio already started"));

    // The microphone's sound is not the system's.
    Player speech(env("KALMORA_TEST_MIC_SINK"), file("speech.wav"));
    ASSERT_TRUE(speech.started());
    EXPECT_EQ(speech.wait(), 0);
    const Received quiet =
        receive_until(channel, {}, [](const Received& r) { return r.samples >= 16000; });
    EXPECT_EQ(quiet.peak, 0);

    Player tone(env("KALMORA_TEST_SPEAKER_SINK"), file("tone.wav"));
    ASSERT_TRUE(tone.started());
    EXPECT_EQ(tone.wait(), 0);
    // 2 s of the tone at 16 kHz; its peak is half of full scale.
    const Received heard = receive_until(
        channel, {}, [](const Received& r) { return r.peak > 15000 && r.samples >= 2 * 16000; });
    EXPECT_GE(heard.samples, 2u * 16000);
    EXPECT_NEAR(heard.peak, 16384, 600);

    system.stop();
    system.stop();
    // Nothing arrives once stopped: what is queued drains, then the channel stays empty.
    while (channel.try_receive()) {
    }
    EXPECT_FALSE(channel.receive_blocking_for(300ms).item);
    ASSERT_TRUE(system.start(audio::chunk_outlet(channel, nullptr)));
}

TEST_F(Sounds, FullChannelDropsAreCountedAndCaptureGoesOn) {
    test::LogRecorder log("audio::recorder");
    PulseAudioInput input;
    rt::Channel<Samples> channel(2);
    auto dropped = std::make_shared<audio::DroppedSamples>();
    std::atomic<std::uint64_t> refused{0};
    audio::ChunkOutlet outlet{[&](Samples&& chunk) {
                                  const auto sent = channel.try_send(std::move(chunk));
                                  if (sent != rt::TrySend::Sent) ++refused;
                                  return sent;
                              },
                              dropped};
    auto stream = input.open_microphone(std::nullopt, std::move(outlet));
    ASSERT_TRUE(stream) << stream.error().display();

    // Nobody reads: after two chunks every further one is dropped, its samples counted.
    std::uint64_t lost = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while ((lost < 48000 || refused < 20) && std::chrono::steady_clock::now() < deadline) {
        lost += dropped->take();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(lost, 48000u);
    // Taking makes room, and chunks arrive again.
    ASSERT_TRUE(channel.try_receive());
    ASSERT_TRUE(channel.try_receive());
    EXPECT_TRUE(channel.receive_blocking_for(patience).item);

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
    for (int cycle = 0; cycle < 40; ++cycle) {
        rt::Channel<Samples> mic_channel(4);
        rt::Channel<Samples> system_channel(4);
        auto dropped = std::make_shared<audio::DroppedSamples>();
        auto stream =
            input.open_microphone(std::nullopt, audio::chunk_outlet(mic_channel, dropped));
        ASSERT_TRUE(stream) << stream.error().display();
        ASSERT_TRUE(system.start(audio::chunk_outlet(system_channel, dropped)));
        // Now and then both callbacks are surely running when the teardown begins; the other
        // cycles tear down while the streams are still starting up.
        if (cycle % 4 == 0) {
            ASSERT_TRUE(mic_channel.receive_blocking_for(patience).item) << cycle;
            ASSERT_TRUE(system_channel.receive_blocking_for(patience).item) << cycle;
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
        rt::Channel<Samples> channel(1024);
        auto capture = audio::start_capture_thread(
            input, std::nullopt, audio::chunk_outlet(channel, nullptr), kAnswerLimit);
        ASSERT_TRUE(capture) << capture.error().display();
        EXPECT_EQ(capture->format, (audio::InputFormat{48000, 1}));
        EXPECT_TRUE(thread_named("kalmora-audio"));
        EXPECT_TRUE(channel.receive_blocking_for(patience).item);

        if (by_closing) {
            capture->stop.close();
        } else {
            EXPECT_EQ(capture->stop.try_send({}), rt::TrySend::Sent);
        }
        capture->thread.join();
        EXPECT_FALSE(thread_named("kalmora-audio"));
        while (channel.try_receive()) {
        }
        EXPECT_FALSE(channel.receive_blocking_for(300ms).item) << "a chunk after the end";
    }
}

TEST_F(Sounds, CaptureThreadReportsAnUnknownDeviceAndEnds) {
    rt::Channel<Samples> channel(4);
    auto capture = audio::start_capture_thread(std::make_shared<PulseAudioInput>(), "Nope",
                                               audio::chunk_outlet(channel, nullptr), kAnswerLimit);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(), AppError::audio_device_unavailable("device not found: Nope"));
    EXPECT_FALSE(thread_named("kalmora-audio"));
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
    rt::Channel<Samples> channel(1024);
    auto stream = input.open_microphone("Vanishing-mic", audio::chunk_outlet(channel, nullptr));
    ASSERT_TRUE(stream) << stream.error().display();
    // The device's own rate and channel count.
    EXPECT_EQ((*stream)->format(), (audio::InputFormat{44100, 2}));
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
