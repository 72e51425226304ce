/*
 * Finds the default sink's monitor with two queries on a PulseAudio connection, turns it into a
 * record target, and runs system-audio capture as one followed stream guarded by a mutex.
 * default_monitor asks for the server info first, because the default sink's name and whether the
 * server is PipeWire come from it, and only then lists that one sink. The callbacks fill a
 * SinkQuery whose flags end each wait. resolve_monitor repeats the lookup and is handed to the
 * stream so it can find its target again, and the permission check only tests that a monitor
 * exists.
 */
#include "platform/pulse/system_audio.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/pulse/followed_stream.hpp"

namespace kalmora::pulse {

namespace {

// Monitors are always read at this rate and one channel, whatever the sink itself plays.
constexpr std::uint32_t kSystemRate = 48'000;
// What a target that follows the default sink's monitor reads, whichever sink that is.
constexpr std::string_view kDefaultMonitor = "@DEFAULT_MONITOR@";
constexpr std::string_view kTarget = "audio::system";
constexpr std::string_view kNoPermission =
    "Bildschirmaufnahme nicht erlaubt — System-Audio wird übersprungen";

// Filled by the callbacks while Connection::run waits: answered and listed are the conditions that
// end each wait. pipewire must be set before the sink answer arrives, since on_sink copies it into
// the Monitor.
struct SinkQuery {
    std::string default_sink;
    bool pipewire = false;
    std::optional<Monitor> monitor;
    bool answered = false;
    bool listed = false;
};

void on_server(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<SinkQuery*>(userdata);
    // With no default sink the name stays empty, which default_monitor takes as "no monitor"
    // without listing any sink.
    if (info != nullptr && info->default_sink_name != nullptr) {
        query->default_sink = info->default_sink_name;
    }
    // "PulseAudio (on PipeWire 0.3.65)"
    query->pipewire =
        info != nullptr && info->server_name != nullptr &&
        std::string_view(info->server_name).find("PipeWire") != std::string_view::npos;
    query->answered = true;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* query = static_cast<SinkQuery*>(userdata);
    // eol is nonzero both at the list's end and on failure; either ends the wait, and monitor
    // stays unset if no entry came first.
    if (eol != 0) {
        query->listed = true;
        return;
    }
    // A sink without a monitor source leaves the query without one. The label prefers the sink's
    // description and falls back to its server name.
    if (info->monitor_source_name != nullptr) {
        query->monitor =
            Monitor{info->monitor_source_name,
                    info->description != nullptr ? info->description : info->name, query->pipewire};
    }
}

}  // namespace

Result<std::optional<Monitor>> default_monitor(Connection& connection) {
    SinkQuery query;
    // The lock is held over both queries, so nothing else uses the context between them.
    Connection::Lock lock(connection);
    pa_context* context = connection.context();
    auto answered = connection.run(
        pa_context_get_server_info(context, on_server, &query), [&query] { return query.answered; },
        "system audio");
    if (!answered) return std::unexpected(answered.error());
    if (query.default_sink.empty()) return std::nullopt;
    // A sink that vanished in between ends the list at once (eol < 0): no monitor then.
    auto listed = connection.run(
        pa_context_get_sink_info_by_name(context, query.default_sink.c_str(), on_sink, &query),
        [&query] { return query.listed; }, "system audio");
    if (!listed) return std::unexpected(listed.error());
    return query.monitor;
}

// The target of a monitor: 48 kHz float, one channel, as a microphone's.
Target monitor_target(const Monitor& monitor) {
    // When following the default, the source is the server's default-monitor name rather than this
    // sink's, so the server moves the stream itself; the label is still this sink's description.
    return {monitor.follows_default ? std::string(kDefaultMonitor) : monitor.source,
            monitor.description, pa_sample_spec{PA_SAMPLE_FLOAT32NE, kSystemRate, 1},
            audio::CaptureKind::Monitor, monitor.follows_default};
}

Result<std::optional<Target>> resolve_monitor(Connection& connection) {
    auto monitor = default_monitor(connection);
    if (!monitor) return std::unexpected(monitor.error());
    if (!*monitor) return std::nullopt;
    return monitor_target(**monitor);
}

PulseSystemAudio::PulseSystemAudio(std::chrono::milliseconds answer_limit)
    : answer_limit_(answer_limit) {}

PulseSystemAudio::~PulseSystemAudio() {
    stop();
}

Result<void> PulseSystemAudio::start(audio::ChunkOutlet system_outlet) {
    std::lock_guard lock(mutex_);
    if (capture_) return std::unexpected(AppError::internal("system audio already started"));
    // Each start opens a connection of its own, which then passes to the stream.
    auto connection = Connection::open(answer_limit_);
    if (!connection) return std::unexpected(connection.error());
    auto monitor = default_monitor(**connection);
    if (!monitor) return std::unexpected(monitor.error());
    // A server without a default sink or monitor makes the start fail as an unavailable device,
    // carrying the user-facing message above.
    if (!*monitor)
        return std::unexpected(AppError::audio_device_unavailable(std::string(kNoPermission)));

    auto stream = FollowedStream::open(std::move(*connection), monitor_target(**monitor),
                                       resolve_monitor, std::move(system_outlet), "system", kTarget,
                                       "system_audio.frame.dropped");
    if (!stream) return std::unexpected(stream.error());
    capture_ = std::move(*stream);
    return {};
}

void PulseSystemAudio::stop() {
    std::lock_guard lock(mutex_);
    capture_.reset();
}

Result<bool> PulseScreenCapturePermission::granted() {
    auto connection = Connection::open(answer_limit_);
    if (!connection) return std::unexpected(connection.error());
    auto monitor = default_monitor(**connection);
    // A failed lookup yields false rather than an error; only a failed connect is returned as one.
    return monitor && monitor->has_value();
}

}  // namespace kalmora::pulse
