#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kalmora::test {

// A variable the audio service script exports, or "" when it is unset.
inline std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// What a shell command prints on stdout.
inline std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe))
            out += buffer.data();
        ::pclose(pipe);
    }
    return out;
}

// One number `soxi` reports about a sound file, or -1 when it reports none.
inline long soxi(const std::filesystem::path& wav, const char* flag) {
    const auto text = run_output("soxi " + std::string(flag) + " " + wav.string());
    return text.empty() ? -1 : std::stol(text);
}

// Starts the program `args[0]` (looked up in PATH) with `args`; its process id, or -1.
inline pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Waits up to 10 s until a stream plays into `sink`; whether one did.
inline bool wait_until_playing(const std::string& sink) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (run_output("pactl list short sinks | awk '$2 == \"" + sink + "\" { print $NF }'")
                .find("RUNNING") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// `paplay` of one file into one sink (the default output, following it, when none is named);
// stopped (if still playing) and reaped on destruction. At its default latency the sink renders
// seconds ahead, which a monitor opened meanwhile never hears; `latency_ms` asks for less.
class Player {
  public:
    Player(const std::string& sink, const std::string& file, int latency_ms = 0)
        : pid_(spawn(arguments(sink, file, latency_ms))) {}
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
    static std::vector<std::string> arguments(const std::string& sink, const std::string& file,
                                              int latency_ms) {
        std::vector<std::string> args{"paplay", file};
        if (!sink.empty()) args.insert(args.end(), {"-d", sink});
        if (latency_ms > 0) args.push_back("--latency-msec=" + std::to_string(latency_ms));
        return args;
    }

    pid_t pid_ = -1;
};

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
        // Nothing to do about a failure here; the daemon lives only for the tests.
        [[maybe_unused]] const int status =
            std::system(("pactl unload-module " + std::to_string(index_)).c_str());
        index_ = -1;
    }

  private:
    long index_ = -1;
};

// The test audio server's sinks are shared with every other test process of the run: whoever
// plays into them or records from them holds this lock while it lives.
class AudioServerLock {
  public:
    AudioServerLock()
        : fd_(::open(env("KALMORA_TEST_PULSE_LOCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~AudioServerLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    AudioServerLock(const AudioServerLock&) = delete;
    AudioServerLock& operator=(const AudioServerLock&) = delete;

    ::testing::AssertionResult held() const {
        if (fd_ >= 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the PulseAudio test service is not running";
    }

  private:
    int fd_;
};

}  // namespace kalmora::test
