/*
 * Lists the PulseAudio server's sources and opens a microphone on one of them. Each public call
 * opens its own Connection and runs list_sources on it. input_devices drops that connection on
 * return, while open_microphone hands it to a FollowedStream along with a resolve function that
 * lists the sources again to choose the device to follow later. Sink monitors are never offered or
 * chosen, and devices are matched by their description rather than the server's name.
 */
#include "platform/pulse/audio_input.hpp"

#include <fmt/format.h>

#include "platform/pulse/followed_stream.hpp"

namespace kalmora::pulse {

namespace {

// The device string that means the server's default input; it is treated like no device at all.
constexpr std::string_view kSystemDefault = "system_default";

struct SourceQuery {
    Sources* sources;
    bool listed = false;
    bool answered = false;
};

// Any nonzero eol, whether the end of the list or an error, marks the query done; entries already
// gathered stay.
void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    if (eol != 0) {
        query->listed = true;
        return;
    }
    query->sources->all.push_back({info->name, info->description ? info->description : "",
                                   info->sample_spec.rate, info->sample_spec.channels,
                                   info->monitor_of_sink != PA_INVALID_INDEX});
}

void on_server(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    // With no default source reported, default_source stays empty and matches no source by name.
    if (info != nullptr && info->default_source_name != nullptr) {
        query->sources->default_source = info->default_source_name;
    }
    query->answered = true;
}

const SourceInfo* find_by_name(const Sources& sources, std::string_view name) {
    for (const auto& source : sources.all) {
        if (source.name == name) return &source;
    }
    return nullptr;
}

// The default input when it is a microphone; else the first source that is one. The server
// falls back to a sink's monitor when no microphone exists, which would record the speakers.
const SourceInfo* default_input(const Sources& sources) {
    // Example: the default is a sink monitor while one microphone exists; the monitor is skipped
    // and the microphone, first in server order, is returned.
    const SourceInfo* fallback = find_by_name(sources, sources.default_source);
    if (fallback != nullptr && !fallback->is_monitor) return fallback;
    for (const auto& source : sources.all) {
        if (!source.is_monitor) return &source;
    }
    return nullptr;
}

// The microphone named `device` by the name the user sees; a monitor is none.
const SourceInfo* named_input(const Sources& sources, std::string_view device) {
    for (const auto& source : sources.all) {
        // When two microphones share a description, the first in server order wins.
        if (!source.is_monitor && source.description == device) return &source;
    }
    return nullptr;
}

// One channel at the source's rate: the server mixes its channels down as we would, and keeps a
// stalled stream's audio in a buffer of bytes that more channels would shorten.
Target target_of(const SourceInfo& source) {
    return {source.name, source.description, pa_sample_spec{PA_SAMPLE_FLOAT32NE, source.rate, 1}};
}

class PulseMicStream final : public audio::MicStream {
  public:
    PulseMicStream(audio::InputFormat format, std::unique_ptr<FollowedStream> stream)
        : format_(format), stream_(std::move(stream)) {}

    audio::InputFormat format() const override { return format_; }

  private:
    audio::InputFormat format_;
    std::unique_ptr<FollowedStream> stream_;
};

}  // namespace

Result<Sources> list_sources(Connection& connection) {
    Sources sources;
    SourceQuery query{&sources};
    // Both requests run one after the other under one lock hold; the wait releases the lock while
    // sleeping so the callbacks can run.
    Connection::Lock lock(connection);
    pa_context* context = connection.context();
    auto listed = connection.run(
        pa_context_get_source_info_list(context, on_source, &query),
        [&query] { return query.listed; }, "source list");
    if (!listed) return std::unexpected(listed.error());
    auto answered = connection.run(
        pa_context_get_server_info(context, on_server, &query), [&query] { return query.answered; },
        "server info");
    if (!answered) return std::unexpected(answered.error());
    return sources;
}

Result<std::vector<audio::InputDevice>> PulseAudioInput::input_devices() {
    auto connection = Connection::open(answer_limit_);
    if (!connection) return std::unexpected(connection.error());
    auto sources = list_sources(**connection);
    if (!sources) return std::unexpected(sources.error());
    const SourceInfo* fallback = find_by_name(*sources, sources->default_source);
    // Empty when the default is missing or is a monitor, so no device is then marked default;
    // every microphone with the default's description is marked.
    const std::string default_name =
        fallback != nullptr && !fallback->is_monitor ? fallback->description : std::string();
    std::vector<audio::InputDevice> devices;
    for (const auto& source : sources->all) {
        if (source.is_monitor) continue;
        devices.push_back(
            {source.description, !default_name.empty() && source.description == default_name});
    }
    return devices;
}

Result<std::unique_ptr<audio::MicStream>> PulseAudioInput::open_microphone(
    const std::optional<std::string>& device, audio::ChunkOutlet outlet) {
    auto connection = Connection::open(answer_limit_);
    if (!connection) return std::unexpected(connection.error());
    auto sources = list_sources(**connection);
    if (!sources) return std::unexpected(sources.error());

    const bool by_default = !device || *device == kSystemDefault;
    const SourceInfo* chosen =
        by_default ? default_input(*sources) : named_input(*sources, *device);
    if (chosen == nullptr) {
        return std::unexpected(AppError::audio_device_unavailable(
            by_default ? std::string("no input device")
                       : fmt::format("device not found: {}", *device)));
    }
    // A zero rate or channel count leaves no format to record in.
    if (chosen->rate == 0 || chosen->channels == 0) {
        return std::unexpected(AppError::audio_device_unavailable(
            fmt::format("default config: {} has no sample format", chosen->description)));
    }

    // Later moves go to the chosen device while it exists, else to the default input. Float32 is
    // asked for whatever the device's own format: the server converts every format.
    Resolve resolve = [wanted = by_default ? std::optional<std::string>() : device](
                          Connection& server) -> Result<std::optional<Target>> {
        // Runs on the follower thread with its current connection and picks the named device while
        // present, else the default input; nullopt means no usable device, and an error means the
        // listing failed.
        auto now = list_sources(server);
        if (!now) return std::unexpected(now.error());
        const SourceInfo* source = wanted ? named_input(*now, *wanted) : nullptr;
        if (source == nullptr) source = default_input(*now);
        if (source == nullptr || source->rate == 0 || source->channels == 0) return std::nullopt;
        return target_of(*source);
    };
    // The reported format carries the device's own rate and channel count.
    const audio::InputFormat format{chosen->rate, chosen->channels};
    auto stream = FollowedStream::open(std::move(*connection), target_of(*chosen),
                                       std::move(resolve), std::move(outlet), "microphone",
                                       "audio::recorder", "audio.frame.dropped");
    if (!stream) return std::unexpected(stream.error());
    // The MicStream owns the FollowedStream, so destroying it ends both the following and the
    // capture.
    return std::make_unique<PulseMicStream>(format, std::move(*stream));
}

}  // namespace kalmora::pulse
