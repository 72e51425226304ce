#include "platform/pulse/audio_input.hpp"

#include <fmt/format.h>

#include "platform/pulse/record_stream.hpp"

namespace kalmora::pulse {

namespace {

constexpr std::string_view kSystemDefault = "system_default";

struct SourceQuery {
    Sources* sources;
    bool listed = false;
    bool answered = false;
};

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

class PulseMicStream final : public audio::MicStream {
public:
    PulseMicStream(audio::InputFormat format, audio::ChunkOutlet outlet)
        : format_(format), port_(std::move(outlet), "audio::recorder", "audio.frame.dropped") {}
    // The stream goes first: its callback writes to the port.
    ~PulseMicStream() override { stream_.reset(); }

    Result<void> start(std::shared_ptr<Connection> connection, const std::string& source,
                       pa_sample_spec spec) {
        auto stream = RecordStream::open(
            std::move(connection), source, spec,
            [this](audio::Samples&& chunk) { port_.offer(std::move(chunk)); }, "audio::recorder");
        if (!stream) return std::unexpected(stream.error());
        stream_ = std::move(*stream);
        return {};
    }

    audio::InputFormat format() const override { return format_; }

private:
    audio::InputFormat format_;
    ChunkPort port_;
    std::unique_ptr<RecordStream> stream_;
};

}  // namespace

Result<Sources> list_sources(Connection& connection) {
    Sources sources;
    SourceQuery query{&sources};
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

    const SourceInfo* chosen = nullptr;
    if (!device || *device == kSystemDefault) {
        chosen = find_by_name(*sources, sources->default_source);
        if (chosen == nullptr) {
            return std::unexpected(AppError::audio_device_unavailable("no default input"));
        }
    } else {
        for (const auto& source : sources->all) {
            if (!source.is_monitor && source.description == *device) {
                chosen = &source;
                break;
            }
        }
        if (chosen == nullptr) {
            return std::unexpected(
                AppError::audio_device_unavailable(fmt::format("device not found: {}", *device)));
        }
    }
    if (chosen->rate == 0 || chosen->channels == 0) {
        return std::unexpected(AppError::audio_device_unavailable(
            fmt::format("default config: {} has no sample format", chosen->description)));
    }

    // Float32 is asked for whatever the device's own format: the server converts every format.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, chosen->rate, chosen->channels};
    auto mic = std::make_unique<PulseMicStream>(audio::InputFormat{chosen->rate, chosen->channels},
                                                std::move(outlet));
    auto started = mic->start(std::move(*connection), chosen->name, spec);
    if (!started) return std::unexpected(started.error());
    return mic;
}

}  // namespace kalmora::pulse
