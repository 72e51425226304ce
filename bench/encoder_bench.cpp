// The upload encoder against opusenc on the same hour of speech (espeak-ng, repeated), mono and
// stereo: opusenc at the upload encoder's bit rate (24 kbit/s per channel) with --framesize 20, at
// the complexity our encoder runs at (libopus's default), once more with --cvbr, and at its own
// default complexity. Every encoding runs in a child process, so its peak RSS is its
// own; the runs of the two alternate, so load on the machine hits both alike. Where the work still
// differs: opusenc encodes in libopus's general audio mode (it offers no other) while the upload
// encoder runs in its speech mode, and opusenc writes its own Ogg pages and tags.
//
//   encoder_bench [minutes (60)] [runs (3)]

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opus/opus.h>

#include "audio/wav.hpp"
#include "median.hpp"
#include "upload/encoder.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kalmora::bench::median;
using Clock = std::chrono::steady_clock;

struct Measured {
    double seconds = 0;      // wall clock
    double cpu_seconds = 0;  // user and system: steadier on a busy machine
    double peak_mib = 0;
};

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs `argv` as a child and answers its wall time and peak RSS; exits when it fails.
Measured run_child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const auto began = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0]);
        std::exit(1);
    }
    return {seconds, seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime),
            static_cast<double>(usage.ru_maxrss) / 1024.0};
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Speech of `seconds`, 16 kHz 16-bit mono, from one voice and text repeated.
void make_speech(const fs::path& out, const char* voice, const char* text, int seconds) {
    const fs::path spoken = out.string() + ".spoken.wav";
    shell(std::string("espeak-ng -v ") + voice + " -s 150 -w " + quoted(spoken) + " '" + text +
          "'");
    // espeak-ng speaks at 22.05 kHz; a long enough repeat is then cut to length.
    shell("sox " + quoted(spoken) + " -r 16000 -b 16 -c 1 " + quoted(out) + " repeat " +
          std::to_string(seconds / 5 + 1) + " trim 0 " + std::to_string(seconds) + " 2>/dev/null");
    fs::remove(spoken);
}

OpusEncoder* make_encoder(int channels) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(16'000, channels, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(24'000 * channels));
    return encoder;
}

int default_complexity() {
    OpusEncoder* encoder = make_encoder(1);
    opus_int32 complexity = -1;
    opus_encoder_ctl(encoder, OPUS_GET_COMPLEXITY(&complexity));
    opus_encoder_destroy(encoder);
    return complexity;
}

// The floor: libopus alone on the samples in memory, same settings, nothing written.
int libopus_alone(const char* wav) {
    auto data = kalmora::audio::read_wav(wav);
    if (!data) return 1;
    const int channels = data->spec.channels;
    OpusEncoder* encoder = make_encoder(channels);
    std::vector<unsigned char> packet(4'000);
    const std::size_t frame = 320U * static_cast<std::size_t>(channels);
    bool encoded = true;
    for (std::size_t at = 0; at + frame <= data->samples.size(); at += frame) {
        encoded &= opus_encode(encoder, data->samples.data() + at, 320, packet.data(), 4'000) > 0;
    }
    opus_encoder_destroy(encoder);
    return encoded ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--encode") {
        auto encoded = kalmora::upload::encode_wav_to_ogg_opus(argv[2]);
        if (!encoded) std::fprintf(stderr, "%s\n", encoded.error().display().c_str());
        return encoded ? 0 : 1;
    }
    if (argc == 3 && std::string(argv[1]) == "--libopus") return libopus_alone(argv[2]);
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const int seconds = minutes * 60;
    const fs::path dir = fs::temp_directory_path() / "kalmora-encoder-bench";
    fs::create_directories(dir);

    const fs::path mic = dir / "mic.wav";
    const fs::path other = dir / "other.wav";
    make_speech(mic, "de",
                "Guten Tag. Wir besprechen heute den Stand des Projekts und die naechsten "
                "Schritte bis zum Ende des Quartals.",
                seconds);
    make_speech(other, "en",
                "Thank you all for joining. Let us go through the open questions "
                "one by one and agree on the owners.",
                seconds);
    const fs::path mono = dir / "mono.wav";
    const fs::path stereo = dir / "stereo.wav";
    fs::rename(mic, mono);
    shell("sox -M " + quoted(mono) + " " + quoted(other) + " " + quoted(stereo));
    fs::remove(other);

    const int complexity = default_complexity();
    std::printf("%d min of speech, %d runs each, median; libopus default complexity %d\n", minutes,
                runs, complexity);
    std::printf(
        "not equal: opusenc runs libopus's audio mode, the upload encoder its voice mode\n");
    std::printf("%-8s %-38s %8s %8s %12s %9s %8s\n", "input", "encoder", "wall s", "CPU s",
                "x RT (CPU)", "peak MiB", "out KiB");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (const auto& wav : {mono, stereo}) {
        const fs::path ogg = fs::path(wav).replace_extension("ogg");
        const fs::path opus = fs::path(wav).replace_extension("opusenc.opus");
        struct Candidate {
            std::string name;
            std::vector<std::string> argv;
            fs::path output;  // none when nothing is written
            std::vector<double> times;
            std::vector<double> cpu;
            std::vector<double> peaks;
        };
        // The same bit rate as the upload encoder: 24 kbit/s for each channel it writes.
        const std::string kbits = wav == stereo ? "48" : "24";
        const auto opusenc = [&](int comp, bool constrained) {
            std::vector<std::string> args{"opusenc", "--quiet",           "--bitrate",
                                          kbits,     "--framesize",       "20",
                                          "--comp",  std::to_string(comp)};
            if (constrained) args.emplace_back("--cvbr");
            args.push_back(wav.string());
            args.push_back(opus.string());
            return args;
        };
        const std::string at = kbits + " kbit/s --comp " + std::to_string(complexity);
        std::vector<Candidate> candidates = {
            {"upload encoder " + kbits + " kbit/s",
             {self, "--encode", wav.string()},
             ogg,
             {},
             {},
             {}},
            {"opusenc " + at, opusenc(complexity, false), opus, {}, {}, {}},
            {"opusenc " + at + " --cvbr", opusenc(complexity, true), opus, {}, {}, {}},
            {"opusenc --comp 10 (its default)", opusenc(10, false), opus, {}, {}, {}},
            {"libopus alone, from memory", {self, "--libopus", wav.string()}, {}, {}, {}, {}},
        };
        std::vector<double> sizes(candidates.size());
        for (int run = 0; run < runs; ++run) {
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                const Measured m = run_child(candidates[i].argv);
                candidates[i].times.push_back(m.seconds);
                candidates[i].cpu.push_back(m.cpu_seconds);
                candidates[i].peaks.push_back(m.peak_mib);
                if (!candidates[i].output.empty()) {
                    sizes[i] = static_cast<double>(fs::file_size(candidates[i].output)) / 1024.0;
                }
            }
        }
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const double cpu = median(candidates[i].cpu);
            std::printf("%-8s %-38s %8.2f %8.2f %12.1f %9.1f %8.0f\n", wav.stem().c_str(),
                        candidates[i].name.c_str(), median(candidates[i].times), cpu, seconds / cpu,
                        *std::max_element(candidates[i].peaks.begin(), candidates[i].peaks.end()),
                        sizes[i]);
        }
        // Asked for the same bit rate, opusenc's unconstrained VBR may write far more (stereo:
        // about twice): each ratio says how much it wrote against ours, as that is work too.
        std::printf(
            "%-8s upload encoder's speed / opusenc's at the same asked bit rate and complexity: "
            "%.2f (CPU), %.2f (wall), opusenc writing %.2f times our size; with --cvbr %.2f (CPU), "
            "writing %.2f times our size\n",
            wav.stem().c_str(), median(candidates[1].cpu) / median(candidates[0].cpu),
            median(candidates[1].times) / median(candidates[0].times), sizes[1] / sizes[0],
            median(candidates[2].cpu) / median(candidates[0].cpu), sizes[2] / sizes[0]);
    }
    fs::remove_all(dir);
    return 0;
}
