#include "platform/pulse/record_stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "log/log.hpp"

namespace kalmora::pulse {

namespace {

// How often a stream asks the server when it captured what was read: at each read while its
// first seconds place it and tell its rate, or while it seems to have lost audio, then seldom, as
// each report costs a round trip.
constexpr std::chrono::milliseconds kReportEvery{1000};
// The most a source's own latency counts. One that claims more holds the audio on its way (a
// network tunnel), and its claim grows and shrinks with its buffer: followed, the channel slides.
constexpr std::chrono::microseconds kMostHeld{100'000};

std::int16_t to_i16(float value) {
    if (std::isnan(value)) return 0;
    const float scaled = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(static_cast<std::int32_t>(scaled));
}

}  // namespace

void downmix_f32(std::span<const std::byte> bytes, unsigned channels, audio::Samples& out) {
    const std::size_t n = bytes.size() / sizeof(float);
    const std::size_t k = std::max(channels, 1u);
    out.resize((n + k - 1) / k);
    const float divisor = static_cast<float>(k);
    for (std::size_t frame = 0; frame < out.size(); ++frame) {
        float sum = -0.0f;
        const std::size_t end = std::min(n, (frame + 1) * k);
        for (std::size_t i = frame * k; i < end; ++i) {
            float sample;
            std::memcpy(&sample, bytes.data() + i * sizeof(float), sizeof(float));
            sum += sample;
        }
        out[frame] = to_i16(sum / divisor);
    }
}

ChunkPort::ChunkPort(audio::ChunkOutlet outlet, std::string_view target,
                     std::string_view drop_event)
    : outlet_(std::move(outlet)), target_(target), drop_event_(drop_event) {}

void ChunkPort::offer(audio::Chunk&& chunk) {
    const std::uint64_t size = chunk.samples.size();
    if (outlet_.send(std::move(chunk)) != rt::TrySend::Full) return;
    ++dropped_chunks_;
    dropped_samples_ += size;
    const auto now = std::chrono::steady_clock::now();
    if (dropped_chunks_ > 1 && now - last_report_ < std::chrono::seconds(1)) return;
    last_report_ = now;
    report();
}

ChunkPort::~ChunkPort() {
    if (reported_chunks_ < dropped_chunks_) report();
}

void ChunkPort::report() {
    reported_chunks_ = dropped_chunks_;
    log::warn(target_, drop_event_,
              {{"dropped_chunks", dropped_chunks_}, {"dropped_samples", dropped_samples_}});
}

RecordStream::RecordStream(std::shared_ptr<Connection> connection, const Target& target,
                           Deliver deliver, std::string_view error_target)
    : connection_(std::move(connection)),
      spec_(target.spec),
      kind_(target.kind),
      deliver_(std::move(deliver)),
      error_target_(error_target),
      clock_(target.spec.rate, target.kind) {}

Result<std::unique_ptr<RecordStream>> RecordStream::open(std::shared_ptr<Connection> connection,
                                                         const Target& target, Deliver deliver,
                                                         std::string_view error_target) {
    const bool default_sink_monitor = target.default_sink_monitor;
    std::unique_ptr<RecordStream> self(
        new RecordStream(connection, target, std::move(deliver), error_target));
    Connection::Lock lock(*connection);
    // PipeWire mixes channels down at equal power unless told to keep their average.
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, "channelmix.normalize", "true");
    // PipeWire links a stream without a device that asks for a sink to the default sink's monitor
    // and moves it along with the default.
    if (default_sink_monitor) pa_proplist_sets(properties, "stream.capture.sink", "true");
    self->stream_ = pa_stream_new_with_proplist(connection->context(), "kalmora capture",
                                                &target.spec, nullptr, properties);
    pa_proplist_free(properties);
    if (self->stream_ == nullptr) {
        return std::unexpected(AppError::audio_device_unavailable(
            fmt::format("build_input_stream: {}", connection->last_error())));
    }
    pa_stream_set_state_callback(self->stream_, on_state, self.get());
    pa_stream_set_read_callback(self->stream_, on_read, self.get());
    pa_buffer_attr attr{};
    attr.maxlength = kServerHoldsBytes;
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(
        static_cast<pa_usec_t>(kCaptureLatency.count()) * PA_USEC_PER_MSEC, &target.spec));
    // Latency adjustment makes the server run the source itself at about the fragment size:
    // without it a source nobody else drives hands over blocks of up to 2 s, and a stop would
    // lose the block in flight. Not moved by the server when the source goes, unless the server
    // follows the default sink for it: it would rescue the stream onto the default source, which
    // for the system audio is the microphone; the owner of the stream picks the next device itself.
    const auto flags = static_cast<pa_stream_flags_t>(
        (default_sink_monitor ? 0 : PA_STREAM_DONT_MOVE) | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(self->stream_,
                                 default_sink_monitor ? nullptr : target.source.c_str(), &attr,
                                 flags) < 0) {
        return std::unexpected(AppError::audio_device_unavailable(
            fmt::format("build_input_stream: {}", connection->last_error())));
    }
    pa_stream* stream = self->stream_;
    const bool ready = connection->wait([stream] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!ready || pa_stream_get_state(stream) != PA_STREAM_READY) {
        const std::string reason =
            ready || !PA_CONTEXT_IS_GOOD(pa_context_get_state(connection->context()))
                ? connection->last_error()
                : fmt::format("no answer within {} ms", connection->limit().count());
        return std::unexpected(
            AppError::audio_device_unavailable(fmt::format("stream start: {}", reason)));
    }
    self->running_ = true;
    return self;
}

RecordStream::~RecordStream() {
    if (stream_ == nullptr) return;
    // The read callback can fire after a disconnect unless it is cleared first, under the lock.
    Connection::Lock lock(*connection_);
    if (timing_ != nullptr) {
        pa_operation_cancel(timing_);
        pa_operation_unref(timing_);
    }
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    // What was read but not handed on yet still belongs in the file.
    audio::Chunk rest;
    clock_.convert(pending_, std::nullopt, rest);
    if (!rest.samples.empty()) deliver_(std::move(rest));
}

bool RecordStream::running() const {
    Connection::Lock lock(*connection_);
    return pa_stream_get_state(stream_) == PA_STREAM_READY;
}

void RecordStream::on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    const std::size_t frame = pa_frame_size(&self->spec_);
    const std::size_t before = self->pending_.size();
    for (;;) {
        const void* data = nullptr;
        std::size_t length = 0;
        if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) break;
        if (data != nullptr) {
            downmix_f32({static_cast<const std::byte*>(data), length}, self->spec_.channels,
                        self->fragment_);
            self->pending_.insert(self->pending_.end(), self->fragment_.begin(),
                                  self->fragment_.end());
        } else {
            // A hole: the server lost data; zeros keep the timeline.
            self->pending_.insert(self->pending_.end(), (length + frame - 1) / frame, 0);
        }
        self->consumed_bytes_ += length;
        pa_stream_drop(stream);
    }
    if (self->pending_.size() == before) return;
    self->arrival_ = audio::Clock::now();
    // What arrives while a report is on its way waits for it.
    if (self->timing_ != nullptr) return;
    if (self->clock_.wants_every_capture() || !self->asked_ ||
        self->arrival_ - *self->asked_ >= kReportEvery) {
        self->timing_ = pa_stream_update_timing_info(stream, on_timing, self);
        if (self->timing_ != nullptr) {
            self->asked_ = self->arrival_;
            return;
        }
        // Without a report, the arrival is the best the stream knows of this capture.
        self->deliver_pending(self->arrival_);
        return;
    }
    self->deliver_pending(std::nullopt);
}

void RecordStream::on_timing(pa_stream*, int success, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    pa_operation_unref(self->timing_);
    self->timing_ = nullptr;
    if (success != 0) self->note_skip();
    self->deliver_pending(
        (success != 0 ? self->captured_newest() : std::nullopt).value_or(self->arrival_));
}

std::optional<audio::Clock::time_point> RecordStream::captured_newest() const {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (timing == nullptr || timing->write_index_corrupt != 0 || timing->read_index_corrupt != 0)
        return std::nullopt;
    // The server's instant of the report on the monotonic clock; it stamps it by the wall clock.
    const auto reported =
        audio::Clock::now() - (std::chrono::system_clock::now() -
                               std::chrono::system_clock::time_point(
                                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::seconds(timing->timestamp.tv_sec) +
                                       std::chrono::microseconds(timing->timestamp.tv_usec))));
    // At that instant the server had captured everything it had queued for us, and what the
    // source held; a monitor's audio sounds only once its sink has played what it holds. What
    // was read beyond that came at the nominal rate: a report is asked for often enough that a
    // device's drift hardly shows. Its own indexes, not our count of what came: what it skipped
    // came never.
    const double queued =
        static_cast<double>(timing->write_index) - static_cast<double>(timing->read_index);
    const auto held = std::min(std::chrono::microseconds(timing->source_usec), kMostHeld);
    const double seconds = queued / static_cast<double>(pa_bytes_per_second(&spec_)) +
                           std::chrono::duration<double>(held).count() -
                           static_cast<double>(timing->sink_usec) / 1e6;
    const auto captured = reported - std::chrono::duration_cast<audio::Clock::duration>(
                                         std::chrono::duration<double>(seconds));
    // A device's newest frame was in our hands when it arrived, and a report answered later may
    // put it later still (a source that does not count what it holds); a monitor's sounds later.
    return kind_ == audio::CaptureKind::Device ? std::min(captured, arrival_) : captured;
}

void RecordStream::note_skip() {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (timing == nullptr || timing->read_index_corrupt != 0) return;
    const std::int64_t ahead = timing->read_index - static_cast<std::int64_t>(consumed_bytes_);
    if (!index_offset_) index_offset_ = ahead;
    const auto frame = static_cast<std::int64_t>(pa_frame_size(&spec_));
    const std::int64_t frames = (ahead - *index_offset_) / frame;
    if (frames <= 0) return;
    // The server skips the oldest of what it held, all of which was captured before what the
    // reads since the last report found.
    skipped_frames_ += static_cast<std::uint64_t>(frames);
    consumed_bytes_ += static_cast<std::uint64_t>(frames * frame);
    log::warn(error_target_, "audio.stream.skipped",
              {{"span_ms", static_cast<std::uint64_t>(frames) * 1'000 / spec_.rate}});
}

void RecordStream::pass_over_skipped() {
    if (skipped_frames_ == 0) return;
    // A fragment at a time: a long stall skips many seconds.
    const std::uint64_t fragment = std::uint64_t{spec_.rate} * kCaptureLatency.count() / 1'000;
    const audio::Samples silence(std::min(skipped_frames_, fragment), 0);
    audio::Chunk passed;
    while (skipped_frames_ > 0) {
        const auto frames = std::min<std::uint64_t>(skipped_frames_, silence.size());
        passed.samples.clear();
        clock_.convert({silence.data(), frames}, std::nullopt, passed);
        skipped_frames_ -= frames;
    }
}

void RecordStream::deliver_pending(std::optional<audio::Clock::time_point> captured) {
    if (pending_.empty()) return;
    pass_over_skipped();
    audio::Chunk chunk;
    chunk.samples.reserve(pending_.size() * audio::kRecordingRate / spec_.rate + 2);
    clock_.convert(pending_, captured, chunk);
    pending_.clear();
    // The first chunk goes on even when too short to give a sample: it tells that the stream
    // runs, so the writer waits for it and a switch closes the stream it replaces.
    if (chunk.samples.empty() && announced_) return;
    announced_ = true;
    deliver_(std::move(chunk));
}

void RecordStream::on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (self->running_ && !PA_STREAM_IS_GOOD(state)) {
        const std::string error = pa_strerror(pa_context_errno(pa_stream_get_context(stream)));
        log::warn(self->error_target_, "audio.stream.error", {{"error", error}});
    }
    self->connection_->signal();
}

}  // namespace kalmora::pulse
