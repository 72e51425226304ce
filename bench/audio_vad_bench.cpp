// Calibrates and measures the voice-activity detector on a labelled signal: espeak-ng speech with
// gaps, under several kinds of noise made by sox. Needs espeak-ng and sox on PATH.
//
// Blocks of 4096 samples are labelled from the clean speech: speech when at least half of their
// 16 ms frames carry speech, non-speech when none does; blocks in between are not scored.
// Prints recall and false positives at the threshold 0.5 per condition, the threshold that
// maximises recall minus false-positive rate over all conditions, and the cost per second.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "audio/vad_bridge.h"
#include "audio/vad_calibration.hpp"
#include "audio/wav.hpp"

namespace {

namespace fs = std::filesystem;
using kalmora::audio::read_wav;
using kalmora::audio::vad_calibration::kFrameSamples;
// The voice detector returns its probabilities per block of this many samples, and labels, scores
// and mixing all count in these blocks.
constexpr std::size_t kBlock = SPEECH_VAD_BLOCK_SAMPLES;
constexpr double kRate = 16'000.0;

// Any nonzero status from the shell ends the whole bench, so a missing espeak-ng or sox stops it
// at once.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Only 16 kHz mono is accepted. Samples are scaled by 1/32768, so -32768 becomes -1.0 and 32767
// becomes just under 1.
std::vector<float> load(const fs::path& file) {
    auto wav = read_wav(file);
    if (!wav || wav->spec.sample_rate != 16'000 || wav->spec.channels != 1) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        std::exit(1);
    }
    std::vector<float> out(wav->samples.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = wav->samples[i] / 32768.0F;
    return out;
}

// The text goes in double quotes and the path in single quotes for the shell. sox turns
// espeak-ng's output into 16 kHz, 16-bit mono. n keeps each clip's file apart.
std::vector<float> speak(const fs::path& dir, const std::string& voice, const std::string& text,
                         int n) {
    const fs::path file = dir / ("speech" + std::to_string(n) + ".wav");
    run("espeak-ng -v " + voice + " \"" + text +
        "\" --stdout | sox -t wav - -r 16000 -b 16 -c 1 '" + file.string() + "'");
    return load(file);
}

// sox's -R makes the noise repeatable between runs. main asks for one second more than the signal,
// so every mixed sample has noise under it.
std::vector<float> noise(const fs::path& dir, const std::string& colour, double seconds) {
    const fs::path file = dir / (colour + ".wav");
    run("sox -R -n -r 16000 -b 16 -c 1 '" + file.string() + "' synth " + std::to_string(seconds) +
        " " + colour + "noise vol 0.5");
    return load(file);
}

double rms(const float* x, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += double{x[i]} * x[i];
    return std::sqrt(sum / static_cast<double>(n));
}

enum class Label { Speech, NonSpeech, Edge };

struct Signal {
    std::vector<float> speech;  // clean
    std::vector<Label> labels;  // per block
    double speech_rms = 0.0;    // over speech frames
};

// Builds the clean signal: gaps[0] of silence, then each line followed by gaps[i + 1], which is
// why gaps has one entry more than lines. Each block is then labelled from the frames that reach
// the level threshold.
Signal build(const fs::path& dir) {
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"en-us",
         "The quarterly numbers look better than we expected, mostly thanks to the new contracts."},
        {"de", "Wir sollten den Termin mit dem Kunden auf naechste Woche verschieben."},
        {"en-gb+f3", "Could you send me the minutes of the last meeting before Friday?"},
        {"de+m3", "Die Lieferung ist angekommen, aber zwei Kartons waren beschaedigt."},
        {"en-us+m5", "Yes."},
        {"en-gb", "I think the budget for the second half of the year needs another look."},
        {"de+f2", "Hallo, koennen Sie mich hoeren? Die Verbindung ist sehr schlecht."},
        {"en-us+f4", "Let us take a short break and continue in ten minutes."},
    };
    const std::vector<double> gaps = {1.5, 0.6, 3.0, 12.0, 0.8, 5.0, 2.0, 7.5, 4.0};
    Signal s;
    const auto silence = [&](double seconds) {
        s.speech.insert(s.speech.end(), static_cast<std::size_t>(seconds * kRate), 0.0F);
    };
    silence(gaps[0]);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto clip = speak(dir, lines[i].first, lines[i].second, static_cast<int>(i));
        s.speech.insert(s.speech.end(), clip.begin(), clip.end());
        silence(gaps[i + 1]);
    }
    // Drops the tail past the last whole block, so every block below has exactly kBlock samples.
    s.speech.resize((s.speech.size() / kBlock) * kBlock);

    double speech_energy = 0.0;
    std::size_t speech_frames = 0;
    for (std::size_t b = 0; b < s.speech.size() / kBlock; ++b) {
        std::size_t active = 0;
        // Each block is cut into frames of kFrameSamples. Only frames at or above the level add to
        // the speech energy, so silence does not dilute speech_rms.
        for (std::size_t f = 0; f < kBlock / kFrameSamples; ++f) {
            const double level = rms(&s.speech[b * kBlock + f * kFrameSamples], kFrameSamples);
            if (level >= 0.01) {  // -40 dBFS
                ++active;
                speech_energy += level * level;
                ++speech_frames;
            }
        }
        // With 16 frames per block, 8 or more active frames make Speech, none makes NonSpeech, and
        // 1 to 7 make Edge, which score skips.
        s.labels.push_back(active * 2 >= kBlock / kFrameSamples ? Label::Speech
                           : active == 0                        ? Label::NonSpeech
                                                                : Label::Edge);
    }
    // This is the RMS over active frames only: the root of the mean of their squared levels.
    s.speech_rms = std::sqrt(speech_energy / static_cast<double>(speech_frames));
    return s;
}

// The noise level is set against speech_rms before speech_gain is applied. The quiet condition's
// gain of 0.1 therefore lowers the speech by 20 dB while the noise stays 40 dB under unity-gain
// speech.
struct Condition {
    std::string name;
    double speech_gain;  // linear
    const std::vector<float>* noise;
    double snr_db;  // noise level against the speech at unity gain
};

// Creates a fresh bridge with threshold 0.5 for each condition and feeds it whole blocks only.
// Only the processing loop is timed, and that time is added to seconds_spent so the cost covers
// all conditions. score pairs out[b] with block b's label.
std::vector<float> probabilities_of(const std::vector<float>& signal, double& seconds_spent) {
    SpeechBridge* bridge = speech_bridge_create();
    if (bridge == nullptr || speech_vad_initialize(bridge, 0.5F) != 0) std::exit(1);
    std::vector<float> out;
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at + kBlock <= signal.size(); at += kBlock) {
        float* p = nullptr;
        std::uint8_t* v = nullptr;
        double* t = nullptr;
        std::uint32_t n = 0;
        if (speech_vad_process_samples(bridge, &signal[at], kBlock, &p, &v, &t, &n) != 0)
            std::exit(1);
        // The probabilities are copied out before the bridge's result buffers are freed.
        out.insert(out.end(), p, p + n);
        speech_vad_free_result(p, v, t, n);
    }
    seconds_spent +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    speech_bridge_cleanup(bridge);
    speech_bridge_destroy(bridge);
    return out;
}

struct Score {
    std::size_t speech = 0, hits = 0, non_speech = 0, false_alarms = 0;
    // An empty class gives 0 % instead of dividing by zero.
    static double percent(std::size_t part, std::size_t whole) {
        return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
    }
    double recall() const { return percent(hits, speech); }
    double false_positives() const { return percent(false_alarms, non_speech); }
};

// A block counts as flagged when its probability is at or above threshold. Edge blocks count
// toward neither recall nor false positives.
Score score(const std::vector<float>& probs, const std::vector<Label>& labels, float threshold) {
    Score s;
    for (std::size_t b = 0; b < probs.size(); ++b) {
        const bool flagged = probs[b] >= threshold;
        if (labels[b] == Label::Speech) {
            ++s.speech;
            s.hits += flagged;
        } else if (labels[b] == Label::NonSpeech) {
            ++s.non_speech;
            s.false_alarms += flagged;
        }
    }
    return s;
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / "kalmora-vad-bench";
    fs::create_directories(dir);
    const Signal signal = build(dir);
    const double seconds = static_cast<double>(signal.speech.size()) / kRate;
    const auto pink = noise(dir, "pink", seconds + 1);
    const auto white = noise(dir, "white", seconds + 1);
    const auto brown = noise(dir, "brown", seconds + 1);
    std::size_t speech_blocks = 0, non_speech_blocks = 0;
    for (const auto l : signal.labels) {
        speech_blocks += l == Label::Speech;
        non_speech_blocks += l == Label::NonSpeech;
    }
    std::printf("signal: %.1f s, %zu speech blocks, %zu non-speech blocks, speech RMS %.1f dBFS\n",
                seconds, speech_blocks, non_speech_blocks, 20 * std::log10(signal.speech_rms));

    const std::vector<Condition> conditions = {
        {"clean", 1.0, nullptr, 0},       {"pink 20 dB", 1.0, &pink, 20},
        {"pink 10 dB", 1.0, &pink, 10},   {"pink 0 dB", 1.0, &pink, 0},
        {"white 10 dB", 1.0, &white, 10}, {"white 0 dB", 1.0, &white, 0},
        {"brown 10 dB", 1.0, &brown, 10}, {"quiet -20 dB, pink 40 dB", 0.1, &pink, 40},
    };
    std::vector<std::vector<float>> all_probs;
    double spent = 0.0;
    for (const auto& c : conditions) {
        std::vector<float> mixed(signal.speech.size());
        double noise_gain = 0.0;
        if (c.noise != nullptr) {
            // The RMS is taken only over the stretch that is mixed, not the extra second of noise.
            const double noise_rms = rms(c.noise->data(), mixed.size());
            // Scales the noise to speech_rms × 10^(-snr/20): at 10 dB the factor is 0.316, and at
            // 0 dB the noise RMS equals the speech RMS.
            noise_gain = signal.speech_rms / noise_rms * std::pow(10.0, -c.snr_db / 20.0);
        }
        for (std::size_t i = 0; i < mixed.size(); ++i) {
            const double n = c.noise ? noise_gain * (*c.noise)[i] : 0.0;
            mixed[i] =
                static_cast<float>(std::clamp(c.speech_gain * signal.speech[i] + n, -1.0, 0.99997));
        }
        // Each condition's probabilities are kept for the threshold sweep below.
        all_probs.push_back(probabilities_of(mixed, spent));
        const Score s = score(all_probs.back(), signal.labels, 0.5F);
        std::printf("%-26s recall %5.1f %%  false positives %5.1f %%\n", c.name.c_str(), s.recall(),
                    s.false_positives());
    }

    // A block is flagged when its share of speech frames reaches k/16; the probability scale is
    // calibrated when 0.5 sits between the best k and the one below.
    std::printf("\nflagging at a share of k/16 speech frames, all conditions together:\n");
    int best_k = 0;
    double best_j = -1.0;
    const int frames = static_cast<int>(kalmora::audio::vad_calibration::kBlockFrames);
    for (int k = 1; k <= frames; ++k) {
        const float share = static_cast<float>(k) / static_cast<float>(frames);
        // Subtracting 1e-6 makes a block whose probability is exactly probability_of(share) count
        // as flagged despite float rounding; the printout adds it back.
        const float threshold = kalmora::audio::vad_calibration::probability_of(share) - 1e-6F;
        Score total;
        for (const auto& probs : all_probs) {
            const Score sc = score(probs, signal.labels, threshold);
            total.speech += sc.speech;
            total.hits += sc.hits;
            total.non_speech += sc.non_speech;
            total.false_alarms += sc.false_alarms;
        }
        const double j = total.recall() - total.false_positives();
        // The comparison is strict, with a small tolerance, so on a tie the smaller k stays best.
        if (j > best_j + 1e-9) {
            best_j = j;
            best_k = k;
        }
        std::printf("  k %2d  probability %.3f  recall %5.1f %%  fp %5.1f %%  J %5.1f\n", k,
                    threshold + 1e-6F, total.recall(), total.false_positives(), j);
    }
    // The midpoint between the best k and the one below: best k 5 of 16 gives 4.5/16 = 0.28125.
    const float knee = (static_cast<float>(best_k) - 0.5F) / static_cast<float>(frames);
    std::printf("best k %d (J %.1f): kShareAtHalf should be %.5f, is %.5f\n", best_k, best_j, knee,
                kalmora::audio::vad_calibration::kShareAtHalf);
    std::printf("cost: %.3f ms per second of audio\n",
                1000.0 * spent / (seconds * static_cast<double>(conditions.size())));
    // Removes the speech clips and noise files written for the run.
    fs::remove_all(dir);
    return 0;
}
