/*
 * Exercises voice detection at three levels: the C bridge over the real detector, the EnergyGauge
 * that judges level over a window, and VoiceJudge. VoiceJudge turns 16-bit chunks into float
 * blocks for whatever detector its VadCell holds, and falls back to the gauge when the cell is
 * empty or the detector keeps failing. ScriptedDetector supplies a DetectorOps table driven by a
 * script, so the two-in-a-row rule, block carrying, failure handling and releases can be counted
 * exactly. The warm-up tests check that failures leave the cell empty, that the first bridge
 * published stays, and that a judge built earlier engages on its next chunk.
 */
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/vad.hpp"
#include "audio/wav.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::audio {
namespace {

using Samples = std::vector<std::int16_t>;
// Detector calls take whole blocks of this many samples; the carrying test pins it at 4 096, since
// 3 000 + 1 096 samples fill one block and leave 1 904 over.
constexpr std::size_t kBlock = SPEECH_VAD_BLOCK_SAMPLES;

// A chunk of n identical samples, so its RMS level is exactly |value| and the gauge thresholds
// below can be hit to the unit.
Samples constant(std::size_t n, std::int16_t value) {
    return Samples(n, value);
}

// The ASSERT returns only from this helper, so the calling test goes on and relies on its later
// read_wav check to stop when a tool failed.
void shell(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// ---- the C interface over the real detector ----

TEST(SpeechBridge, RefusesMisuseAndAlwaysSetsTheOutputs) {
    SpeechBridge* bridge = speech_bridge_create();
    ASSERT_NE(bridge, nullptr);
    std::vector<float> block(kBlock, 0.0F);
    // The outputs start as non-null junk and n as 7, so the checks below prove that a refused call
    // resets every output rather than leaving it untouched.
    float* p = reinterpret_cast<float*>(1);
    std::uint8_t* v = reinterpret_cast<std::uint8_t*>(1);
    double* t = reinterpret_cast<double*>(1);
    std::uint32_t n = 7;
    // Processing before speech_vad_initialize is refused.
    EXPECT_NE(speech_vad_process_samples(bridge, block.data(), kBlock, &p, &v, &t, &n), 0)
        << "not initialised";
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(n, 0U);
    // A NaN threshold and one above 1 are refused; the 0.5 accepted next is also the cut used for
    // the voice flags below.
    EXPECT_NE(speech_vad_initialize(bridge, std::nanf("")), 0);
    EXPECT_NE(speech_vad_initialize(bridge, 1.5F), 0);
    ASSERT_EQ(speech_vad_initialize(bridge, 0.5F), 0);
    // 4 000 samples are not a multiple of the block size, so the call fails.
    EXPECT_NE(speech_vad_process_samples(bridge, block.data(), 4000, &p, &v, &t, &n), 0)
        << "not whole blocks";
    // A zero count is accepted and yields no results; freeing whatever outputs it set must still
    // be allowed.
    ASSERT_EQ(speech_vad_process_samples(bridge, block.data(), 0, &p, &v, &t, &n), 0);
    EXPECT_EQ(n, 0U);
    speech_vad_free_result(p, v, t, n);

    // Three silent blocks, with one NaN and one huge sample in the first.
    block.resize(3 * kBlock, 0.0F);
    block[5] = std::nanf("");  // bad input is clamped, never undefined
    block[6] = 1e9F;
    ASSERT_EQ(speech_vad_process_samples(bridge, block.data(), 3 * kBlock, &p, &v, &t, &n), 0);
    ASSERT_EQ(n, 3U);
    // Each block gets a probability in [0, 1], a voice flag set exactly when that probability
    // reaches the 0.5 threshold, and a non-negative value in t.
    for (std::uint32_t i = 0; i < n; ++i) {
        EXPECT_GE(p[i], 0.0F);
        EXPECT_LE(p[i], 1.0F);
        EXPECT_EQ(v[i] != 0, p[i] >= 0.5F);
        EXPECT_GE(t[i], 0.0);
    }
    speech_vad_free_result(p, v, t, n);
    // Freeing with null pointers and a zero count is accepted.
    speech_vad_free_result(nullptr, nullptr, nullptr, 0);
    speech_bridge_cleanup(bridge);
    // After cleanup the bridge counts as uninitialised again, so processing fails; destroy is
    // still needed to release it.
    EXPECT_NE(speech_vad_process_samples(bridge, block.data(), kBlock, &p, &v, &t, &n), 0);
    speech_bridge_destroy(bridge);
}

// Speech made by espeak-ng between stretches of quiet and of noise: speech blocks are flagged,
// the others mostly not. Labels come from the clean speech's level.
TEST(SpeechBridge, SeparatesSpeechFromSilenceAndNoise) {
    test::TempDir dir;
    const auto speech_file = dir / "speech.wav";
    const auto noise_file = dir / "noise.wav";
    // espeak-ng writes WAV to stdout and sox resamples it to the 16 kHz, 16-bit mono layout the
    // detector blocks assume.
    shell(
        "espeak-ng -v en-us 'Good morning everyone, let us start with the numbers of the last "
        "quarter and then talk about the plans for next year.' --stdout | sox -t wav - -r 16000 "
        "-b 16 -c 1 '" +
        speech_file.string() + "'");
    // 40 s of pink noise, more than the mixed signal needs (checked below); -R makes sox's output
    // repeatable from run to run.
    shell("sox -R -n -r 16000 -b 16 -c 1 '" + noise_file.string() +
          "' synth 40 pinknoise vol 0.01");
    auto speech = read_wav(speech_file);
    auto noise = read_wav(noise_file);
    ASSERT_TRUE(speech && noise);

    // 2 s of faint noise, the speech, 4 s of faint noise, 4 s of louder noise (about 20 dB below
    // the speech), the speech again in that noise.
    std::vector<float> clean;
    // Appends silence to the clean track; noise is added only afterwards, so the clean track alone
    // decides each block's label.
    const auto quiet = [&](double seconds) {
        clean.insert(clean.end(), std::size_t(seconds * 16000), 0.0F);
    };
    const auto talk = [&] {
        // Scales 16-bit samples into [-1, 1): -32768 becomes -1.0.
        for (const auto s : speech->samples) clean.push_back(s / 32768.0F);
    };
    quiet(2.0);
    talk();
    quiet(4.0);
    // First sample of the louder noise; from here the noise is multiplied by 10, which is 20 dB
    // up.
    const std::size_t loud_from = clean.size();
    quiet(4.0);
    talk();
    quiet(1.0);
    // Cut to whole blocks, since the bridge refuses a partial one.
    clean.resize(clean.size() / kBlock * kBlock);
    ASSERT_LE(clean.size(), noise->samples.size());
    std::vector<float> signal(clean.size());
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const float gain = i >= loud_from ? 10.0F : 1.0F;
        signal[i] = clean[i] + gain * noise->samples[i] / 32768.0F;
    }

    SpeechBridge* bridge = speech_bridge_create();
    ASSERT_EQ(speech_vad_initialize(bridge, 0.5F), 0);
    float* p = nullptr;
    std::uint8_t* v = nullptr;
    double* t = nullptr;
    std::uint32_t n = 0;
    ASSERT_EQ(speech_vad_process_samples(bridge, signal.data(),
                                         static_cast<std::uint32_t>(signal.size()), &p, &v, &t, &n),
              0);
    // One result per block.
    ASSERT_EQ(n, signal.size() / kBlock);
    int speech_blocks = 0, speech_hits = 0, other_blocks = 0, other_hits = 0;
    // The detector learns the noise floor for about a second at its start and after a step in
    // the noise; those blocks are not judged.
    const auto learning = [&](std::size_t b) {
        const std::size_t at = b * kBlock;
        // Skips the first 16 000 samples (1 s at 16 kHz) and the 40 000 samples (2.5 s) after the
        // noise step.
        return at < 16'000 || (at >= loud_from && at < loud_from + 40'000);
    };
    for (std::uint32_t b = 0; b < n; ++b) {
        if (learning(b)) continue;
        double energy = 0.0;
        for (std::size_t i = 0; i < kBlock; ++i)
            energy += clean[b * kBlock + i] * clean[b * kBlock + i];
        const double level = std::sqrt(energy / kBlock);
        // RMS above 0.03 of full scale on the clean track counts as speech and exactly 0 as no
        // speech; blocks in between belong to neither group and are not judged.
        if (level > 0.03) {
            ++speech_blocks;
            speech_hits += v[b] != 0;
        } else if (level == 0.0) {
            ++other_blocks;
            other_hits += v[b] != 0;
        }
    }
    speech_vad_free_result(p, v, t, n);
    speech_bridge_cleanup(bridge);
    speech_bridge_destroy(bridge);
    ASSERT_GE(speech_blocks, 10);
    ASSERT_GE(other_blocks, 10);
    // At least 80 % of speech blocks must be flagged, and at most 20 % of the others.
    EXPECT_GE(speech_hits * 10, speech_blocks * 8) << speech_hits << " of " << speech_blocks;
    EXPECT_LE(other_hits * 10, other_blocks * 2) << other_hits << " of " << other_blocks;
}

// ---- the energy gauge ----

TEST(EnergyGauge, JudgesTheLevelOverItsWindow) {
    // Each case feeds its chunks to a fresh gauge and expects one verdict per chunk.
    struct Case {
        std::vector<Samples> chunks;
        std::vector<GaugeVerdict> verdicts;
    };
    // 16 000 samples at RMS 250 or more, of either sign, are Voice, and 249 is Silence; a window
    // not yet full is Undecided. In the last case the first chunk's 4 000 extra samples are not
    // kept: otherwise 4 000 + 15 999 would fill the window at the second chunk, yet only the third
    // chunk's single sample brings it to 16 000.
    const std::vector<Case> cases = {
        {{constant(16'000, 250)}, {GaugeVerdict::Voice}},
        {{constant(16'000, -250)}, {GaugeVerdict::Voice}},
        {{constant(16'000, 249)}, {GaugeVerdict::Silence}},
        // Loud then silent halves are judged together: sqrt(400^2 / 2) = 283, sqrt(300^2 / 2) =
        // 212.
        {{constant(8'000, 400), constant(8'000, 0)},
         {GaugeVerdict::Undecided, GaugeVerdict::Voice}},
        {{constant(8'000, 300), constant(8'000, 0)},
         {GaugeVerdict::Undecided, GaugeVerdict::Silence}},
        // A verdict empties the window.
        {{constant(20'000, 1000), constant(15'999, 1000), constant(1, 0)},
         {GaugeVerdict::Voice, GaugeVerdict::Undecided, GaugeVerdict::Voice}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EnergyGauge gauge;
        for (std::size_t c = 0; c < cases[i].chunks.size(); ++c) {
            EXPECT_EQ(gauge.feed(cases[i].chunks[c]), cases[i].verdicts[c])
                << "case " << i << " chunk " << c;
        }
    }
}

// ---- a scripted detector for the decision and the warm-up ----

// Each call takes the next step of its script: a voice flag, or a failure.
struct ScriptedDetector {
    enum Step { Voice, Quiet, Fail };

    // Builds a DetectorOps table whose callbacks record into this object; the handle they pass
    // around is this object's address, which no callback dereferences. create_fails makes create
    // return null, and init_result is what initialize returns.
    std::shared_ptr<const DetectorOps> ops(bool create_fails = false, int init_result = 0) {
        auto o = std::make_shared<DetectorOps>();
        o->create = [this, create_fails]() -> SpeechBridge* {
            return create_fails ? nullptr : reinterpret_cast<SpeechBridge*>(this);
        };
        o->initialize = [this, init_result](SpeechBridge*, float threshold) {
            std::lock_guard lock(mutex);
            thresholds.push_back(threshold);
            return init_result;
        };
        // Clears the outputs first, as the real bridge does on a refusal, records the block, then
        // takes the next step, Quiet once the script runs out; Fail returns 1 with nothing
        // allocated, and other steps return one result allocated with new[].
        o->process = [this](SpeechBridge*, const float* samples, std::uint32_t count, float** p,
                            std::uint8_t** v, double** t, std::uint32_t* n) {
            std::lock_guard lock(mutex);
            *p = nullptr;
            *v = nullptr;
            *t = nullptr;
            *n = 0;
            blocks.emplace_back(samples, samples + count);
            const Step step = script.empty() ? Quiet : script.front();
            if (!script.empty()) script.pop_front();
            if (step == Fail) return 1;
            *p = new float[1]{step == Voice ? 0.9F : 0.1F};
            *v = new std::uint8_t[1]{step == Voice ? std::uint8_t{1} : std::uint8_t{0}};
            *t = new double[1]{0.001};
            *n = 1;
            return 0;
        };
        // Counts each release and deletes the arrays that process allocated.
        o->free_result = [this](float* p, std::uint8_t* v, double* t, std::uint32_t) {
            std::lock_guard lock(mutex);
            ++frees;
            delete[] p;
            delete[] v;
            delete[] t;
        };
        o->cleanup = [this](SpeechBridge*) {
            std::lock_guard lock(mutex);
            ++cleanups;
        };
        o->destroy = [this](SpeechBridge*) {
            std::lock_guard lock(mutex);
            ++destroys;
        };
        return o;
    }

    // Guards every field, because warm-up may run these callbacks on another thread while the test
    // thread drives the judge.
    std::mutex mutex;
    std::deque<Step> script;
    std::vector<std::vector<float>> blocks;
    std::vector<float> thresholds;
    int frees = 0, cleanups = 0, destroys = 0;
};

// One chunk of one block per script step. A failed block neither counts as voiced nor breaks a
// run, so Voice, Fail, Voice reaches true on the third chunk, while a Quiet block in between
// resets the run.
TEST(VoiceJudge, NeedsTwoVoicedFramesInARow) {
    using S = ScriptedDetector;
    struct Case {
        std::string name;
        std::deque<S::Step> script;
        std::vector<bool> expected;  // one chunk of one block per step
    };
    const std::vector<Case> cases = {
        {"two in a row across chunks", {S::Voice, S::Voice, S::Voice}, {false, true, true}},
        {"voiced, quiet, voiced", {S::Voice, S::Quiet, S::Voice}, {false, false, false}},
        {"a failure does not break the run", {S::Voice, S::Fail, S::Voice}, {false, false, true}},
    };
    for (const auto& c : cases) {
        ScriptedDetector detector;
        detector.script = c.script;
        VadCell cell;
        // The scripted detector is published into the cell before the judge is built, so the judge
        // engages it from the first chunk.
        warm_up_vad_into(cell, detector.ops());
        VoiceJudge judge(cell, false);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(judge.judge(constant(kBlock, 0), {}), c.expected[i])
                << c.name << " chunk " << i;
        }
        // Every successful result is released exactly once; a failed call allocates nothing to
        // free.
        EXPECT_EQ(detector.frees,
                  3 - static_cast<int>(std::count(c.script.begin(), c.script.end(), S::Fail)));
    }
}

// Each chunk joins the samples carried from the previous one, and as many whole blocks as that
// fills go to the detector.
TEST(VoiceJudge, FeedsWholeBlocksAndCarriesTheRest) {
    ScriptedDetector detector;
    VadCell cell;
    warm_up_vad_into(cell, detector.ops());
    VoiceJudge judge(cell, false);
    Samples first(3'000), second(3'000);
    for (std::size_t i = 0; i < 3'000; ++i) {
        first[i] = static_cast<std::int16_t>(i);
        second[i] = static_cast<std::int16_t>(-32768 + static_cast<int>(i));
    }
    // 3 000 samples are under one block, so nothing is sent yet.
    judge.judge(first, {});
    EXPECT_TRUE(detector.blocks.empty());
    // 3 000 + 3 000 = 6 000: one block of the 3 000 carried samples and this chunk's first 1 096,
    // leaving 1 904 carried.
    judge.judge(second, {});
    ASSERT_EQ(detector.blocks.size(), 1U);
    const auto& block = detector.blocks[0];
    ASSERT_EQ(block.size(), kBlock);
    // Samples are divided by 32768, so -32768 becomes exactly -1.0 at the seam.
    EXPECT_EQ(block[2'999], 2999.0F / 32768.0F);
    EXPECT_EQ(block[3'000], -1.0F);
    EXPECT_EQ(block[4'095], (-32768.0F + 1095.0F) / 32768.0F);
    judge.judge(constant(2'192, 0), {});  // 1904 carried + 2192 = one more block
    EXPECT_EQ(detector.blocks.size(), 2U);
    // The next block starts where the carry began, at second[1 096].
    EXPECT_EQ(detector.blocks[1][0], (-32768.0F + 1096.0F) / 32768.0F);
}

// One chunk whose four blocks all fail drops the detector for this judge; the two Voice steps left
// in the script are never taken.
TEST(VoiceJudge, GivesUpADetectorThatKeepsFailing) {
    test::LogRecorder logs;
    ScriptedDetector detector;
    detector.script = {ScriptedDetector::Fail, ScriptedDetector::Fail,  ScriptedDetector::Fail,
                       ScriptedDetector::Fail, ScriptedDetector::Voice, ScriptedDetector::Voice};
    VadCell cell;
    warm_up_vad_into(cell, detector.ops());
    VoiceJudge judge(cell, false);
    EXPECT_FALSE(judge.judge(constant(4 * kBlock, 300), {}));
    EXPECT_FALSE(judge.detector_engaged());
    EXPECT_EQ(logs.count("vad.process_failed"), 4U);
    // Each failure is logged, the drop only once.
    ASSERT_EQ(logs.count("vad.dropped; energy gauge governs auto-stop"), 1U);
    EXPECT_EQ(logs.named("vad.process_failed")[0]["fields"]["error"],
              "bridge error: VAD process samples failed");
    // From now on the gauge judges: a loud second is speech, and the detector is not asked again.
    EXPECT_TRUE(judge.judge(constant(16'000, 300), {}));
    EXPECT_FALSE(judge.judge(constant(16'000, 10), {}));
    // Still four: the detector got no block after it was dropped.
    EXPECT_EQ(detector.blocks.size(), 4U);
}

// The detector here flags nothing. While it is engaged, a loud second argument alone gives true
// and a silent one false; with an empty cell only the first argument is judged by level, so loud
// second samples give false and loud first samples true.
TEST(VoiceJudge, SystemLevelCountsOnlyWithTheDetector) {
    ScriptedDetector detector;  // flags nothing
    VadCell with_detector;
    warm_up_vad_into(with_detector, detector.ops());
    VadCell empty;
    const Samples silent = constant(16'000, 0);
    const Samples loud = constant(16'000, 300);

    VoiceJudge engaged(with_detector, true);
    EXPECT_TRUE(engaged.judge(silent, loud));
    EXPECT_FALSE(engaged.judge(silent, silent));

    VoiceJudge gauge_only(empty, true);
    EXPECT_FALSE(gauge_only.judge(silent, loud));
    EXPECT_TRUE(gauge_only.judge(loud, silent));
}

// ---- warm-up ----

TEST(WarmUp, FailuresLeaveTheCellEmptyAndAreLogged) {
    // A failing create releases nothing; a failing initialize releases the created bridge once
    // through cleanup and destroy.
    struct Case {
        bool create_fails;
        int init_result;
        std::string error;
        int released;
    };
    const std::vector<Case> cases = {
        {true, 0, "bridge error: Failed to create bridge", 0},
        {false, 3, "bridge error: Failed to initialize VAD", 1},
    };
    for (const auto& c : cases) {
        test::LogRecorder logs;
        ScriptedDetector detector;
        VadCell cell;
        warm_up_vad_into(cell, detector.ops(c.create_fails, c.init_result));
        // Neither failure publishes a bridge.
        EXPECT_EQ(cell.get(), nullptr);
        const auto warned = logs.named("vad.init_failed; energy gauge governs auto-stop");
        ASSERT_EQ(warned.size(), 1U);
        EXPECT_EQ(warned[0]["fields"]["error"], c.error);
        EXPECT_EQ(warned[0]["level"], "WARN");
        EXPECT_EQ(logs.count("vad.ready"), 0U);
        EXPECT_EQ(detector.cleanups, c.released);
        EXPECT_EQ(detector.destroys, c.released);
        // Every recording then judges by level.
        VoiceJudge judge(cell, false);
        // 16 000 samples at 250 reach the gauge's Voice level.
        EXPECT_TRUE(judge.judge(constant(16'000, 250), {}));
        EXPECT_FALSE(judge.detector_engaged());
    }
}

// A second warm-up still initialises and logs vad.ready, then releases its own bridge because the
// cell already holds the first.
TEST(WarmUp, CellKeepsTheFirstBridgeAndReleasesLaterOnes) {
    test::LogRecorder logs;
    ScriptedDetector first, second;
    VadCell cell;
    warm_up_vad_into(cell, first.ops());
    const auto published = cell.get();
    ASSERT_NE(published, nullptr);
    // The warm-up initialises with a 0.5 threshold.
    EXPECT_EQ(first.thresholds, std::vector<float>{0.5F});
    warm_up_vad_into(cell, second.ops());
    EXPECT_EQ(cell.get(), published);
    EXPECT_EQ(second.cleanups, 1);
    EXPECT_EQ(second.destroys, 1);
    EXPECT_EQ(first.cleanups, 0);
    EXPECT_EQ(logs.count("vad.ready"), 2U);
}

// A slow initialisation: recordings judge by level until the bridge is published, then engage it
// on their next chunk.
TEST(WarmUp, GaugeJudgesUntilTheDetectorIsReady) {
    ScriptedDetector detector;
    detector.script = {ScriptedDetector::Voice, ScriptedDetector::Voice};
    // A copy of the scripted table, so initialize can be wrapped while the other callbacks stay
    // the scripted ones.
    auto ops = std::make_shared<DetectorOps>(*detector.ops());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    auto inner = ops->initialize;
    // Signals that warm-up reached initialize, then blocks until the test releases it, which keeps
    // the cell empty meanwhile.
    ops->initialize = [&, inner](SpeechBridge* handle, float threshold) {
        entered.set_value();
        released.wait();
        return inner(handle, threshold);
    };
    VadCell cell;
    std::thread warm([&] { warm_up_vad_into(cell, ops); });
    // From here the warm-up thread is parked inside initialize.
    entered.get_future().wait();

    VoiceJudge judge(cell, false);
    // 16 000 samples at 400 are Voice by level while the cell is empty.
    EXPECT_TRUE(judge.judge(constant(16'000, 400), {}));
    EXPECT_FALSE(judge.detector_engaged());
    release.set_value();
    warm.join();
    // The first chunk after publication engages the detector; a single Voice block is not yet two
    // in a row.
    EXPECT_FALSE(judge.judge(constant(kBlock, 0), {}));
    EXPECT_TRUE(judge.detector_engaged());
    // The second Voice block completes two in a row.
    EXPECT_TRUE(judge.judge(constant(kBlock, 0), {}));
}

// The real detector, published once for the process, shared by two writers at the same time.
TEST(WarmUp, RealDetectorIsPublishedAndSharedSafely) {
    test::LogRecorder logs;
    // Starts the warm-up of the process-wide cell on its own thread.
    spawn_vad_warm_up();
    {
        // A writer looking at the cell while the warm-up publishes it.
        VoiceJudge judge(vad_bridge_cell(), false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls for up to 30 s, feeding a block each round so the judge looks at the cell while it
        // may be filled.
        while (!judge.detector_engaged() && std::chrono::steady_clock::now() < deadline) {
            judge.judge(constant(kBlock, 100), {});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(judge.detector_engaged());
    }
    ASSERT_NE(vad_bridge_cell().get(), nullptr);
    // Logged by the warm-up thread right after publishing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (logs.count("vad.ready") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Exactly one vad.ready, since the process cell was warmed once.
    EXPECT_EQ(logs.count("vad.ready"), 1U);

    // Each thread builds its own judge on the shared cell and feeds ten blocks of noise in [-1000,
    // 1000] as both inputs; rand_r keeps its seed per thread, so both threads draw the same
    // sequence without sharing generator state.
    const auto chatter = [] {
        VoiceJudge judge(vad_bridge_cell(), true);
        Samples noise(kBlock);
        unsigned seed = 7;
        for (int round = 0; round < 10; ++round) {
            for (auto& s : noise)
                s = static_cast<std::int16_t>(static_cast<int>(rand_r(&seed) % 2001) - 1000);
            judge.judge(noise, noise);
        }
        return judge.detector_engaged();
    };
    auto a = std::async(std::launch::async, chatter);
    auto b = std::async(std::launch::async, chatter);
    // Both judges must end engaged on the one shared bridge.
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
}

}  // namespace
}  // namespace kalmora::audio
