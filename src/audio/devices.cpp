/*
 * Serves the device and permission commands and runs the thread that holds the microphone open
 * during a recording. All three permission commands go through one probe. The probe lists the
 * input devices, asks the screen-capture permission object, and turns the two statuses into JSON.
 * Starting a capture spawns a named thread that opens the microphone, sends one report on the init
 * channel, then blocks until the stop channel gets a message or is closed. The starting routine
 * waits a bounded time for that report. It returns either the thread, its stop channel and the
 * stream format, or an error.
 */
#include "audio/devices.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"

namespace kalmora::audio {

namespace {

using namespace std::chrono_literals;

// Unknown, like any value outside the enumerators, falls through to "unknown".
std::string_view status_text(PermissionStatus status) {
    switch (status) {
        case PermissionStatus::Granted:
            return "granted";
        case PermissionStatus::Denied:
            return "denied";
        case PermissionStatus::Unknown:
            break;
    }
    return "unknown";
}

nlohmann::ordered_json answer_probe(AudioInput& input, ScreenCapturePermission& screen) {
    return to_json(probe_permissions(input, screen));
}

}  // namespace

Result<nlohmann::ordered_json> list_input_devices(AudioInput& input) {
    auto devices = input.input_devices();
    if (!devices) {
        return std::unexpected(AppError::audio_device_unavailable(
            fmt::format("input_devices: {}", devices.error().text())));
    }
    auto list = nlohmann::ordered_json::array();
    for (const auto& device : *devices) {
        // Both "id" and "name" carry the device's name.
        list.push_back(
            {{"id", device.name}, {"name", device.name}, {"isDefault", device.is_default}});
    }
    return list;
}

Permissions probe_permissions(AudioInput& input, ScreenCapturePermission& screen) {
    auto devices = input.input_devices();
    // Without a reachable audio server nothing is known: a start then fails for that reason,
    // not for a missing permission.
    const auto screen_granted = screen.granted();
    // The microphone is granted only when listing succeeds with at least one device; a failed or
    // empty listing gives unknown, never denied. For the screen probe, no answer gives unknown,
    // true gives granted and false gives denied.
    return {devices && !devices->empty() ? PermissionStatus::Granted : PermissionStatus::Unknown,
            !screen_granted   ? PermissionStatus::Unknown
            : *screen_granted ? PermissionStatus::Granted
                              : PermissionStatus::Denied};
}

nlohmann::ordered_json to_json(const Permissions& permissions) {
    return {{"microphone", status_text(permissions.microphone)},
            {"screenCapture", status_text(permissions.screen_capture)}};
}

nlohmann::ordered_json check_audio_permissions(AudioInput& input, ScreenCapturePermission& screen) {
    return answer_probe(input, screen);
}

nlohmann::ordered_json request_audio_permissions(AudioInput& input,
                                                 ScreenCapturePermission& screen) {
    return answer_probe(input, screen);
}

nlohmann::ordered_json request_screen_recording(AudioInput& input,
                                                ScreenCapturePermission& screen) {
    return answer_probe(input, screen);
}

void run_capture_thread(std::shared_ptr<AudioInput> input, StopChannel stop, InitChannel init,
                        std::optional<std::string> device, ChunkOutlet writer) {
    // Closes `init` on every way out, a thrown exception included, so the starter sees a closed
    // channel instead of waiting out its limit. Because it is declared before `stream`, it is
    // destroyed after it, so the channel closes only once the stream has been released.
    struct CloseInit {
        InitChannel& init;
        ~CloseInit() { init.close(); }
    } close_init{init};
    auto stream = input->open_microphone(device, std::move(writer));
    if (!stream) {
        init.try_send(std::unexpected(stream.error()));
        return;
    }
    init.try_send((*stream)->format());
    // The stream runs on the sound server's thread; this one only holds it until the stop.
    for (;;) {
        // A timeout with neither a message nor a closing simply waits again.
        const auto got = stop.receive_blocking_for(24h);
        if (got.item || got.closed) break;
    }
}

Result<CaptureThread> start_capture_thread(std::shared_ptr<AudioInput> input,
                                           std::optional<std::string> device, ChunkOutlet writer,
                                           std::chrono::milliseconds limit) {
    StopChannel stop(1);
    InitChannel init(1);
    std::thread thread;
    try {
        // The lambda catches what run_capture_thread throws, so no exception leaves the thread and
        // ends the process through std::terminate.
        thread = std::thread(
            [](std::shared_ptr<AudioInput> in, StopChannel s, InitChannel i,
               std::optional<std::string> d, ChunkOutlet w) {
                pthread_setname_np(pthread_self(), "kalmora-audio");
                try {
                    run_capture_thread(std::move(in), std::move(s), std::move(i), std::move(d),
                                       std::move(w));
                } catch (const std::exception& error) {
                    // The closed init channel tells the start routine; the process goes on.
                    log::warn("audio::recorder", "audio.capture_thread.failed",
                              {{"error", error.what()}});
                }
            },
            std::move(input), stop, init, std::move(device), std::move(writer));
    } catch (const std::system_error& error) {
        return std::unexpected(
            AppError::internal(fmt::format("spawn audio thread: {}", error.what())));
    }
    // Three outcomes: nothing within `limit`, a channel closed without a report, or the thread's
    // Result.
    const auto report = init.receive_blocking_for(limit);
    // Closing `stop` lets a thread that is still opening the device end once it starts waiting.
    // Detaching keeps the caller from blocking on a device that hangs.
    if (!report.item) {
        stop.close();
        thread.detach();
        if (report.closed) {
            return std::unexpected(
                AppError::internal("audio init result: receiving on a closed channel"));
        }
        return std::unexpected(AppError::audio_device_unavailable(
            fmt::format("audio init result: no report within {} ms", limit.count())));
    }
    if (!*report.item) {
        thread.join();  // it ends right after an error report
        return std::unexpected(report.item->error());
    }
    return CaptureThread{std::move(thread), std::move(stop), **report.item};
}

}  // namespace kalmora::audio
