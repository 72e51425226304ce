/*
 * Checks that each PulseAudio-backed entry point returns the expected `audio_device_unavailable`
 * error instead of hanging when `PULSE_SERVER` names a socket that does not exist or one that
 * never answers. The entry points are device listing, microphone and system-audio start,
 * screen-capture permission, the list and permission commands, and the capture thread. The fixture
 * points `PULSE_SERVER` at a socket under its temporary folder for one test. `TearDown` restores
 * the variable and closes any listening socket. A silent socket must be listening before
 * `expect_all_fail` runs, so that the clients connect and then wait.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "audio/devices.hpp"
#include "platform/pulse/audio_input.hpp"
#include "platform/pulse/system_audio.hpp"
#include "support/temp_dir.hpp"

namespace kalmora::pulse {
namespace {

using namespace std::chrono_literals;

// Points the client library at `socket` for one test.
class Unreachable : public ::testing::Test {
  protected:
    void point_at(const std::filesystem::path& socket) {
        const char* old = std::getenv("PULSE_SERVER");
        // Records whether the variable existed at all, so `TearDown` can unset it rather than
        // leave it set to an empty string.
        saved_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("PULSE_SERVER", saved_->c_str(), 1);
        } else {
            ::unsetenv("PULSE_SERVER");
        }
        // `listener_` stays -1 unless `listen_silently` created a socket.
        if (listener_ >= 0) ::close(listener_);
    }

    // A socket that accepts connections into its backlog and never answers.
    void listen_silently(const std::filesystem::path& socket) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zero-initialised and at most `sizeof sun_path - 1` bytes are copied, so
        // the path stays null-terminated.
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The client's connect completes into the backlog without any accept, so only the time
        // limit can end its wait for an answer.
        ASSERT_EQ(::listen(listener_, 8), 0);
    }

    test::TempDir dir_;
    std::optional<std::string> saved_;
    int listener_ = -1;
};

// Every entry point fails with `expected` (or reports no permission) instead of waiting.
void expect_all_fail(std::chrono::milliseconds limit, const AppError& expected) {
    PulseAudioInput input(limit);
    auto devices = input.input_devices();
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error(), expected);

    rt::Channel<audio::Chunk> channel(4);
    auto stream = input.open_microphone(std::nullopt, audio::chunk_outlet(channel));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), expected);

    PulseSystemAudio system(limit);
    auto started = system.start(audio::chunk_outlet(channel));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), expected);
    system.stop();

    PulseScreenCapturePermission screen(limit);
    const auto granted = screen.granted();
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error(), expected);

    // The commands: the list fails, the permissions are unknown (not denied: a start must fail
    // for the audio server, not for a missing monitor).
    auto listed = audio::list_input_devices(input);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(),
              AppError::audio_device_unavailable("input_devices: " + expected.text()));
    // This check returns no error; its JSON reports both permissions as unknown.
    EXPECT_EQ(audio::check_audio_permissions(input, screen).dump(),
              R"({"microphone":"unknown","screenCapture":"unknown"})");

    auto capture =
        audio::start_capture_thread(std::make_shared<PulseAudioInput>(limit), std::nullopt,
                                    audio::chunk_outlet(channel), kAnswerLimit);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(), expected);
}

TEST_F(Unreachable, NoServerFailsAtOnce) {
    point_at(dir_ / "no-server");
    // With no socket file, the connect is refused at once, long before `kAnswerLimit` runs out.
    expect_all_fail(kAnswerLimit,
                    AppError::audio_device_unavailable("audio server: Connection refused"));
}

TEST_F(Unreachable, SilentServerFailsAfterTheTimeLimit) {
    const auto socket = dir_ / "silent";
    listen_silently(socket);
    point_at(socket);
    // The limit passed here reappears in the expected message as "300 ms".
    expect_all_fail(300ms,
                    AppError::audio_device_unavailable("audio server: no answer within 300 ms"));
}

}  // namespace
}  // namespace kalmora::pulse
