#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "audio/devices.hpp"

// Error paths of the device commands and the capture thread that a real server does not produce
// on demand: no input device at all, a device that never answers, a failure inside the thread.
namespace kalmora::audio {
namespace {

using namespace std::chrono_literals;

class FakeInput final : public AudioInput {
  public:
    enum class Open { Hang, Throw };

    std::vector<InputDevice> devices;
    Open open = Open::Hang;

    Result<std::vector<InputDevice>> input_devices() override { return devices; }

    Result<std::unique_ptr<MicStream>> open_microphone(const std::optional<std::string>&,
                                                       ChunkOutlet) override {
        // Throwing ends the capture thread before it reports, so the start sees its report channel
        // closed.
        if (open == Open::Throw) throw std::runtime_error("out of luck");
        std::unique_lock lock(mutex_);
        // Blocks until release(); the predicate keeps a release that comes before the wait from
        // being missed.
        released_.wait(lock, [&] { return released; });
        // Returned only after release, when the start has already given up on the report.
        return std::unexpected(AppError::audio_device_unavailable("released"));
    }

    void release() {
        std::lock_guard lock(mutex_);
        released = true;
        released_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    // Guarded by mutex_; once set it stays true.
    bool released = false;
};

class FixedScreen final : public ScreenCapturePermission {
  public:
    explicit FixedScreen(Result<bool> granted) : granted_(std::move(granted)) {}
    Result<bool> granted() override { return granted_; }

  private:
    Result<bool> granted_;
};

TEST(DeviceCommands, ListAndProbeFollowTheDevices) {
    FakeInput input;
    FixedScreen denied(false);
    // With no devices, the list is empty and the microphone permission reads "unknown".
    EXPECT_EQ(list_input_devices(input)->dump(), "[]");
    EXPECT_EQ(check_audio_permissions(input, denied).dump(),
              R"({"microphone":"unknown","screenCapture":"denied"})");
    FixedScreen unreachable(
        std::unexpected(AppError::audio_device_unavailable("audio server: Connection refused")));
    // A Result error from the screen check maps to "unknown" rather than "denied".
    EXPECT_EQ(check_audio_permissions(input, unreachable).dump(),
              R"({"microphone":"unknown","screenCapture":"unknown"})");

    // Two devices of one name: both listed, both default when that is the default's name.
    input.devices = {{"USB", true}, {"USB", true}, {"Built-in", false}};
    FixedScreen granted(true);
    EXPECT_EQ(
        list_input_devices(input)->dump(),
        R"([{"id":"USB","name":"USB","isDefault":true},{"id":"USB","name":"USB","isDefault":true},)"
        R"({"id":"Built-in","name":"Built-in","isDefault":false}])");
    EXPECT_EQ(request_screen_recording(input, granted).dump(),
              R"({"microphone":"granted","screenCapture":"granted"})");
}

TEST(CaptureThread, ADeviceThatNeverAnswersFailsTheStartAfterTheLimit) {
    auto input = std::make_shared<FakeInput>();
    rt::Channel<audio::Chunk> channel(4);
    // Open::Hang blocks the thread, so the 200 ms limit passes without a report and the limit
    // appears in the error.
    auto capture = start_capture_thread(input, std::nullopt, chunk_outlet(channel), 200ms);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(),
              AppError::audio_device_unavailable("audio init result: no report within 200 ms"));
    // Without the release the detached thread would stay blocked in open_microphone.
    input->release();  // the detached thread ends by itself
}

TEST(CaptureThread, AThreadEndingWithoutAReportIsAnInternalError) {
    auto input = std::make_shared<FakeInput>();
    input->open = FakeInput::Open::Throw;
    rt::Channel<audio::Chunk> channel(4);
    // The generous limit makes sure the error comes from the closed channel, not the timeout.
    auto capture = start_capture_thread(input, std::nullopt, chunk_outlet(channel), 10s);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(),
              AppError::internal("audio init result: receiving on a closed channel"));
}

}  // namespace
}  // namespace kalmora::audio
