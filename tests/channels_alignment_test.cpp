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

// Real-time timing: built outside the recording tests, so it does not run under ThreadSanitizer,
// whose slowdown leaves the capture threads behind real time.
TEST(ChannelAlignment, TheSameOnsetLandsInBothChannelsWithin5Milliseconds) {
    const test::AudioServerLock lock;
    ASSERT_TRUE(lock.held());
    test::TempDir dir;
    // One second of silence, then a loud burst.
    const auto burst = dir.path() / "burst.wav";
    ASSERT_EQ(std::system(("sox -n -r 48000 -b 16 -c 1 " + burst.string() +
                           " synth 0.4 sine 1000 vol 0.6 pad 1 0.3")
                              .c_str()),
              0);
    const auto quiet = dir.path() / "quiet.wav";
    ASSERT_EQ(std::system(("sox -n -r 48000 -b 16 -c 1 " + quiet.string() + " trim 0 0.5").c_str()),
              0);

    rt::Runtime runtime;
    auto pool = db::open_database(dir.path() / "kalmora.db");
    ASSERT_TRUE(pool) << pool.error().display();
    RecorderContext context{.data_dir = dir.path(), .db = *pool, .settings = *pool};
    context.audio = pulse::audio_backends();
    int played = -1;
    std::optional<Result<std::string>> id;
    {
        const test::BothSinks both;
        ASSERT_TRUE(both.loaded());
        const auto play = [&](const std::filesystem::path& sound) {
            return std::system(("paplay --latency-msec=10 -d " +
                                std::string(test::BothSinks::kName) + " " + sound.string())
                                   .c_str());
        };
        // Sinks that were idle take a moment to run steadily: wake them before recording.
        ASSERT_EQ(play(quiet), 0);
        id = runtime.block_on(start_recording(
            context, {.input_device_id = "system_default", .capture_system_audio = true}));
        ASSERT_TRUE(*id) << (*id).error().display();
        played = play(burst);
    }
    auto stopped = runtime.block_on(stop_recording(context));
    ASSERT_EQ(played, 0);
    ASSERT_TRUE(stopped) << stopped.error().display();

    const auto apart_ms = test::channel_offset_ms(dir.path() / "recordings" / (**id + ".wav"));
    ASSERT_TRUE(apart_ms) << "the burst did not reach both channels";
    std::printf("channel offset: %.2f ms\n", *apart_ms);
    EXPECT_LE(*apart_ms, 5.0);
}

}  // namespace
}  // namespace kalmora::recording
