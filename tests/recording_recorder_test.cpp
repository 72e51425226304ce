#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/vad.hpp"
#include "db/recordings.hpp"
#include "settings/store.hpp"
#include "support/channel_onset.hpp"
#include "support/log_capture.hpp"
#include "support/recorder_fixture.hpp"
#include "support/small_tmpfs.hpp"

namespace kalmora::recording {
namespace {

using namespace std::chrono_literals;
using test::env;
using test::Module;
using test::Player;
using test::run_output;
using test::soxi;

// RMS amplitude of one channel, optionally band-passed, as sox measures it.
double channel_rms(const std::filesystem::path& wav, int channel, const std::string& effect = "") {
    const auto text = run_output("sox " + wav.string() + " -n remix " + std::to_string(channel) +
                                 " " + effect + " stat 2>&1 | grep 'RMS     amplitude'");
    const auto colon = text.find(':');
    return colon == std::string::npos ? -1.0 : std::stod(text.substr(colon + 1));
}

class CollectedEvents : public Events {
  public:
    void emit(std::string_view name, nlohmann::ordered_json payload) override {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(std::string(name),
                           payload.is_string() ? payload.get<std::string>() : payload.dump());
    }
    std::vector<std::pair<std::string, std::string>> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> seen_;
};

// Waits up to 30 s for the `count`th log line named `name`.
bool logged(const test::LogRecorder& log, const std::string& name, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        log::flush();
        if (log.count(name) >= count) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

double ms_between(std::chrono::system_clock::time_point from,
                  std::chrono::system_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Sets the server's default sink and source back when it goes.
struct DefaultDevices {
    ~DefaultDevices() {
        [[maybe_unused]] const int restored =
            std::system(("pactl set-default-sink " + env("KALMORA_TEST_SPEAKER_SINK") +
                         " && pactl set-default-source " + env("KALMORA_TEST_MIC_SOURCE"))
                            .c_str());
    }
};

// An audio server of the test's own, started with the devices its script lines load (none by
// default: the shared test server always has another device to move to). While it lives, this
// process and the commands it runs talk to it. It can be killed and started again as it was.
class OwnAudioServer {
  public:
    explicit OwnAudioServer(const std::filesystem::path& folder, const std::string& devices = "")
        : folder_(folder), previous_(env("PULSE_SERVER")) {
        std::filesystem::create_directories(folder / "home");
        const auto socket = (folder / "native").string();
        {
            std::ofstream script(folder / "daemon.pa");
            script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket
                   << "\n"
                   << devices;
        }
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        start();
    }
    ~OwnAudioServer() {
        ::setenv("PULSE_SERVER", previous_.c_str(), 1);
        end(SIGTERM);
    }
    OwnAudioServer(const OwnAudioServer&) = delete;
    OwnAudioServer& operator=(const OwnAudioServer&) = delete;

    static bool answers() { return std::system("pactl info >/dev/null 2>&1") == 0; }

    // Starts the server and waits up to 10 s for it to answer.
    void start() {
        pid_ = test::spawn({"env", "HOME=" + (folder_ / "home").string(),
                            "XDG_RUNTIME_DIR=" + folder_.string(), "pulseaudio", "-n", "-F",
                            (folder_ / "daemon.pa").string(), "--daemonize=no",
                            "--exit-idle-time=-1", "--disallow-exit",
                            "--log-target=file:" + (folder_ / "daemon.log").string()});
        for (int i = 0; i < 100 && !answers(); ++i) std::this_thread::sleep_for(100ms);
    }
    // Adds `lines` to the script the server runs at each start from the next one on.
    void add_to_script(const std::string& lines) const {
        std::ofstream(folder_ / "daemon.pa", std::ios::app) << lines;
    }
    // Stops (SIGSTOP) or resumes (SIGCONT) the server.
    void signal(int signal) const {
        if (pid_ > 0) ::kill(pid_, signal);
    }
    void end(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::kill(pid_, SIGCONT);  // a stopped server would never end
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    std::filesystem::path folder_;
    std::string previous_;
    pid_t pid_ = -1;
};

// A PipeWire stack of the test's own, whose devices belong to the PipeWire daemon as a machine's
// sound cards do: they outlive its PulseAudio server and come back with the daemon. The speakers
// play the tone file given (a player of the daemon's own, which outlives the PulseAudio server
// too); the microphone is a tone source. While it lives, this process and the commands it runs
// talk to its PulseAudio server. Its programs can be killed and started again as they were.
class OwnPipeWire {
  public:
    OwnPipeWire(const std::filesystem::path& folder, const std::filesystem::path& tone)
        : folder_(folder), tone_(tone), previous_(env("PULSE_SERVER")) {
        const auto config = folder / "config" / "pipewire" / "pipewire.conf.d";
        std::filesystem::create_directories(config);
        std::ofstream(config / "devices.conf")
            << "context.spa-libs = { audiotestsrc = audiotestsrc/libspa-audiotestsrc }\n"
               "context.objects = [\n"
               "  { factory = adapter args = { factory.name = support.null-audio-sink\n"
               "      node.name = speakers node.description = Restart-speakers\n"
               "      media.class = Audio/Sink audio.position = [ FL FR ] audio.rate = 48000 } }\n"
               "  { factory = adapter args = { factory.name = audiotestsrc\n"
               "      node.name = mic node.description = Restart-mic\n"
               "      media.class = Audio/Source audio.rate = 48000 } }\n"
               "]\n";
        ::setenv("PULSE_SERVER", ("unix:" + (folder / "pulse" / "native").string()).c_str(), 1);
    }
    ~OwnPipeWire() {
        ::setenv("PULSE_SERVER", previous_.c_str(), 1);
        end_player();
        for (const char* program : {"pipewire-pulse", "wireplumber", "pipewire", "dbus"}) {
            end(program, SIGTERM);
        }
    }
    OwnPipeWire(const OwnPipeWire&) = delete;
    OwnPipeWire& operator=(const OwnPipeWire&) = delete;

    // Starts `programs` of the stack (all of them when none are named), and the tone on the
    // speakers with the daemon; true once its PulseAudio server answers.
    bool start(const std::vector<std::string>& programs = {}) {
        std::string command = std::string(KALMORA_PIPEWIRE_STACK) + " " + folder_.string();
        for (const auto& program : programs) command += " " + program;
        if (std::system(command.c_str()) != 0) return false;
        if (programs.empty() ||
            std::find(programs.begin(), programs.end(), "pipewire") != programs.end()) {
            end_player();
            player_ = test::spawn({"env", "XDG_RUNTIME_DIR=" + folder_.string(), "pw-play",
                                   "--target", "speakers", tone_.string()});
        }
        return player_ > 0;
    }

    // Sends `signal` to the stack's `program` and waits up to 5 s for it to be gone.
    void end(const std::string& program, int signal) {
        std::ifstream file(folder_ / (program + ".pid"));
        pid_t pid = -1;
        if (!(file >> pid) || pid <= 0 || ::kill(pid, signal) != 0) return;
        // Not this process's child: gone once it no longer runs (it may stay a zombie).
        const auto stat = "/proc/" + std::to_string(pid) + "/stat";
        for (int i = 0; i < 250; ++i) {
            std::ifstream status(stat);
            std::string id, name, state;
            if (!(status >> id >> name >> state) || state == "Z") return;
            std::this_thread::sleep_for(20ms);
        }
    }

    // The stack's graph as it stands (its nodes and links with their states) and what its
    // programs logged: what a failure's report needs to tell the stack's part from ours.
    std::string describe() const {
        std::string out = test::run_output("XDG_RUNTIME_DIR=" + folder_.string() + " pw-dump 2>&1");
        for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse"}) {
            out += std::string("--- ") + program + ".log\n" +
                   test::run_output("tail -n 50 " + (folder_ / program).string() + ".log");
        }
        return out;
    }

  private:
    void end_player() {
        if (player_ <= 0) return;
        ::kill(player_, SIGTERM);
        ::waitpid(player_, nullptr, 0);
        player_ = -1;
    }

    std::filesystem::path folder_;
    std::filesystem::path tone_;
    std::string previous_;
    pid_t player_ = -1;
};

// A voice detector that throws while `detector_throws` is set, as an allocation that fails would,
// and finds no voice otherwise.
std::atomic<bool> detector_throws{false};

std::shared_ptr<const audio::DetectorOps> throwing_detector() {
    auto ops = std::make_shared<audio::DetectorOps>();
    ops->create = [] { return reinterpret_cast<SpeechBridge*>(&detector_throws); };
    ops->initialize = [](SpeechBridge*, float) { return 0; };
    ops->process = [](SpeechBridge*, const float*, std::uint32_t, float** probabilities,
                      std::uint8_t** voice, double** times, std::uint32_t* count) {
        if (detector_throws) throw std::bad_alloc();
        *probabilities = nullptr;
        *voice = nullptr;
        *times = nullptr;
        *count = 0;
        return 0;
    };
    ops->free_result = [](float*, std::uint8_t*, double*, std::uint32_t) {};
    ops->cleanup = [](SpeechBridge*) {};
    ops->destroy = [](SpeechBridge*) {};
    return ops;
}

class FailingSystemAudio : public audio::SystemAudioSource {
  public:
    Result<void> start(audio::ChunkOutlet) override {
        return std::unexpected(AppError::internal("no monitor source"));
    }
    void stop() override {}
};

// The first frame from `from` on where `channel` (0 or 1) carries sound: 50 ms whose RMS is above
// 0.03 of full scale; none when it never does.
std::optional<std::size_t> sound_from(const std::vector<std::int16_t>& interleaved,
                                      std::size_t channel, std::size_t from) {
    constexpr std::size_t kWindow = 800;
    for (std::size_t start = from; (start + kWindow) * 2 <= interleaved.size(); start += 160) {
        double sum = 0;
        for (std::size_t frame = start; frame < start + kWindow; ++frame) {
            const double sample = interleaved[frame * 2 + channel];
            sum += sample * sample;
        }
        if (std::sqrt(sum / kWindow) > 0.03 * 32768) return start;
    }
    return std::nullopt;
}

// Both channels carry sound again within `within_ms` of the frame `from` on.
void expect_heard_again(const std::vector<std::int16_t>& interleaved, std::size_t from,
                        double within_ms) {
    for (std::size_t channel : {0u, 1u}) {
        const auto heard_again = sound_from(interleaved, channel, from);
        ASSERT_TRUE(heard_again.has_value()) << channel;
        const double after = static_cast<double>(*heard_again - from) / 16.0;
        EXPECT_LE(after, within_ms) << channel;
        std::cerr << "channel " << channel << " carries sound again after " << after << " ms\n";
    }
}

class RecorderTest : public test::RecorderFixture<CollectedEvents> {
  protected:
    Result<std::string> start(StartOptions options) {
        return runtime.block_on(start_recording(context, std::move(options)));
    }
    Result<std::string> stop() { return runtime.block_on(stop_recording(context)); }

    db::RecordingRow row(const std::string& id) {
        auto found = db::get_recording(context.db, id);
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : db::RecordingRow{};
    }

    // Checks what every stopped recording must show: the file's format and the row's end data.
    void expect_finished(const std::string& id, long channels) {
        const auto wav = context.data_dir / "recordings" / (id + ".wav");
        EXPECT_EQ(soxi(wav, "-r"), 16000);
        EXPECT_EQ(soxi(wav, "-b"), 16);
        EXPECT_EQ(soxi(wav, "-c"), channels);
        struct stat info {};
        ASSERT_EQ(::stat(wav.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // The start made the missing folder, private from the first moment.
        ASSERT_EQ(::stat(wav.parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        const auto recorded = row(id);
        EXPECT_EQ(recorded.local_path, wav.string());
        EXPECT_EQ(recorded.state, db::RecordingState::AwaitingConsent);
        EXPECT_EQ(handed_on.try_receive(), std::nullopt);
        EXPECT_TRUE(recorded.ended_at.has_value());
        EXPECT_TRUE(recorded.duration_seconds.has_value());
        EXPECT_EQ(recorded.audio_size_bytes, soxi(wav, "-s") * channels * 2);
        const std::vector<std::pair<std::string, std::string>> expected{
            {"recording:started", id},
            {"recording:stopped", id},
            {"recording:awaiting_consent", id}};
        EXPECT_EQ(events->seen(), expected);
    }

    // Waits up to 30 s for the recorder's events to include `name` (with `payload`, if given).
    bool heard(const std::string& name, const std::optional<std::string>& payload = std::nullopt) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& [seen, carried] : events->seen()) {
                if (seen == name && (!payload || carried == *payload)) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // A sound server with the microphone "Restart-mic" and the speakers "Restart-speakers", both
    // carrying sound, killed by `kill` 3 s into a recording and started again by `restart` (true
    // once it answers) a second later: the page hears that both devices went, the file goes on
    // growing, and both channels carry sound again within 3 s of the server's return, each stream
    // on the server's default device, logged as a move. A stream the server opens but does not
    // feed is opened again after each wait for late audio, and sounds that much later; such a
    // stream, and a device that does not come back, are reported with what `describe`, when
    // given, tells of the server.
    void expect_recorded_again_after_restart(const std::function<void()>& kill,
                                             const std::function<bool()>& restart,
                                             const std::function<std::string()>& describe = {}) {
        test::LogRecorder logs;
        auto id = start({.capture_system_audio = true});
        ASSERT_TRUE(id) << id.error().display();
        std::this_thread::sleep_for(3s);
        const auto kill_at = std::chrono::system_clock::now();
        kill();
        for (const std::string lane : {"microphone", "system"}) {
            EXPECT_TRUE(heard("recording:device_lost",
                              R"({"recordingId":")" + *id + R"(","device":")" + lane + R"("})"))
                << lane;
        }
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(restart());
        const auto back_at = std::chrono::system_clock::now();
        ASSERT_TRUE(logged(logs, "audio.device.moved", 2));
        for (const std::string lane : {"microphone", "system"}) {
            const bool found =
                heard("recording:device_found",
                      R"({"recordingId":")" + *id + R"(","device":")" + lane + R"("})");
            EXPECT_TRUE(found) << lane << "\n" << (!found && describe ? describe() : "");
        }
        std::this_thread::sleep_for(4s);
        const auto stop_at = std::chrono::system_clock::now();
        auto stopped = stop();
        ASSERT_TRUE(stopped) << stopped.error().display();

        log::flush();
        const auto reopened = logs.count("audio.stream.reopening");
        if (reopened > 0 && describe) {
            std::cerr << "a stream was opened again " << reopened << " time(s):\n" << describe();
        }
        const auto moves = logs.named("audio.device.moved");
        ASSERT_EQ(moves.size(), 2u + reopened);
        std::set<std::string> moved;
        for (const auto& move : moves) {
            EXPECT_EQ(move["level"], "INFO");
            moved.insert(move["fields"]["stream"].get<std::string>() + ">" +
                         move["fields"]["to"].get<std::string>());
        }
        EXPECT_EQ(moved,
                  (std::set<std::string>{"microphone>Restart-mic", "system>Restart-speakers"}));

        // The file runs to the stop: zeros while the server was away, not a pause.
        const auto wav = dir.path() / "recordings" / (*id + ".wav");
        const auto started = row(*id).started_at;
        EXPECT_GE(static_cast<double>(soxi(wav, "-s")) / 16.0, ms_between(started, stop_at) - 50);
        const auto samples = test::sox_stereo_samples(wav);
        const auto back = static_cast<std::size_t>(ms_between(started, back_at) * 16);
        // Sound before the kill, and within 3 s of the server's return or of the last reopening.
        for (std::size_t channel : {0u, 1u}) {
            EXPECT_LT(sound_from(samples, channel, 16'000).value_or(back),
                      static_cast<std::size_t>(ms_between(started, kill_at) * 16))
                << channel;
        }
        const auto waited_for_reopening =
            std::chrono::duration<double, std::milli>(audio::kLaneWait).count() *
            static_cast<double>(reopened);
        expect_heard_again(samples, back, 3000.0 + waited_for_reopening);
    }

    std::filesystem::path tone_file(int hertz, int seconds) {
        const auto path = dir.path() / ("tone" + std::to_string(hertz) + ".wav");
        const auto made =
            std::system(("sox -n -r 48000 -c 2 -b 16 " + path.string() + " synth " +
                         std::to_string(seconds) + " sine " + std::to_string(hertz) + " vol 0.5")
                            .c_str());
        EXPECT_EQ(made, 0);
        return path;
    }
};

TEST_F(RecorderTest, RecordsSpeechOnChannelZeroAndSystemSoundOnChannelOne) {
    const auto speech = dir.path() / "speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -w " + speech.string() +
                           " 'Guten Tag, dies ist eine Aufnahme mit zwei Kanälen.'")
                              .c_str()),
              0);
    auto id =
        start({.title = " Besprechung ", .mandant = " Kanzlei ", .capture_system_audio = true});
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '7');
    const auto current = runtime.block_on(current_recording(context));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->id, *id);

    // Speech into the microphone while a 3 kHz tone plays on the speakers.
    const auto tone = tone_file(3000, 2);
    const std::string play = "paplay -d " + env("KALMORA_TEST_MIC_SINK") + " " + speech.string() +
                             " & paplay -d " + env("KALMORA_TEST_SPEAKER_SINK") + " " +
                             tone.string() + "; wait";
    ASSERT_EQ(std::system(play.c_str()), 0);

    auto stopped = stop();
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_EQ(*stopped, *id);
    expect_finished(*id, 2);

    const auto wav = dir.path() / "recordings" / (*id + ".wav");
    const double speech_rms = channel_rms(wav, 1);
    const double system_rms = channel_rms(wav, 2);
    EXPECT_GT(speech_rms, 0.005);
    EXPECT_GT(system_rms, 0.05);
    // The tone stays in channel 1; channel 0 holds speech, little of it near 3 kHz.
    EXPECT_GT(channel_rms(wav, 2, "sinc 2800-3200") / system_rms, 0.8);
    EXPECT_LT(channel_rms(wav, 1, "sinc 2800-3200") / speech_rms, 0.5);

    const auto recorded = row(*id);
    EXPECT_EQ(recorded.title, " Besprechung ");
    EXPECT_EQ(recorded.metadata_json, R"({"mandant":"Kanzlei"})");
    EXPECT_FALSE(runtime.block_on(current_recording(context)));
}

TEST_F(RecorderTest, RecordsTheDeviceNamedAndFallsBackToMonoWithoutSystemAudio) {
    test::LogRecorder logs;
    context.audio.system_audio = [] { return std::make_unique<FailingSystemAudio>(); };
    auto id = start(
        {.input_device_id = env("KALMORA_TEST_MIC_DESCRIPTION"), .capture_system_audio = true});
    ASSERT_TRUE(id) << id.error().display();
    const auto tone = tone_file(440, 3);
    ASSERT_EQ(
        std::system(("paplay -d " + env("KALMORA_TEST_MIC_SINK") + " " + tone.string()).c_str()),
        0);
    auto stopped = stop();
    ASSERT_TRUE(stopped) << stopped.error().display();
    expect_finished(*id, 1);
    EXPECT_GT(channel_rms(dir.path() / "recordings" / (*id + ".wav"), 1), 0.05);
    const auto warned = logs.named("audio.system_audio.unavailable; falling back to mic-only");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["fields"]["error"], AppError::internal("no monitor source").display());
    const auto started = logs.named("audio.recording.started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["fields"]["with_system_audio"], true);
}

TEST_F(RecorderTest, RefusesWhatCannotStartOrStop) {
    auto none = stop();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), AppError::internal("no active recording"));

    auto unknown = start({.input_device_id = "Kein solches Gerät"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), AppError::Kind::AudioDeviceUnavailable);

    // The settings' device applies when none is given.
    settings::SettingsUpdate update;
    update.default_input_device = "system_default";
    ASSERT_TRUE(settings::save_settings(context.settings, update));
    auto first = start({});
    ASSERT_TRUE(first) << first.error().display();
    auto second = start({.capture_system_audio = true});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), AppError::internal("a recording is already active"));
    EXPECT_EQ(runtime.block_on(current_recording(context))->id, *first);

    // A stop for another recording leaves this one running.
    EXPECT_FALSE(runtime.block_on(stop_recording_if(context, "other")));
    auto stopped = stop();
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_EQ(*stopped, *first);
    auto rows = context.db.fetch_all("SELECT id FROM recordings");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "recordings")) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(RecorderTest, HandsOnARecordingWithConfirmedConsent) {
    auto id = start({});
    ASSERT_TRUE(id) << id.error().display();
    ASSERT_TRUE(db::update_unsent_recording_metadata(context.db, *id, std::nullopt,
                                                     R"({"consent":{"status":"confirmed"}})"));
    auto stopped = stop();
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_EQ(row(*id).state, db::RecordingState::Recorded);
    EXPECT_EQ(handed_on.try_receive(), std::optional<std::string>(*id));
    const std::vector<std::pair<std::string, std::string>> expected{{"recording:started", *id},
                                                                    {"recording:stopped", *id}};
    EXPECT_EQ(events->seen(), expected);
}

TEST_F(RecorderTest, AFailedRowInsertReleasesTheRecordingWithoutStop) {
    test::LogRecorder logs;
    ASSERT_TRUE(context.db.execute("DROP TABLE recordings"));
    auto id = start({});
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), AppError::Kind::DatabaseError);
    EXPECT_FALSE(runtime.block_on(current_recording(context)));
    EXPECT_EQ(logs.named("audio.recording.dropped_without_stop").size(), 1u);
    EXPECT_TRUE(events->seen().empty());
}

// The file runs from the row's `started_at` to the stop and holds the audio up to the stop, on
// idle sinks (whose sources nobody else drives) and with players at the server's default latency.
TEST_F(RecorderTest, TheFileRunsFromTheRowsStartToTheStopWithAllItsAudio) {
    const auto tone = tone_file(600, 30);
    for (const bool playing : {false, true}) {
        std::optional<Player> mic, speakers;
        if (playing) {
            mic.emplace(env("KALMORA_TEST_MIC_SINK"), tone.string());
            speakers.emplace(env("KALMORA_TEST_SPEAKER_SINK"), tone.string());
            ASSERT_TRUE(mic->started() && speakers->started());
        }
        auto id = start({.capture_system_audio = true});
        ASSERT_TRUE(id) << id.error().display();
        std::this_thread::sleep_for(4s);
        const auto asked = std::chrono::system_clock::now();
        auto stopped = stop();
        const auto answered = std::chrono::system_clock::now();
        ASSERT_TRUE(stopped) << stopped.error().display();

        const auto wav = dir.path() / "recordings" / (*id + ".wav");
        const double length_ms = static_cast<double>(soxi(wav, "-s")) / 16.0;
        const auto started = row(*id).started_at;
        EXPECT_GE(length_ms, ms_between(started, asked) - 50) << playing;
        EXPECT_LE(length_ms, ms_between(started, answered) + 50) << playing;
        if (playing) {
            // The last 100 ms before the stop are there on both channels.
            EXPECT_GT(channel_rms(wav, 1, "trim -0.1"), 0.2);
            EXPECT_GT(channel_rms(wav, 2, "trim -0.1"), 0.2);
        }
    }
}

// Where a channel's sound begins, in milliseconds from the file's start; none if it never does.
std::optional<double> first_sound_ms(const std::vector<std::int16_t>& interleaved,
                                     std::size_t channel) {
    for (std::size_t i = channel; i < interleaved.size(); i += 2) {
        if (std::abs(interleaved[i]) > 1'000) return static_cast<double>(i / 2) / 16.0;
    }
    return std::nullopt;
}

// A stop half a second after the start, while both sinks play: it answers as soon as one four
// seconds in does (the first audio goes to the file at once, nothing waits for a rate), and the
// file holds both channels' sound from its start on.
TEST_F(RecorderTest, AStopInTheFirstSecondIsAsQuickAsALaterOne) {
    const auto tone = tone_file(600, 30);
    Player mic(env("KALMORA_TEST_MIC_SINK"), tone.string(), 20);
    Player speakers(env("KALMORA_TEST_SPEAKER_SINK"), tone.string(), 20);
    ASSERT_TRUE(mic.started() && speakers.started());
    ASSERT_TRUE(test::wait_until_playing(env("KALMORA_TEST_MIC_SINK")));
    ASSERT_TRUE(test::wait_until_playing(env("KALMORA_TEST_SPEAKER_SINK")));
    std::map<int, double> stop_ms;
    std::filesystem::path last_wav;
    for (const int after_ms : {4'000, 500}) {
        auto id = start({.capture_system_audio = true});
        ASSERT_TRUE(id) << id.error().display();
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        const auto asked = std::chrono::system_clock::now();
        auto stopped = stop();
        stop_ms[after_ms] = ms_between(asked, std::chrono::system_clock::now());
        ASSERT_TRUE(stopped) << stopped.error().display();
        last_wav = dir.path() / "recordings" / (*id + ".wav");
        EXPECT_GE(static_cast<double>(soxi(last_wav, "-s")) / 16.0,
                  ms_between(row(*id).started_at, asked) - 50);
        std::printf("stopped %d ms in: the stop took %.0f ms\n", after_ms, stop_ms[after_ms]);
    }
    // The second recording started while both sinks had long been playing: its file holds their
    // sound from the start on.
    const auto samples = test::sox_stereo_samples(last_wav);
    const auto mic_from = first_sound_ms(samples, 0);
    const auto system_from = first_sound_ms(samples, 1);
    ASSERT_TRUE(mic_from && system_from);
    std::printf("sound from %.1f ms (microphone), %.1f ms (system)\n", *mic_from, *system_from);
    EXPECT_LE(*mic_from, 50.0);
    EXPECT_LE(*system_from, 50.0);
    EXPECT_LE(stop_ms[500], stop_ms[4'000] + 150.0);
}

// Output and input change during a recording: the default output, the output that is being
// monitored going away, the default input, the microphone going away. The tone played after each
// change is in the file.
TEST_F(RecorderTest, FollowsTheDevicesAndKeepsWhatIsPlayedAfterEachChange) {
    test::LogRecorder logs;
    const DefaultDevices restore;
    Module output(
        "module-null-sink sink_name=kalmora_other_output rate=48000 channels=2 "
        "sink_properties=device.description=Other-output");
    Module feed("module-null-sink sink_name=kalmora_other_feed rate=48000 channels=1");
    Module microphone(
        "module-remap-source source_name=kalmora_other_mic master=kalmora_other_feed.monitor "
        "source_properties=device.description=Other-mic");
    ASSERT_TRUE(output.loaded() && feed.loaded() && microphone.loaded());
    const auto play = [&](const std::string& sink, int hertz) {
        return std::system(("paplay -d " + sink + " " + tone_file(hertz, 1).string()).c_str());
    };
    const auto pactl = [](const std::string& command) {
        return std::system(("pactl " + command).c_str());
    };

    auto id = start({.capture_system_audio = true});
    ASSERT_TRUE(id) << id.error().display();

    ASSERT_EQ(pactl("set-default-sink kalmora_other_output"), 0);
    ASSERT_TRUE(logged(logs, "audio.device.moved", 1));
    ASSERT_EQ(play("kalmora_other_output", 500), 0);

    output.unload();  // the server picks another default output
    ASSERT_TRUE(logged(logs, "audio.device.moved", 2));
    const auto fallback = run_output("pactl get-default-sink");
    ASSERT_EQ(play(fallback.substr(0, fallback.find('\n')), 800), 0);

    ASSERT_EQ(pactl("set-default-source kalmora_other_mic"), 0);
    ASSERT_TRUE(logged(logs, "audio.device.moved", 3));
    ASSERT_EQ(play("kalmora_other_feed", 1100), 0);

    microphone.unload();  // the default input falls back; a monitor would be no microphone
    ASSERT_TRUE(logged(logs, "audio.device.moved", 4));
    ASSERT_EQ(play(env("KALMORA_TEST_MIC_SINK"), 1400), 0);

    auto stopped = stop();
    ASSERT_TRUE(stopped) << stopped.error().display();
    const auto wav = dir.path() / "recordings" / (*id + ".wav");
    for (const auto& [channel, hertz] :
         {std::pair{2, 500}, std::pair{2, 800}, std::pair{1, 1100}, std::pair{1, 1400}}) {
        const auto band = "sinc " + std::to_string(hertz - 30) + "-" + std::to_string(hertz + 30);
        EXPECT_GT(channel_rms(wav, channel, band), 0.03) << channel << " " << hertz;
    }
    const auto moves = logs.named("audio.device.moved");
    ASSERT_EQ(moves.size(), 4u);
    EXPECT_EQ(moves[0]["fields"]["stream"], "system");
    EXPECT_EQ(moves[0]["fields"]["from"], "Speakers");
    EXPECT_EQ(moves[0]["fields"]["to"], "Other-output");
    EXPECT_EQ(moves[2]["fields"]["stream"], "microphone");
    EXPECT_EQ(moves[2]["fields"]["from"], env("KALMORA_TEST_MIC_DESCRIPTION"));
    EXPECT_EQ(moves[2]["fields"]["to"], "Other-mic");
    EXPECT_EQ(moves[3]["fields"]["to"], env("KALMORA_TEST_MIC_DESCRIPTION"));
    EXPECT_EQ(logs.count("audio.device.lost; recording silence"), 0u);
}

// The server modules of each lane's devices. A lane's are unloaded in the reverse order of their
// loading: what plays into a sink goes before the sink (and would go with it).
class LaneDevices {
  public:
    ~LaneDevices() {
        for (auto& [lane, modules] : lanes_) unload(lane);
    }

    bool load(const std::string& lane, const std::vector<std::string>& modules) {
        for (const auto& arguments : modules) {
            lanes_[lane].push_back(std::make_unique<Module>(arguments));
            if (!lanes_[lane].back()->loaded()) return false;
        }
        return true;
    }

    void unload(const std::string& lane) {
        auto& modules = lanes_[lane];
        while (!modules.empty()) modules.pop_back();
    }

  private:
    std::map<std::string, std::vector<std::unique_ptr<Module>>> lanes_;
};

// The description the server gives its sink or source `name` ("sinks" or "sources"), or "".
std::string description_of(const std::string& kind, const std::string& name) {
    const auto listed =
        nlohmann::json::parse(run_output("pactl --format=json list " + kind), nullptr, false);
    if (!listed.is_array()) return "";
    for (const auto& device : listed) {
        if (device.value("name", "") == name) return device.value("description", "");
    }
    return "";
}

// A stream whose device goes with no other to take its place: the page hears of it and a warning
// is logged; the recording goes on, zeros on that channel and the other channel's sound; the
// stream records from the next device that appears. Runs on a server of its own that has only the
// devices the test loads: an output playing a tone, and a microphone that is a tunnel to the
// shared server's microphone, into which a tone is played (a source that is no sink's monitor, so
// the output can go with no sink left). A new device of that server delivers its first audio only
// after up to 2 s, hence the long waits before the stretches that are judged.
TEST_F(RecorderTest, AStreamWithNoDeviceLeftRecordsZerosUntilOneAppears) {
    const auto tunnel = [](const std::string& name) {
        return "module-tunnel-source server=" + env("PULSE_SERVER") +
               " source=" + env("KALMORA_TEST_MIC_SOURCE") + " source_name=" + name;
    };
    const auto output = [](const std::string& name, const std::string& label, int hertz) {
        return std::vector<std::string>{
            "module-null-sink sink_name=" + name +
                " rate=48000 channels=2 sink_properties=device.description=" + label,
            "module-sine sink=" + name + " frequency=" + std::to_string(hertz)};
    };
    struct Case {
        std::string lane;  // as the event and the log name it
        int lost_channel;  // of the file, counted from 1 as sox does
        int kept_channel;
        std::string kind;  // of the lane's devices, as pactl lists them
        std::string gone;  // the device that goes
        int gone_hz, kept_hz;
        std::vector<std::string> next;  // the modules of the device that appears
        std::string next_label;         // none for a tunnel, which names itself only once connected
        int next_hz;
    };
    const std::vector<Case> cases{
        {"microphone",
         1,
         2,
         "sources",
         "kalmora_lone_mic",
         440,
         1000,
         {tunnel("kalmora_next_mic")},
         "",
         440},
        {"system", 2, 1, "sinks", "kalmora_lone_output", 1000, 440,
         output("kalmora_next_output", "Next-output", 1300), "Next-output", 1300},
    };
    const auto microphone = tunnel("kalmora_lone_mic");
    Player speaking(env("KALMORA_TEST_MIC_SINK"), tone_file(440, 60).string());
    ASSERT_TRUE(speaking.started());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lane);
        test::LogRecorder logs;
        const OwnAudioServer server(dir.path() / ("server-" + c.lane));
        ASSERT_TRUE(OwnAudioServer::answers());
        LaneDevices devices;
        ASSERT_TRUE(devices.load("system", output("kalmora_lone_output", "Lone-output", 1000)));
        ASSERT_TRUE(devices.load("microphone", {microphone}));
        // A tunnel takes the name of its source once it is connected.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (description_of("sources", "kalmora_lone_mic")
                       .find(env("KALMORA_TEST_MIC_DESCRIPTION")) != 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        const auto gone_label = description_of(c.kind, c.gone);
        ASSERT_FALSE(gone_label.empty());
        const auto size = [&] { return runtime.block_on(current_recording(context))->size_bytes; };

        auto id = start({.capture_system_audio = true});
        ASSERT_TRUE(id) << id.error().display();
        std::this_thread::sleep_for(4s);
        const auto lose_at = std::chrono::system_clock::now();
        devices.unload(c.lane);
        const std::pair<std::string, std::string> device_lost{
            "recording:device_lost",
            R"({"recordingId":")" + *id + R"(","device":")" + c.lane + R"("})"};
        ASSERT_TRUE(heard(device_lost.first, device_lost.second));
        const auto lost_at = std::chrono::system_clock::now();
        const auto device_missing = [&] {
            return runtime.block_on(current_recording(context))->device_lost;
        };
        EXPECT_TRUE(device_missing());
        const auto size_when_lost = size();
        // The file does not wait for the lane that is gone: it follows the other one.
        std::this_thread::sleep_for(2500ms);
        EXPECT_GE(size() - size_when_lost, 64'000u);  // a second of both channels, at least

        const auto back_at = std::chrono::system_clock::now();
        EXPECT_TRUE(device_missing()) << "the other lane's audio does not bring it back";
        ASSERT_TRUE(devices.load(c.lane, c.next));
        ASSERT_TRUE(logged(logs, "audio.device.moved", 1));
        ASSERT_TRUE(heard("recording:device_found", device_lost.second));
        EXPECT_FALSE(device_missing());
        std::this_thread::sleep_for(4s);
        const auto stop_at = std::chrono::system_clock::now();
        auto stopped = stop();
        ASSERT_TRUE(stopped) << stopped.error().display();

        const auto seen = events->seen();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), device_lost), 1);
        const auto lost = logs.named("audio.device.lost; recording silence");
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0]["level"], "WARN");
        EXPECT_EQ(lost[0]["fields"]["stream"], c.lane);
        EXPECT_EQ(lost[0]["fields"]["device"], gone_label);
        const auto moves = logs.named("audio.device.moved");
        ASSERT_EQ(moves.size(), 1u);
        EXPECT_EQ(moves[0]["fields"]["stream"], c.lane);
        if (!c.next_label.empty()) {
            EXPECT_EQ(moves[0]["fields"]["to"], c.next_label);
        }

        // The file runs to the stop; its stretches lie where the row's start puts them.
        const auto wav = dir.path() / "recordings" / (*id + ".wav");
        const auto started = row(*id).started_at;
        EXPECT_GE(static_cast<double>(soxi(wav, "-s")) / 16.0, ms_between(started, stop_at) - 50);
        const auto at = [&](std::chrono::system_clock::time_point when, int offset_ms) {
            return std::to_string((ms_between(started, when) + offset_ms) / 1000.0);
        };
        // The RMS of `channel` from `from` to `to`, band-passed around `hertz` unless it is 0.
        const auto rms = [&](int channel, int hertz, const std::string& from,
                             const std::string& to) {
            const auto band = hertz == 0 ? std::string()
                                         : " sinc " + std::to_string(hertz - 30) + "-" +
                                               std::to_string(hertz + 30);
            return channel_rms(wav, channel, "trim " + from + " =" + to + band);
        };
        const auto gap_from = at(lost_at, 200), gap_to = at(back_at, -200);
        EXPECT_GT(rms(c.lost_channel, c.gone_hz, at(lose_at, -800), at(lose_at, -200)), 0.03);
        EXPECT_EQ(rms(c.lost_channel, 0, gap_from, gap_to), 0.0);
        EXPECT_GT(rms(c.kept_channel, c.kept_hz, gap_from, gap_to), 0.03);
        EXPECT_GT(rms(c.lost_channel, c.next_hz, at(stop_at, -800), at(stop_at, -100)), 0.03);
        EXPECT_GT(rms(c.kept_channel, c.kept_hz, at(stop_at, -800), at(stop_at, -100)), 0.03);
    }
}

// The devices of a server of a test's own whose speakers and microphone carry tones.
constexpr const char* kTonesOnBothDevices =
    "load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
    "sink_properties=device.description=Restart-speakers\n"
    "load-module module-sine sink=speakers frequency=1000\n"
    "load-module module-null-sink sink_name=feed rate=48000 channels=1\n"
    "load-module module-remap-source source_name=mic master=feed.monitor "
    "source_properties=device.description=Restart-mic\n"
    "load-module module-sine sink=feed frequency=440\n"
    "set-default-sink speakers\n"
    "set-default-source mic\n";

// A PulseAudio daemon killed during a recording and started again as it was.
TEST_F(RecorderTest, ASoundServerRestartedDuringARecordingIsRecordedAgainWhenBack) {
    OwnAudioServer server(dir.path() / "server", kTonesOnBothDevices);
    ASSERT_TRUE(OwnAudioServer::answers());
    expect_recorded_again_after_restart([&] { server.end(SIGKILL); },
                                        [&] {
                                            server.start();
                                            return OwnAudioServer::answers();
                                        });
}

// A PulseAudio daemon stopped (SIGSTOP) longer than the writer waits for late audio, its
// connection open all the while: each lane's loss is logged at WARN with its span, the streams
// are kept (opened again, they would lose what the server holds for them), and once the server
// goes on both channels carry sound again within half a second.
TEST_F(RecorderTest, ASoundServerStoppedLongerThanTheLateAudioWaitIsRecordedAgainWhenItGoesOn) {
    OwnAudioServer server(dir.path() / "server", kTonesOnBothDevices);
    ASSERT_TRUE(OwnAudioServer::answers());
    test::LogRecorder logs;
    auto id = start({.capture_system_audio = true});
    ASSERT_TRUE(id) << id.error().display();
    std::this_thread::sleep_for(3s);
    server.signal(SIGSTOP);
    std::this_thread::sleep_for(audio::kLaneWait + 3s);
    server.signal(SIGCONT);
    const auto on_at = std::chrono::system_clock::now();
    std::this_thread::sleep_for(6s);
    auto stopped = stop();
    ASSERT_TRUE(stopped) << stopped.error().display();

    log::flush();
    const auto overdue = logs.named("audio.writer.lane_overdue");
    ASSERT_EQ(overdue.size(), 2u);
    for (const auto& line : overdue) {
        EXPECT_EQ(line["level"], "WARN");
        EXPECT_GE(line["fields"]["span_ms"].get<std::int64_t>(), audio::kLaneWait.count());
    }
    EXPECT_EQ(logs.count("audio.stream.reopening"), 0u);
    const auto wav = dir.path() / "recordings" / (*id + ".wav");
    const auto samples = test::sox_stereo_samples(wav);
    const auto on = static_cast<std::size_t>(ms_between(row(*id).started_at, on_at) * 16);
    expect_heard_again(samples, on, 500.0);
}

// A server back from a restart with the microphone suspended opens its stream but feeds it
// nothing: the lane is waited for as a live one, its stream opened again after each wait for late
// audio, and once the device runs the microphone carries sound again.
TEST_F(RecorderTest, AStreamTheServerDoesNotFeedIsOpenedAgainAfterTheWaitForLateAudio) {
    OwnAudioServer server(dir.path() / "server", kTonesOnBothDevices);
    ASSERT_TRUE(OwnAudioServer::answers());
    test::LogRecorder logs;
    auto id = start({.capture_system_audio = true});
    ASSERT_TRUE(id) << id.error().display();
    std::this_thread::sleep_for(2s);
    server.end(SIGKILL);
    server.add_to_script("suspend-source mic 1\n");
    server.start();
    ASSERT_TRUE(OwnAudioServer::answers());
    ASSERT_TRUE(logged(logs, "audio.device.moved", 2));
    const auto moved_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(logged(logs, "audio.stream.reopening", 1));
    const auto waited = std::chrono::steady_clock::now() - moved_at;
    EXPECT_GE(waited, audio::kLaneWait - 1s);
    EXPECT_LE(waited, audio::kLaneWait + 3s);
    EXPECT_EQ(logs.named("audio.stream.reopening")[0]["fields"]["stream"], "microphone");
    const auto overdue = logs.named("audio.writer.lane_overdue");
    ASSERT_EQ(overdue.size(), 1u);
    EXPECT_EQ(overdue[0]["fields"]["lane"], "microphone");

    ASSERT_EQ(std::system("pactl suspend-source mic 0"), 0);
    const auto on_at = std::chrono::system_clock::now();
    std::this_thread::sleep_for(4s);
    auto stopped = stop();
    ASSERT_TRUE(stopped) << stopped.error().display();
    const auto samples = test::sox_stereo_samples(dir.path() / "recordings" / (*id + ".wav"));
    const auto on = static_cast<std::size_t>(ms_between(row(*id).started_at, on_at) * 16);
    // A suspended device takes as long to sound again as a restarted server.
    expect_heard_again(samples, on, 3'000.0);
}

// PipeWire restarted during a recording, as a package update does: its PulseAudio server alone,
// or the whole stack.
TEST_F(RecorderTest, PipeWireRestartedDuringARecordingIsRecordedAgainWhenBack) {
    const auto tone = tone_file(1000, 60);
    const std::vector<std::vector<std::string>> restarts{
        {"pipewire-pulse"}, {"pipewire", "wireplumber", "pipewire-pulse"}};
    for (const auto& programs : restarts) {
        SCOPED_TRACE(programs.front());
        OwnPipeWire stack(dir.path() / ("pipewire-" + std::to_string(programs.size())), tone);
        ASSERT_TRUE(stack.start());
        expect_recorded_again_after_restart(
            [&] {
                for (const auto& program : programs) stack.end(program, SIGKILL);
            },
            [&] { return stack.start(programs); }, [&] { return stack.describe(); });
        // A recording left running would fail the next start.
        if (HasFatalFailure()) return;
    }
}

// The longest run of near-silent frames (below 1 % of full scale) of `channel` (0 or 1) between
// the frames `from` and `to`, in milliseconds.
double longest_quiet_ms(const std::vector<std::int16_t>& interleaved, std::size_t channel,
                        std::size_t from, std::size_t to) {
    std::size_t run = 0, longest = 0;
    for (std::size_t frame = from; frame < to && frame * 2 + 1 < interleaved.size(); ++frame) {
        run = std::abs(interleaved[frame * 2 + channel]) < 330 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest) / 16.0;
}

// A low-latency `parec` on one source that discards what it hears, while it lives.
class Listener {
  public:
    explicit Listener(const std::string& source)
        : pid_(test::spawn({"parec", "--latency-msec=10", "-d", source, "/dev/null"})) {}
    ~Listener() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_;
};

// A default device to switch to and back while a tone plays without pause.
struct DefaultSwitch {
    std::string kind;  // of the default that is switched, as pactl names it
    std::vector<std::string> modules;
    std::string other;       // the device switched to
    std::string other_sink;  // where its tone plays, if anywhere
    std::string own;
    std::string own_sink;  // where the tone plays; none: into the default output, following it
    std::size_t channel;   // of the file, from 0
    std::string label;
};

class DefaultSwitchTest : public RecorderTest,
                          public ::testing::WithParamInterface<DefaultSwitch> {};

// A switch of the default input or output to a device of another rate and back, while a tone
// plays without pause: into both microphones, or into the default output, following it. The old
// stream goes on until the new one's first audio, which takes over from its start on, so the
// channel never falls silent for more than 100 ms.
TEST_P(DefaultSwitchTest, LeavesAtMost100MillisecondsOfSilence) {
    const DefaultSwitch& c = GetParam();
    // Players rather than the sine module, which PipeWire's server does not have.
    const auto tone = tone_file(440, 30).string();
    test::LogRecorder logs;
    const DefaultDevices restore;
    std::vector<std::unique_ptr<Module>> modules;
    for (const auto& arguments : c.modules) {
        modules.push_back(std::make_unique<Module>(arguments));
        ASSERT_TRUE(modules.back()->loaded());
    }
    std::vector<std::unique_ptr<Player>> players;
    for (const auto& sink : {c.own_sink, c.other_sink}) {
        if (sink.empty() && !players.empty()) continue;
        players.push_back(std::make_unique<Player>(sink, tone));
        ASSERT_TRUE(players.back()->started());
    }
    // As beside any program that listens to the devices: an idle null sink would render what
    // plays into it seconds ahead, before a stream that comes to it could hear it.
    std::vector<std::unique_ptr<Listener>> listeners;
    for (const auto& device : {c.own, c.other}) {
        listeners.push_back(
            std::make_unique<Listener>(device + (c.kind == "sink" ? ".monitor" : "")));
        ASSERT_TRUE(listeners.back()->started());
    }
    const auto switch_to = [&](const std::string& device) {
        return std::system(("pactl set-default-" + c.kind + " " + device).c_str());
    };

    auto id = start({.capture_system_audio = true});
    ASSERT_TRUE(id) << id.error().display();
    std::this_thread::sleep_for(3s);
    const auto switched_at = std::chrono::system_clock::now();
    ASSERT_EQ(switch_to(c.other), 0);
    ASSERT_TRUE(logged(logs, "audio.device.moved", 1));
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(switch_to(c.own), 0);
    ASSERT_TRUE(logged(logs, "audio.device.moved", 2));
    std::this_thread::sleep_for(2s);
    const auto stop_at = std::chrono::system_clock::now();
    auto stopped = stop();
    ASSERT_TRUE(stopped) << stopped.error().display();

    const auto moves = logs.named("audio.device.moved");
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0]["fields"]["to"], c.label);
    EXPECT_EQ(moves[1]["fields"]["from"], c.label);
    const auto wav = dir.path() / "recordings" / (*id + ".wav");
    const auto samples = test::sox_stereo_samples(wav);
    // From the first sound (a stream's first audio may come late) to just before the stop.
    const auto started = row(*id).started_at;
    const auto first = sound_from(samples, c.channel, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_LT(*first, static_cast<std::size_t>(ms_between(started, switched_at) * 16));
    const auto end = static_cast<std::size_t>(ms_between(started, stop_at) * 16);
    const double quiet = longest_quiet_ms(samples, c.channel, *first, end - 3'200);
    std::cerr << "longest near-silent run of channel " << c.channel << ": " << quiet << " ms\n";
    EXPECT_LE(quiet, 100.0);
}

INSTANTIATE_TEST_SUITE_P(
    RecorderTest, DefaultSwitchTest,
    ::testing::Values(
        DefaultSwitch{"source",
                      {"module-null-sink sink_name=kalmora_switch_feed rate=44100 channels=1",
                       "module-remap-source source_name=kalmora_switch_mic "
                       "master=kalmora_switch_feed.monitor "
                       "source_properties=device.description=Switch-mic"},
                      "kalmora_switch_mic",
                      "kalmora_switch_feed",
                      env("KALMORA_TEST_MIC_SOURCE"),
                      env("KALMORA_TEST_MIC_SINK"),
                      0,
                      "Switch-mic"},
        DefaultSwitch{"sink",
                      {"module-null-sink sink_name=kalmora_switch_output rate=44100 channels=2 "
                       "sink_properties=device.description=Switch-output"},
                      "kalmora_switch_output",
                      "",
                      env("KALMORA_TEST_SPEAKER_SINK"),
                      "",
                      1,
                      "Switch-output"}),
    [](const auto& each) { return each.param.kind == "source" ? "Input" : "Output"; });

// How another program takes the disk: all but `left` bytes, or every byte (none given) the way
// `dd` does, writing until the file system refuses.
struct DiskFill {
    const char* name;
    std::optional<std::uint64_t> left;
};

class FullDiskTest : public RecorderTest, public ::testing::WithParamInterface<DiskFill> {};

// A disk running full ends the recording like a stop, also when the database is on it: a
// complete file, the row with its end data, the events, and a warning that names the free space.
TEST_P(FullDiskTest, EndsTheRecordingLikeAStop) {
    test::LogRecorder logs;
    const test::SmallTmpfs data(dir.path() / "data", 4 * 1024 * 1024);
    // A superuser can always mount one: only elsewhere is this left out.
    if (!data.mounted() && ::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root: " << data.error();
    ASSERT_TRUE(data.mounted()) << data.error();
    auto pool = db::open_database(data.path() / "kalmora.db");
    ASSERT_TRUE(pool) << pool.error().display();
    context.data_dir = data.path();
    context.db = *pool;
    context.settings = *pool;

    auto id = start({.capture_system_audio = true});  // 64 kB a second
    ASSERT_TRUE(id) << id.error().display();
    // A second of audio in the file, which the full disk must not cost.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (runtime.block_on(current_recording(context)).value_or(CurrentRecording{}).size_bytes <
               64'000 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(std::filesystem::file_size(data.path() / "kalmora.reserve"),
              audio::kReserveFileBytes);
    const auto left = GetParam().left;
    if (left) {
        ASSERT_TRUE(data.fill_leaving(*left));
    } else {
        const auto dd = "dd if=/dev/zero of=" + (data.path() / "filler").string() +
                        " bs=4096 status=none 2>/dev/null";
        EXPECT_NE(std::system(dd.c_str()), 0) << "dd found an end before the disk's";
    }
    ASSERT_TRUE(heard("recording:awaiting_consent"));
    EXPECT_FALSE(runtime.block_on(current_recording(context)));
    expect_finished(*id, 2);
    const auto wav = data.path() / "recordings" / (*id + ".wav");
    EXPECT_GE(soxi(wav, "-s"), 16'000);
    EXPECT_EQ(row(*id).duration_seconds, soxi(wav, "-s") / 16'000);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "kalmora.reserve"));

    const auto warned = logs.named("audio.writer.disk_low; recording stopped");
    if (!left) {
        // A write of the recording may meet the full disk before its free space is looked at.
        EXPECT_EQ(warned.size() + logs.count("audio.writer.failed; recording stopped"), 1u);
        return;
    }
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["level"], "WARN");
    const auto free_bytes = warned[0]["fields"]["free_bytes"].get<std::uint64_t>();
    EXPECT_LE(free_bytes, std::min(*left, audio::kDiskReserveBytes + 64'000));
    EXPECT_EQ(logs.count("audio.writer.failed; recording stopped"), 0u);
    if (*left > audio::kDiskReserveBytes) {
        // What was left lasted some seconds of recording.
        EXPECT_GT(soxi(wav, "-s"), 3 * 16'000);
        EXPECT_GT(free_bytes, audio::kDiskReserveBytes / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Fills, FullDiskTest,
                         ::testing::Values(DiskFill{"LeavingSomeSecondsAboveTheFreeSpaceKept",
                                                    audio::kDiskReserveBytes + 192 * 1024},
                                           DiskFill{"LeavingJustLessThanTheFreeSpaceKept",
                                                    audio::kDiskReserveBytes - 4096},
                                           DiskFill{"ToTheLastByte", std::nullopt}),
                         [](const auto& fill) { return std::string(fill.param.name); });

TEST_F(RecorderTest, AWriterThatFailsStopsItsRecording) {
    // A folder where even root cannot create files.
    std::filesystem::create_directory_symlink("/proc", dir.path() / "recordings");
    auto id = start({});
    ASSERT_TRUE(id) << id.error().display();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (events->seen().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<std::pair<std::string, std::string>> expected{{"recording:started", *id},
                                                                    {"recording:stopped", *id}};
    EXPECT_EQ(events->seen(), expected);
    EXPECT_FALSE(runtime.block_on(current_recording(context)));
    EXPECT_EQ(row(*id).state, db::RecordingState::Recording);
}

// An exception in the writer task (here from the voice detector it calls) ends the recording with
// the error of the task's join, and nothing waits on the dead writer: neither its own stop nor a
// stop asked for after it.
TEST_F(RecorderTest, AnExceptionInTheWriterEndsTheRecordingWithTheJoinError) {
    test::LogRecorder logs;
    // The detector cell is the process's and keeps what it got first; the detector throws only
    // while this test runs.
    audio::warm_up_vad_into(audio::vad_bridge_cell(), throwing_detector());
    detector_throws = true;
    struct Disarm {
        ~Disarm() { detector_throws = false; }
    } disarm;

    auto id = start({.capture_system_audio = true});
    ASSERT_TRUE(id) << id.error().display();
    ASSERT_TRUE(heard("recording:stopped"));
    EXPECT_FALSE(runtime.block_on(current_recording(context)));
    auto after = stop();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), AppError::internal("no active recording"));

    ASSERT_TRUE(logged(logs, "audio.recording.auto_stop_failed", 1));
    const auto failed = logs.named("audio.recording.auto_stop_failed");
    EXPECT_EQ(failed[0]["level"], "WARN");
    EXPECT_EQ(failed[0]["fields"]["recording_id"], *id);
    EXPECT_EQ(failed[0]["fields"]["error"],
              AppError::internal("writer task join: std::bad_alloc").display());
    const std::vector<std::pair<std::string, std::string>> expected{{"recording:started", *id},
                                                                    {"recording:stopped", *id}};
    EXPECT_EQ(events->seen(), expected);
}

TEST(RecordingId, IsVersionSevenAndIncreasesWithinOneMillisecond) {
    std::string previous = make_recording_id();
    for (int i = 0; i < 10'000; ++i) {
        const auto next = make_recording_id();
        ASSERT_EQ(next.size(), 36u);
        EXPECT_EQ(next[14], '7');
        EXPECT_NE(std::string("89ab").find(next[19]), std::string::npos);
        ASSERT_LT(previous, next);
        previous = next;
    }
}

}  // namespace
}  // namespace kalmora::recording
