#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/pulse/backends.hpp"
#include "recording/recorder.hpp"
#include "rt/runtime.hpp"
#include "support/audio_server.hpp"
#include "support/channel_onset.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::recording {
namespace {

// Every core busy while it lives, as on a desktop that compiles or renders beside a meeting: the
// sound server's timing reports then come late and unevenly.
class BusyCores {
  public:
    BusyCores() : pid_(test::spawn({"stress-ng", "--cpu", "8", "--quiet", "--timeout", "300"})) {}
    ~BusyCores() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;
    bool running() const { return pid_ > 0; }

  private:
    pid_t pid_;
};

// Real-time timing: built outside the recording tests, so it does not run under ThreadSanitizer,
// whose slowdown leaves the capture threads behind real time.
struct Alignment {
    bool busy;
    int rounds;  // of the bursts' half minute
};

// The microphone hears the speakers, so each burst is one sound in both channels. A monitor hands
// over its audio at another point of its way than a source does, its timing shifts once its sink
// starts to play, and its server keeps a backlog that grows for up to half a minute before it
// empties: every burst lands in both channels alike, for half a minute on an idle machine and on
// one whose cores are all busy, and for two minutes on an idle one.
class ChannelAlignment : public ::testing::TestWithParam<Alignment> {};

TEST_P(ChannelAlignment, EachSoundLandsInBothChannelsAlike) {
    const test::AudioServerLock lock;
    ASSERT_TRUE(lock.held());
    std::optional<BusyCores> busy;
    if (GetParam().busy) {
        ASSERT_TRUE(busy.emplace().running());
    }
    test::TempDir dir;
    // Tone bursts at uneven distances, so they fall at every phase of the capture fragments.
    constexpr double kPauses[] = {1.0, 1.13, 1.71, 0.87, 1.42, 1.0, 1.13, 1.71, 0.87, 1.42,
                                  1.0, 1.13, 1.71, 0.87, 1.42, 1.0, 1.13, 1.71, 0.87, 1.42};
    const std::size_t count = std::size(kPauses) * static_cast<std::size_t>(GetParam().rounds);
    std::string round;
    for (std::size_t i = 0; i < std::size(kPauses); ++i) {
        const auto part = dir.path() / ("part" + std::to_string(i) + ".wav");
        ASSERT_EQ(std::system(("sox -n -r 48000 -b 16 -c 1 " + part.string() +
                               " synth 0.2 sine 1000 vol 0.6 pad " + std::to_string(kPauses[i]))
                                  .c_str()),
                  0);
        round += part.string() + " ";
    }
    std::string parts;
    for (int i = 0; i < GetParam().rounds; ++i) parts += round;
    const auto bursts = dir.path() / "bursts.wav";
    ASSERT_EQ(std::system(("sox " + parts + bursts.string() + " pad 0 0.3").c_str()), 0);

    rt::Runtime runtime;
    auto pool = db::open_database(dir.path() / "kalmora.db");
    ASSERT_TRUE(pool) << pool.error().display();
    RecorderContext context{.data_dir = dir.path(), .db = *pool, .settings = *pool};
    context.audio = pulse::audio_backends();
    int played = -1;
    std::optional<Result<std::string>> id;
    {
        // The speakers are idle when the recording starts, as on a desktop where nothing plays.
        const test::LoopbackMicrophone microphone;
        ASSERT_TRUE(microphone.loaded());
        id = runtime.block_on(
            start_recording(context, {.input_device_id = test::LoopbackMicrophone::kDescription,
                                      .capture_system_audio = true}));
        ASSERT_TRUE(*id) << (*id).error().display();
        played = std::system(
            ("paplay -d " + test::env("KALMORA_TEST_SPEAKER_SINK") + " " + bursts.string())
                .c_str());
    }
    auto stopped = runtime.block_on(stop_recording(context));
    ASSERT_EQ(played, 0);
    ASSERT_TRUE(stopped) << stopped.error().display();

    const auto apart_ms = test::channel_offsets_ms(dir.path() / "recordings" / (**id + ".wav"));
    ASSERT_TRUE(apart_ms) << "the bursts did not reach both channels alike";
    EXPECT_EQ(apart_ms->size(), count);
    for (const double ms : *apart_ms) std::printf("channel offset: %.2f ms\n", ms);
    // Two `parec` on the same sources agree within 5 ms; on busy cores the server's timing
    // reports come unevenly, and one burst landed 11 ms apart.
    const double bound_ms = GetParam().busy ? 15.0 : 5.0;
    for (const double ms : *apart_ms) EXPECT_LE(std::abs(ms), bound_ms);
}

std::string name_of(const ::testing::TestParamInfo<Alignment>& info) {
    return std::string(info.param.busy ? "Busy" : "Idle") + "For" +
           std::to_string(info.param.rounds * 30) + "s";
}

// For minutes: a suite of its own, as it holds the sound server that long.
INSTANTIATE_TEST_SUITE_P(IdleAndBusy, ChannelAlignment,
                         ::testing::Values(Alignment{.busy = false, .rounds = 1},
                                           Alignment{.busy = true, .rounds = 1}),
                         name_of);
INSTANTIATE_TEST_SUITE_P(ForMinutes, ChannelAlignment,
                         ::testing::Values(Alignment{.busy = false, .rounds = 4}), name_of);

}  // namespace
}  // namespace kalmora::recording
