#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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
