/*
 * Starts and stops the single recording a shared slot can hold, with the slot's async mutex making
 * start, stop and status take turns. A start opens the microphone capture and optionally system
 * audio, with chunks passing through layered outlets into one writer channel that a spawned writer
 * task drains into the file. It then adds the database row and places an ActiveRecording in the
 * slot. A stop takes that recording out, has the writer finish at a fixed instant, waits for its
 * result, closes the captures, and stores the end data and consent state. Sample and voice
 * counters are atomics shared between the writer and the status snapshot.
 */
#include "recording/recorder.hpp"

#include <algorithm>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/timestamp.hpp"
#include "consent/metadata.hpp"
#include "db/recordings.hpp"
#include "fsperms/fsperms.hpp"
#include "log/log.hpp"
#include "recording/silence.hpp"
#include "rt/runtime.hpp"
#include "settings/store.hpp"

namespace kalmora::recording {
namespace {

constexpr std::string_view kLogTarget = "kalmora_desktop_lib::audio::recorder";

// Events are optional: with none set, nothing is emitted.
void emit(const std::shared_ptr<Events>& events, std::string_view name, const std::string& id) {
    if (events) events->emit(name, id);
}

Timestamp wall_time(std::chrono::system_clock::time_point at) {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(at);
}

// `started_at` is the file's first instant, so the row's times and the audio agree.
Result<void> insert_row(const db::Pool& db, const std::string& id, const StartOptions& options,
                        const std::filesystem::path& path,
                        std::chrono::system_clock::time_point started_at) {
    return db::insert_recording(db, {.id = id,
                                     .title = options.title,
                                     .local_path = path.string(),
                                     .started_at = wall_time(started_at),
                                     .metadata_json = consent::build_metadata_json(
                                         options.mandant, options.attendees, std::nullopt,
                                         std::nullopt, options.expected_speakers)});
}

// duration is in whole seconds. The byte size counts two bytes per sample, as the status snapshot
// does, and both values are narrowed to signed 64-bit for the database.
Result<void> store_end(const db::Pool& db, const std::string& id, std::uint64_t duration,
                       std::uint64_t samples) {
    return db::store_recording_end(db, id, wall_time(std::chrono::system_clock::now()),
                                   static_cast<std::int64_t>(duration),
                                   static_cast<std::int64_t>(samples * 2));
}

// After the row holds its end data: released for upload, or parked until consent is given.
Result<bool> settle_consent(const db::Pool& db, const std::string& id) {
    auto row = db::get_recording(db, id);
    if (!row) return std::unexpected(row.error());
    // A row that cannot be found counts as unconfirmed, so its recording waits for consent instead
    // of being handed on.
    const bool confirmed = *row && consent::consent_confirmed((*row)->metadata_json);
    auto set = db::set_recording_state(
        db, id, confirmed ? db::RecordingState::Recorded : db::RecordingState::AwaitingConsent);
    if (!set) return std::unexpected(set.error());
    return confirmed;
}

// Runs the writer and always leaves exactly one result on the result channel, which stop_taken
// waits to receive.
rt::Task<void> run_writer(audio::RecordingWriter writer, WriterResult result) {
    // A stop waits for this result: whatever ends the task must leave one.
    Result<audio::WriterEnd> outcome =
        std::unexpected(AppError::internal("writer task join: no result"));
    // What a writer that ends early does itself, an exception skips: the channel is closed so
    // the captures stop filling it, and the recording is stopped rather than run on without a
    // file.
    const audio::WriterChannel channel = writer.writer_rx;
    // Copied here because the writer is moved into the writer task below, and an exception must
    // still be able to reach both.
    const auto ended_early = writer.ended_early;
    bool thrown = false;
    try {
        auto task = audio::run_recording_writer(std::move(writer));
        outcome = co_await std::move(task);
    } catch (const std::exception& error) {
        outcome =
            std::unexpected(AppError::internal(fmt::format("writer task join: {}", error.what())));
        thrown = true;
    }
    // The order matters: the channel closes before the result is sent, and ended_early runs last,
    // so the stop it starts finds a result waiting.
    if (thrown) channel.close();
    result.try_send(std::move(outcome));
    if (thrown && ended_early) ended_early();
}

void log_stop_failure(const std::string& id, const AppError& error) {
    log::warn(kLogTarget, "audio.recording.auto_stop_failed",
              {{"recording_id", id}, {"error", error.display()}});
}

// The writer ended by itself (disk full, size limit): stop the recording it belongs to.
rt::Task<void> stop_after_writer_end(RecorderContext context, std::string id) {
    // stop_recording_if gives no result when the slot holds no recording or a different one; then
    // nothing is logged, and only a failed stop is.
    auto task = stop_recording_if(std::move(context), id);
    const auto stopped = co_await std::move(task);
    if (stopped && !*stopped) log_stop_failure(id, stopped->error());
}

// Stops what the slot holds; the caller holds the slot's lock and took the handle out.
rt::Task<Result<std::string>> stop_taken(const RecorderContext& context,
                                         ActiveRecording recording) {
    // The id is copied before members of `recording` are moved out below.
    const std::string id = recording.id;
    // The file ends at this instant: the writer waits for the audio up to it while the capture
    // streams still run, and only then are they closed.
    auto finish = recording.writer_tx.finish(audio::Clock::now());
    co_await std::move(finish);

    Result<audio::WriterEnd> written =
        std::unexpected(AppError::internal("recording already stopped"));
    // Without a writer handle the result stays the "already stopped" error set above.
    if (auto writer = std::move(recording.writer)) {
        auto receive = writer->receive();
        auto outcome = co_await std::move(receive);
        // An empty receive means the channel ended without any value being sent.
        if (!outcome) {
            written = std::unexpected(
                AppError::internal("writer task join: the writer task ended without a result"));
        } else {
            written = std::move(*outcome);
        }
    }
    // The system audio first: two libpulse connections closing at once race inside the library.
    if (auto system = std::move(recording.system_audio)) system->stop();
    // The stop message ends the microphone capture thread. It is joined through spawn_blocking so
    // that the join does not block a runtime thread.
    recording.stop_tx.try_send(std::monostate{});
    if (recording.capture_thread && recording.capture_thread->joinable()) {
        auto thread = std::move(*recording.capture_thread);
        co_await rt::spawn_blocking([&thread] { thread.join(); });
    }
    if (written) {
        log::info(kLogTarget, "audio.recording.stopped",
                  {{"recording_id", id}, {"samples", written->samples}});
    }
    // The stopped event comes even when the writer failed, before that error is returned and
    // before any database work.
    emit(context.events, event::kRecordingStopped, id);
    if (!written) co_return std::unexpected(written.error());

    // A writer that failed kept what reached the file: it is recorded like any other.
    const auto samples = written->samples;
    // Integer division truncates: at a rate of 16,000, 3,200,000 samples over two channels give
    // 100 s, and 3,215,999 samples still give 100.
    const auto seconds = samples / audio::channel_count(recording.layout) / audio::kRecordingRate;
    // Consent is settled only after the end data is stored, and both steps run in one blocking
    // job.
    const auto settled = co_await rt::spawn_blocking([&]() -> Result<bool> {
        if (auto stored = store_end(context.db, id, seconds, samples); !stored) {
            return std::unexpected(stored.error());
        }
        return settle_consent(context.db, id);
    });
    if (!settled) co_return std::unexpected(settled.error());
    // A confirmed recording is handed on; if that fails, the error is returned even though the
    // recording itself has stopped.
    if (*settled) {
        auto hand_on = context.hand_on(id);
        const auto handed = co_await std::move(hand_on);
        if (!handed) co_return std::unexpected(handed.error());
    } else {
        emit(context.events, event::kRecordingAwaitingConsent, id);
    }
    co_return id;
}

}  // namespace

nlohmann::ordered_json CurrentRecording::to_json() const {
    nlohmann::ordered_json json;
    json["id"] = id;
    json["localPath"] = local_path.string();
    json["elapsedSeconds"] = elapsed_seconds;
    json["sizeBytes"] = size_bytes;
    json["levels"] = {{"microphone", microphone_level}, {"system", system_level}};
    json["deviceLost"] = device_lost;
    return json;
}

bool LostDevices::any() const {
    // True when any lane's flag is set; the flags are set and cleared by the outlets made in
    // start_recording.
    return std::ranges::any_of(lanes, [](const auto& lost) { return lost.load(); });
}

nlohmann::ordered_json recording_id_payload(const std::string& id) {
    nlohmann::ordered_json json;
    json["recordingId"] = id;
    return json;
}

// The counters start at zero and are shared through shared_ptr, so the writer can update them
// while the snapshot reads them.
ActiveRecording::ActiveRecording(audio::StopChannel stop, std::string recording_id,
                                 std::filesystem::path file,
                                 std::chrono::steady_clock::time_point start,
                                 audio::WriterChannel writer_channel)
    : stop_tx(std::move(stop)),
      id(std::move(recording_id)),
      path(std::move(file)),
      started(start),
      samples_written(std::make_shared<std::atomic<std::uint64_t>>(0)),
      last_voice_ms(std::make_shared<std::atomic<std::uint64_t>>(0)),
      writer_tx(std::move(writer_channel)) {}

ActiveRecording::~ActiveRecording() {
    // The thread is detached rather than joined, so dropping a recording never blocks. After
    // stop_taken has moved the writer out, nothing further happens here.
    if (capture_thread && capture_thread->joinable()) capture_thread->detach();
    if (!writer) return;
    log::warn(kLogTarget, "audio.recording.dropped_without_stop", {{"recording_id", id}});
    // Whether or not this stop message fits, the close below ends the writer.
    stop_tx.try_send(std::monostate{});
    // Closing, unlike a message, cannot fail on a full channel: the writer always ends.
    writer_tx.close();
}

// Elapsed time is whole steady-clock seconds since started. Size is the writer's sample count
// times two, read relaxed because it only feeds the display.
CurrentRecording ActiveRecording::snapshot() const {
    const auto now = std::chrono::steady_clock::now();
    return {id,
            path,
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now - started).count()),
            samples_written->load(std::memory_order_relaxed) * 2,
            levels->level(static_cast<std::size_t>(audio::Lane::Microphone), now),
            levels->level(static_cast<std::size_t>(audio::Lane::System), now),
            lost_devices->any()};
}

// Builds a time-ordered id: the milliseconds since the epoch fill the top 48 bits, the fixed bits
// 0x7000 plus a 12-bit counter fill the rest of the high word, and the low word holds 62 random
// bits with its top bit set. It is printed as 8-4-4-4-12 hex groups. The static state makes the
// ids of one process sort in creation order.
std::string make_recording_id() {
    static std::mutex mutex;
    static std::uint64_t last_ms = 0;
    static std::uint16_t counter = 0;
    static std::mt19937_64 random{std::random_device{}()};

    std::lock_guard lock(mutex);
    auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    // Within one millisecond (or when the clock stepped back) the 12-bit counter keeps the order.
    if (ms <= last_ms) {
        ms = last_ms;
        // The 4,097th id within one millisecond moves on to the next millisecond with a counter of
        // 0, instead of overflowing into the fixed bits.
        if (++counter > 0x0fff) {
            ++ms;
            counter = 0;
        }
    } else {
        counter = 0;
    }
    last_ms = ms;
    const std::uint64_t high = (ms << 16) | 0x7000u | counter;
    // Clearing the top two bits and setting the highest fixes the top bits of the low word to
    // binary 10, leaving 62 random bits.
    const std::uint64_t low = (random() & 0x3fff'ffff'ffff'ffffULL) | 0x8000'0000'0000'0000ULL;
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xffff,
                       high & 0xffff, low >> 48, low & 0xffff'ffff'ffffULL);
}

rt::Task<Result<std::string>> start_recording(RecorderContext context, StartOptions options) {
    // The slot lock is held through the whole start, so two starts cannot both pass the active
    // check. It is released only once the slot is filled.
    auto lock = context.slot->mutex.lock();
    auto guard = co_await std::move(lock);
    if (context.slot->active) {
        co_return std::unexpected(AppError::internal("a recording is already active"));
    }

    std::optional<std::string> device = options.input_device_id;
    if (!device) {
        const auto loaded =
            co_await rt::spawn_blocking([&] { return settings::load_settings(context.settings); });
        if (!loaded) co_return std::unexpected(loaded.error());
        device = loaded->default_input_device;
    }
    // "system_default" means no device id is passed, and the capture takes the system's default
    // input.
    if (device == "system_default") device.reset();

    std::string id = make_recording_id();
    const auto folder = context.data_dir / "recordings";
    auto path = folder / (id + ".wav");
    // create_private_dirs returns an error code: a set one means the folder could not be made.
    const auto made = fsperms::create_private_dirs(folder);
    if (made) co_return std::unexpected(AppError::io(made.message()));

    // One channel is shared by both lanes' outlets, the device-loss callbacks and the writer.
    const audio::WriterChannel writer_tx(audio::kWriterChannelCapacity);
    const auto lost_devices = std::make_shared<LostDevices>();
    const auto device_event = [events = context.events, id](std::string_view name,
                                                            audio::Lane lane) {
        if (!events) return;
        nlohmann::ordered_json payload = recording_id_payload(id);
        payload["device"] = lane == audio::Lane::Microphone ? "microphone" : "system";
        events->emit(name, std::move(payload));
    };
    // The writer stops waiting for a lane whose device went; the page hears of it, and of the
    // first audio that follows.
    const auto device_lost = [&](audio::Lane lane) {
        return [device_event, lost_devices, writer_tx, lane] {
            (void)writer_tx.try_send(audio::WriterInput::Gone{lane});
            // Once per loss, however often the stream fails to come back meanwhile.
            if (!lost_devices->lanes.at(static_cast<std::size_t>(lane)).exchange(true)) {
                device_event(event::kRecordingDeviceLost, lane);
            }
        };
    };
    const auto device_found = [&](audio::ChunkOutlet outlet, audio::Lane lane) {
        return audio::ChunkOutlet{
            [send = std::move(outlet.send), device_event, lost_devices,
             lane](audio::Chunk&& chunk) {
                auto& lost = lost_devices->lanes.at(static_cast<std::size_t>(lane));
                // Empty chunks do not count as the device being back. The plain load spares a
                // write on every chunk, and exchange(false) lets only one caller emit the event.
                if (!chunk.samples.empty() && lost.load() && lost.exchange(false)) {
                    device_event(event::kRecordingDeviceFound, lane);
                }
                return send(std::move(chunk));
            },
            std::move(outlet.device_lost)};
    };
    // Measured as it arrives: the writer may hold audio back for a lagging lane.
    const auto levels = std::make_shared<audio::LevelMeter>();
    // A lane the file goes on without has its stream opened again.
    const std::array reopen{std::make_shared<audio::ReopenRequest>(),
                            std::make_shared<audio::ReopenRequest>()};
    const auto outlet_of = [&](audio::Lane lane) {
        // writer_outlet is the innermost layer, metered wraps it and device_found is the
        // outermost, so the "found" event fires before the chunk is measured and sent.
        auto outlet =
            device_found(audio::metered(audio::writer_outlet(writer_tx, lane, device_lost(lane)),
                                        levels, static_cast<std::size_t>(lane)),
                         lane);
        // The same request object is passed to the writer's lane_overdue below, which raises it
        // for this lane.
        outlet.reopen = reopen.at(static_cast<std::size_t>(lane));
        return outlet;
    };
    auto outlet = outlet_of(audio::Lane::Microphone);
    auto capture = co_await rt::spawn_blocking([&] {
        return audio::start_capture_thread(context.audio.input, device, std::move(outlet),
                                           kAudioWaitLimit);
    });
    // A failed capture returns before any writer task, file or database row exists.
    if (!capture) co_return std::unexpected(capture.error());

    // From here on, an early return destroys the recording, and its destructor stops the capture
    // and closes the channel.
    ActiveRecording recording(capture->stop, id, path, std::chrono::steady_clock::now(), writer_tx);
    recording.capture_thread = std::move(capture->thread);
    recording.levels = levels;
    recording.lost_devices = lost_devices;

    if (options.capture_system_audio) {
        auto source = context.audio.system_audio ? context.audio.system_audio() : nullptr;
        Result<void> started_system =
            std::unexpected(AppError::internal("no system-audio source on this platform"));
        if (source) {
            started_system = co_await rt::spawn_blocking(
                [&] { return source->start(outlet_of(audio::Lane::System)); });
        }
        // A system source that is missing or fails to start leaves the layout as it was, so the
        // file holds the microphone only.
        if (started_system) {
            recording.system_audio = std::move(source);
            recording.layout = audio::ChannelLayout::MicrophoneAndSystem;
        } else {
            log::warn(kLogTarget, "audio.system_audio.unavailable; falling back to mic-only",
                      {{"error", started_system.error().display()}});
        }
    }

    // The start instant is taken again after the captures are up, so the elapsed time and the
    // writer's start leave out the setup time.
    recording.started = std::chrono::steady_clock::now();
    const auto started_at = std::chrono::system_clock::now();
    // Capacity one: run_writer sends exactly one result into it.
    recording.writer = std::make_unique<WriterResult>(1);
    audio::RecordingWriter writer{
        .path = path,
        .started = recording.started,
        .writer_rx = writer_tx,
        .samples_written = recording.samples_written,
        .last_voice_ms = recording.last_voice_ms,
        .layout = recording.layout,
        .ended_early = [context, id] { rt::spawn(stop_after_writer_end(context, id)); },
        .lane_overdue =
            [reopen](audio::Lane lane) { reopen.at(static_cast<std::size_t>(lane))->request(); },
        .reserve_file = context.data_dir / "kalmora.reserve",
    };
    // The writer starts before the row exists. If the insert fails, dropping `recording` closes
    // the channel and the writer ends.
    rt::spawn(run_writer(std::move(writer), *recording.writer));
    log::info(kLogTarget, "audio.recording.started",
              {{"recording_id", id},
               {"path", path},
               {"with_system_audio", options.capture_system_audio}});

    const auto inserted = co_await rt::spawn_blocking(
        [&] { return insert_row(context.db, id, options, path, started_at); });
    if (!inserted) co_return std::unexpected(inserted.error());  // `recording` is released here

    // Copied before the recording moves into the slot, for the silence monitor below.
    const auto started = recording.started;
    const auto last_voice_ms = recording.last_voice_ms;
    context.slot->active.emplace(std::move(recording));
    // Unlocked before the event and the settings read, so a stop or status query does not wait for
    // them.
    guard.unlock();
    emit(context.events, event::kRecordingStarted, id);

    // The recording runs whatever this read gives: a failure costs only the automatic stop.
    const auto reread =
        co_await rt::spawn_blocking([&] { return settings::load_settings(context.settings); });
    if (!reread) {
        log::warn(kLogTarget, "audio.recording.auto_stop_unavailable",
                  {{"recording_id", id}, {"error", reread.error().display()}});
    } else if (reread->auto_stop_on_silence) {
        // The monitor gets its own copy of the start instant and of the shared voice counter, not
        // the slot.
        rt::spawn(run_silence_monitor({
            .context = context,
            .id = id,
            .started = started,
            .last_voice_ms = last_voice_ms,
            .threshold_ms =
                silence_threshold_ms(reread->auto_stop_silence_minutes, context.silence),
            .grace_ms = static_cast<std::uint64_t>(context.silence.grace.count()),
            .check_interval = context.silence.check_interval,
        }));
    }
    co_return id;
}

rt::Task<Result<std::string>> start_recording_with_settings(RecorderContext context) {
    const auto loaded =
        co_await rt::spawn_blocking([&] { return settings::load_settings(context.settings); });
    if (!loaded) co_return std::unexpected(loaded.error());
    StartOptions options;
    // Only the system-audio choice comes from these settings; start_recording reads the input
    // device itself when none is given.
    options.capture_system_audio = loaded->capture_system_audio;
    auto task = start_recording(std::move(context), std::move(options));
    co_return co_await std::move(task);
}

rt::Task<Result<std::string>> stop_recording(RecorderContext context) {
    auto lock = context.slot->mutex.lock();
    auto guard = co_await std::move(lock);
    if (!context.slot->active) co_return std::unexpected(AppError::internal("no active recording"));
    // The recording is moved out under the lock and the slot is emptied. Because the guard lives
    // until the coroutine returns, the slot stays locked through the whole stop, and a start waits
    // for it.
    ActiveRecording recording = std::move(*context.slot->active);
    context.slot->active.reset();
    auto task = stop_taken(context, std::move(recording));
    co_return co_await std::move(task);
}

rt::Task<std::optional<Result<std::string>>> stop_recording_if(RecorderContext context,
                                                               std::string id) {
    auto lock = context.slot->mutex.lock();
    auto guard = co_await std::move(lock);
    // The id check keeps an automatic stop meant for an earlier recording from ending a newer one.
    if (!context.slot->active || context.slot->active->id != id) co_return std::nullopt;
    ActiveRecording recording = std::move(*context.slot->active);
    context.slot->active.reset();
    auto task = stop_taken(context, std::move(recording));
    co_return co_await std::move(task);
}

rt::Task<std::optional<CurrentRecording>> current_recording(RecorderContext context) {
    auto lock = context.slot->mutex.lock();
    auto guard = co_await std::move(lock);
    if (!context.slot->active) co_return std::nullopt;
    co_return context.slot->active->snapshot();
}

rt::Task<void> keep_recording(RecorderContext context) {
    auto lock = context.slot->mutex.lock();
    auto guard = co_await std::move(lock);
    if (!context.slot->active) co_return;
    const auto& active = *context.slot->active;
    // The elapsed time is stored as the last voice instant, as if voice had been heard just now.
    active.last_voice_ms->store(elapsed_ms(active.started), std::memory_order_relaxed);
}

rt::Task<std::optional<std::string>> active_recording_id(RecorderContext context) {
    auto lock = context.slot->mutex.lock();
    auto guard = co_await std::move(lock);
    if (!context.slot->active) co_return std::nullopt;
    co_return context.slot->active->id;
}

}  // namespace kalmora::recording
