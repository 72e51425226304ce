/*
 * Exercises the silence auto-stop of recordings: the pure decision judge_silence, the
 * minute-to-millisecond threshold, the warning payload, and the monitor that polls a recording's
 * silence and emits warning, cleared and stop events. CollectedEvents takes the place of the event
 * sink, so each test can wait for an event and then compare the exact sequence. Monitor tests
 * first turn auto-stop off so the start launches no monitor of its own. They then run one by hand
 * in a background thread and steer it through the shared last-voice atomic. The later tests let
 * the start launch the monitor from context.silence.
 */
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "db/recordings.hpp"
#include "recording/silence.hpp"
#include "settings/store.hpp"
#include "support/log_capture.hpp"
#include "support/recorder_fixture.hpp"

namespace kalmora::recording {
namespace {

using namespace std::chrono_literals;
using Event = std::pair<std::string, nlohmann::ordered_json>;

// Upper bound for every wait_for; waits end as soon as the event arrives, so this only limits a
// test that would otherwise hang.
constexpr auto kDeadline = 30s;

// Events sink that can be shared across threads: emit may run on the monitor's thread while the
// test thread reads, so every access goes through mutex_, and each emit wakes wait_for.
class CollectedEvents : public Events {
  public:
    void emit(std::string_view name, nlohmann::ordered_json payload) override {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(std::string(name), std::move(payload));
        changed_.notify_all();
    }
    // Returns a copy, so callers can index it without holding the lock.
    std::vector<Event> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Waits (generously) until `name` has been seen `count` times.
    bool wait_for(const std::string& name, std::size_t count = 1) const {
        std::unique_lock lock(mutex_);
        // The predicate recounts the whole list on each wake-up; the result is false only if the
        // deadline passes before count matches appear.
        return changed_.wait_for(lock, kDeadline, [&] {
            std::size_t found = 0;
            for (const auto& event : seen_) found += event.first == name ? 1 : 0;
            return found >= count;
        });
    }

  private:
    // Mutable so the const seen and wait_for can still lock and wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> seen_;
};

TEST(SilenceJudge, DecidesByThresholdGraceAndStandingWarning) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Each row is silence, threshold, grace, already warned, expected step. Below the threshold a
    // standing warning is cleared and otherwise nothing happens. From the threshold up to
    // threshold plus grace a warning is issued once. At threshold plus grace the recording stops
    // whether warned or not: 79'999 < 60'000 + 20'000 warns, 80'000 stops.
    const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, bool, SilenceStep>>
        cases{
            {0, 60'000, 20'000, false, SilenceStep::None},
            {59'999, 60'000, 20'000, false, SilenceStep::None},
            {59'999, 60'000, 20'000, true, SilenceStep::Clear},
            {60'000, 60'000, 20'000, false, SilenceStep::Warn},
            {60'000, 60'000, 20'000, true, SilenceStep::None},
            {79'999, 60'000, 20'000, false, SilenceStep::Warn},
            {80'000, 60'000, 20'000, false, SilenceStep::Stop},
            {80'000, 60'000, 20'000, true, SilenceStep::Stop},
            // The end of the grace time saturates instead of wrapping round to a small number.
            {kMax - 1, kMax - 5, 20'000, false, SilenceStep::Warn},
            {kMax, kMax - 5, 20'000, true, SilenceStep::Stop},
        };
    // For the saturating rows, kMax - 5 + 20'000 sticks at kMax, so a silence of kMax - 1 still
    // warns and kMax stops. The failure message names the row.
    for (const auto& [silence, threshold, grace, warned, expected] : cases) {
        EXPECT_EQ(judge_silence(silence, threshold, grace, warned), expected)
            << silence << " " << threshold << " " << warned;
    }
}

// Zero minutes is treated as one, and the default minute is 60'000 ms. The largest 32-bit count
// times 60'000 is about 2.6e14, which the 64-bit result holds exactly. The optional per_minute
// shrinks the minute, here to 250 ms.
TEST(SilenceThreshold, CountsZeroMinutesAsOneWithoutOverflow) {
    EXPECT_EQ(silence_threshold_ms(0), 60'000u);
    EXPECT_EQ(silence_threshold_ms(1), 60'000u);
    EXPECT_EQ(silence_threshold_ms(3), 180'000u);
    EXPECT_EQ(silence_threshold_ms(std::numeric_limits<std::uint32_t>::max()),
              4'294'967'295ULL * 60'000ULL);
    EXPECT_EQ(silence_threshold_ms(0, {.per_minute = 250ms}), 250u);
}

TEST(SilenceWarning, NamesTheRecordingAndTheGraceSeconds) {
    // The grace is reported in whole seconds: 20'000 ms becomes 20.
    EXPECT_EQ(silence_warning_payload("abc", 20'000).dump(), R"({"id":"abc","graceSeconds":20})");
}

class SilenceMonitorTest : public test::RecorderFixture<CollectedEvents> {
  protected:
    // Saves both auto-stop settings; with on false the start launches no monitor, so the test's
    // own monitor is the only one. An ASSERT in this void helper returns only from the helper, but
    // the test is still marked failed.
    void set_auto_stop(bool on, std::uint32_t minutes = 3) {
        settings::SettingsUpdate update;
        update.auto_stop_on_silence = on;
        update.auto_stop_silence_minutes = minutes;
        ASSERT_TRUE(settings::save_settings(context.settings, update));
    }

    // Starts a recording on the default input and returns its id, or an empty string after
    // recording the failure; callers check it with ASSERT_FALSE(id.empty()).
    std::string start() {
        auto id = runtime.block_on(start_recording(context, {.input_device_id = "system_default"}));
        EXPECT_TRUE(id) << id.error().display();
        return id ? *id : std::string();
    }
    // True only while the current recording is this id; false when nothing runs or when another
    // recording does.
    bool running(const std::string& id) {
        const auto current = runtime.block_on(current_recording(context));
        return current && current->id == id;
    }

    // A monitor of `id` that sees `silent_for` of silence while `last_voice` stays 0.
    SilenceMonitor monitor(const std::string& id, std::chrono::milliseconds silent_for) {
        // Backdating started by silent_for makes the monitor see that much elapsed time at once;
        // with a last voice at t ms the silence is silent_for minus t. Threshold 60 s and grace 20
        // s match the judge table, and the 10 ms check interval lets the test react within
        // milliseconds.
        return {.context = context,
                .id = id,
                .started = std::chrono::steady_clock::now() - silent_for,
                .last_voice_ms = last_voice,
                .threshold_ms = 60'000,
                .grace_ms = 20'000,
                .check_interval = 10ms};
    }
    // The monitor runs until it stops the recording or finds it gone, so it gets its own thread,
    // whose lambda owns the watch. Tests that call this must join, because destroying a joinable
    // std::thread terminates the program.
    void run_in_background(SilenceMonitor watch) {
        background_ = std::thread(
            [this, watch = std::move(watch)] { runtime.block_on(run_silence_monitor(watch)); });
    }
    // Returns once the monitor has ended.
    void join() {
        if (background_.joinable()) background_.join();
    }

    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& event : events->seen()) found.push_back(event.first);
        return found;
    }

    // Shared with each monitor, so the test can move the last voice while the monitor runs.
    std::shared_ptr<std::atomic<std::uint64_t>> last_voice =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::thread background_;
};

// Steps: 70 s of silence warns; a last voice beyond the clock makes the silence zero and clears;
// 30 s again warns a second time; 0 gives 100 s, past 80 s, which stops. Each store waits for the
// previous event, so no step is skipped between checks.
TEST_F(SilenceMonitorTest, WarnsClearsWarnsAgainAndStopsOnlyAfterTheGrace) {
    set_auto_stop(false);
    const auto id = start();
    ASSERT_FALSE(id.empty());
    // 100 s since the start: the voice 30 s in leaves 70 s of silence, inside the grace time.
    last_voice->store(30'000);
    run_in_background(monitor(id, 100s));
    ASSERT_TRUE(events->wait_for("recording:silence_warning"));
    last_voice->store(std::numeric_limits<std::uint64_t>::max());  // ahead of the clock: no silence
    ASSERT_TRUE(events->wait_for("recording:silence_cleared"));
    last_voice->store(30'000);
    ASSERT_TRUE(events->wait_for("recording:silence_warning", 2));
    last_voice->store(0);
    // The silence is now 100 s, past threshold plus grace, so the monitor stops the recording and
    // returns.
    join();

    // A clear comes right before the stop, and stopping leaves the recording awaiting consent.
    const std::vector<std::string> expected{
        "recording:started",         "recording:silence_warning", "recording:silence_cleared",
        "recording:silence_warning", "recording:silence_cleared", "recording:stopped",
        "recording:awaiting_consent"};
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(events->seen()[1].second, silence_warning_payload(id, 20'000));
    // The cleared event carries only the recording id.
    EXPECT_EQ(events->seen()[2].second, id);
    EXPECT_FALSE(running(id));
    // The stored row must agree with the events: the stop moved it to AwaitingConsent.
    auto row = db::get_recording(context.db, id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->state, db::RecordingState::AwaitingConsent);
}

// 90 s of silence is past 60 + 20 s at the first check, so the monitor goes straight to stopping
// with no warning, yet a cleared event still comes right before the stop.
TEST_F(SilenceMonitorTest, ClearsRightBeforeStoppingWhenSilenceJumpedPastBothLimits) {
    set_auto_stop(false);
    const auto id = start();
    ASSERT_FALSE(id.empty());
    run_in_background(monitor(id, 90s));
    join();
    const std::vector<std::string> expected{"recording:started", "recording:silence_cleared",
                                            "recording:stopped", "recording:awaiting_consent"};
    EXPECT_EQ(names(), expected);
}

TEST_F(SilenceMonitorTest, EndsQuietlyWhenItsRecordingIsGoneOrAnotherRuns) {
    set_auto_stop(false);
    const auto id = start();
    ASSERT_FALSE(id.empty());
    // Another recording runs: the first check ends the monitor, which stops nothing.
    runtime.block_on(run_silence_monitor(monitor("another", 90s)));
    EXPECT_TRUE(running(id));

    // Stopped by the user during the grace time: no clearing, no second stop.
    run_in_background(monitor(id, 70s));
    ASSERT_TRUE(events->wait_for("recording:silence_warning"));
    // The user's stop ends the recording while the monitor waits out the grace; its next check
    // finds the recording gone and it returns without emitting anything.
    ASSERT_TRUE(runtime.block_on(stop_recording(context)));
    join();
    const std::vector<std::string> expected{"recording:started", "recording:silence_warning",
                                            "recording:stopped", "recording:awaiting_consent"};
    EXPECT_EQ(names(), expected);
}

TEST_F(SilenceMonitorTest, KeepRecordingSetsTheSilenceBackToZero) {
    // Nothing runs: nothing to do.
    runtime.block_on(keep_recording(context));

    set_auto_stop(true, 0);  // counts as one minute, here of 2 s; the stop is far off
    // The threshold becomes 2 s and the stop 62 s away, so the test sees the warning and the clear
    // without racing a stop. The start reads these and launches the monitor itself.
    context.silence = {.check_interval = 20ms, .per_minute = 2s, .grace = 60s};
    const auto id = start();
    ASSERT_FALSE(id.empty());
    // Waits for the start's own monitor to warn after its 2 s threshold.
    ASSERT_TRUE(events->wait_for("recording:silence_warning"));
    // keep_recording sets the silence back below the threshold, so the standing warning is
    // cleared.
    runtime.block_on(keep_recording(context));
    ASSERT_TRUE(events->wait_for("recording:silence_cleared"));
    ASSERT_TRUE(runtime.block_on(stop_recording(context)));

    const std::vector<std::string> expected{"recording:started", "recording:silence_warning",
                                            "recording:silence_cleared", "recording:stopped",
                                            "recording:awaiting_consent"};
    EXPECT_EQ(names(), expected);
    // The payload reports the configured 60 s grace.
    EXPECT_EQ(events->seen()[1].second, silence_warning_payload(id, 60'000));
}

TEST_F(SilenceMonitorTest, TheStartWatchesASilentRecordingAndStopsIt) {
    set_auto_stop(true, 1);
    // One minute of 300 ms with a 1 s grace: the start's monitor stops a silent recording after
    // about 1.3 s, well inside the deadline.
    context.silence = {.check_interval = 20ms, .per_minute = 300ms, .grace = 1s};
    const auto id = start();
    ASSERT_FALSE(id.empty());
    // awaiting_consent is the last event of a stop, so once it arrives every event is in.
    ASSERT_TRUE(events->wait_for("recording:awaiting_consent"));
    // A source may hand a new listener a fragment of what it last played (PipeWire's remapped
    // sources do), which counts as voice: a warning it clears comes before the one that stops.
    auto seen = names();
    // Drops leading warning and clear pairs until five names remain. Started, warn, clear, warn,
    // clear, stopped, awaiting becomes the expected five; the size check keeps the one pair that
    // must stay.
    while (seen.size() > 5 && seen[1] == "recording:silence_warning" &&
           seen[2] == "recording:silence_cleared") {
        seen.erase(seen.begin() + 1, seen.begin() + 3);
    }
    const std::vector<std::string> expected{"recording:started", "recording:silence_warning",
                                            "recording:silence_cleared", "recording:stopped",
                                            "recording:awaiting_consent"};
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(running(id));
}

TEST_F(SilenceMonitorTest, NoMonitorWhenAutoStopIsOffOrTheSecondSettingsReadFails) {
    context.silence = {.check_interval = 10ms, .per_minute = 1ms, .grace = 1ms};
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable);
        // A fresh sink for each round, so names() shows only this round's events; the context must
        // point at it too.
        events = std::make_shared<CollectedEvents>();
        context.events = events;
        // Captures only this round's log lines.
        test::LogRecorder logs;
        if (readable) {
            set_auto_stop(false);
        } else {
            // Settings of their own that cannot be read; the device is given, so only the read
            // after the start touches them.
            auto broken = db::open_database(dir.path() / "broken.db");
            ASSERT_TRUE(broken);
            ASSERT_TRUE(broken->execute("DROP TABLE settings"));
            context.settings = *broken;
        }
        const auto id = start();
        ASSERT_FALSE(id.empty());
        // A monitor would have stopped this recording many times over by now.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(running(id));
        // With auto-stop off nothing is logged; a failed settings read after the start logs
        // exactly one warning, tagged with the recording, and the recording goes on unwatched.
        const auto unavailable = logs.named("audio.recording.auto_stop_unavailable");
        EXPECT_EQ(unavailable.size(), readable ? 0u : 1u);
        if (!readable && !unavailable.empty()) {
            EXPECT_EQ(unavailable[0]["fields"]["recording_id"], id);
            EXPECT_EQ(unavailable[0]["level"], "WARN");
        }
        ASSERT_TRUE(runtime.block_on(stop_recording(context)));
        const std::vector<std::string> expected{"recording:started", "recording:stopped",
                                                "recording:awaiting_consent"};
        EXPECT_EQ(names(), expected);
    }
}

}  // namespace
}  // namespace kalmora::recording
