#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/maintenance.hpp"
#include "db/recordings.hpp"
#include "support/audio_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kalmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::env;
using test::run_output;

// A child process; stdout is kept when asked.
struct Child {
    pid_t pid = -1;
    int out = -1;

    static Child spawn(const std::vector<std::string>& args, bool read_output) {
        Child child;
        int pipe_fds[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (read_output) {
            EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        }
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ), 0)
            << args[0];
        posix_spawn_file_actions_destroy(&actions);
        if (read_output) {
            ::close(pipe_fds[1]);
            child.out = pipe_fds[0];
        }
        return child;
    }

    std::string read_line() const {
        std::string line;
        char c = 0;
        while (::read(out, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    // Ends it with `signal` and collects it; answers how it ended.
    int end(int signal) {
        if (pid <= 0) return -1;
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        if (out >= 0) ::close(out);
        out = -1;
        return status;
    }
};

std::uint32_t header_data_bytes(const fs::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    std::array<unsigned char, 44> header{};
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return 0;
    return header[40] | (header[41] << 8) | (header[42] << 16) |
           (static_cast<std::uint32_t>(header[43]) << 24);
}

std::uint64_t size_of(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

TEST(InterruptedRecording, KilledMidRecordingIsRecoveredWithAllItsAudio) {
    std::optional<test::AudioServerLock> lock(std::in_place);
    ASSERT_TRUE(lock->held());
    test::TempDir dir;
    const auto tone = dir.path() / "tone.wav";
    ASSERT_EQ(
        std::system(
            ("sox -n -r 48000 -c 1 -b 16 " + tone.string() + " synth 60 sine 440 vol 0.5").c_str()),
        0);

    auto recorder = Child::spawn({KALMORA_INTERRUPTED_RECORDER, dir.path().string()}, true);
    const std::string id = recorder.read_line();
    ASSERT_EQ(id.size(), 36u) << "the recorder did not start";
    auto player =
        Child::spawn({"paplay", "-d", env("KALMORA_TEST_MIC_SINK"), tone.string()}, false);
    const auto wav = dir.path() / "recordings" / (id + ".wav");

    // Past the first header refreshes and three seconds of audio.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    std::uint32_t counted = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        counted = header_data_bytes(wav);
        if (counted > 0 && size_of(wav) > 44 + 96'000) break;
        std::this_thread::sleep_for(100ms);
    }
    const auto killed_at = std::chrono::system_clock::now();
    const int status = recorder.end(SIGKILL);
    player.end(SIGTERM);
    lock.reset();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::uint64_t on_disk = size_of(wav);
    ASSERT_GT(counted, 0u) << "no header refresh before the deadline";
    ASSERT_GT(on_disk, 44 + 96'000u);

    auto pool = db::open_database(dir.path() / "kalmora.db");
    ASSERT_TRUE(pool) << pool.error().display();
    test::LogRecorder log;
    maintenance::recover_interrupted_recordings(*pool);

    const std::uint64_t data_bytes = (on_disk - 44) / 2 * 2;
    const auto row = db::get_recording(*pool, id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->state, "recorded");
    EXPECT_EQ((*row)->audio_size_bytes, static_cast<std::int64_t>(data_bytes));
    EXPECT_EQ((*row)->duration_seconds, static_cast<std::int64_t>(data_bytes / 2 / 16'000));
    EXPECT_FALSE((*row)->ended_at);
    EXPECT_EQ(log.count("recording.recovered"), 1u);
    // What the kill cost: the time from the row's start to the kill that is not in the file.
    const double recorded_ms = static_cast<double>(data_bytes) / 32.0;
    const double lost_ms =
        std::chrono::duration<double, std::milli>(killed_at - (*row)->started_at).count() -
        recorded_ms;
    std::printf("audio lost to SIGKILL: %.1f ms\n", lost_ms);
    // sox reads every sample that reached the file, the tone up to its last second.
    EXPECT_EQ(std::stoul(run_output("soxi -s " + wav.string())), data_bytes / 2);
    EXPECT_EQ(std::stoul(run_output("soxi -r " + wav.string())), 16'000u);
    const auto last =
        run_output("sox " + wav.string() + " -n trim -0.5 stat 2>&1 | grep 'RMS     amplitude'");
    ASSERT_NE(last.find(':'), std::string::npos) << last;
    EXPECT_GT(std::stod(last.substr(last.find(':') + 1)), 0.1);
}

}  // namespace
}  // namespace kalmora
