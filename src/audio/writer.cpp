#include "audio/writer.hpp"

#include <algorithm>
#include <deque>

#include "audio/resampler.hpp"
#include "log/log.hpp"
#include "rt/timer.hpp"

namespace kalmora::audio {
namespace {

constexpr std::string_view kTarget = "kalmora_desktop_lib::audio::recorder";
constexpr std::size_t kBacklogLimit = 160'000;  // 10 s of system audio
constexpr auto kRefreshInterval = std::chrono::seconds(10);
// While no microphone chunk comes, the system channel is still emptied this often.
constexpr auto kIdlePoll = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

struct Ending {
    std::uint64_t samples = 0;
    bool early = false;  // the file is full
};

class Session {
public:
    Session(const RecordingWriter& input, WavWriter wav)
        : in_(input),
          wav_(std::move(wav)),
          mixing_(input.system_rx.has_value()),
          resampler_(static_cast<double>(std::max<std::uint32_t>(input.src_sample_rate, 1)) /
                     static_cast<double>(kRecordingRate)),
          judge_(*input.vad_cell, mixing_),
          last_flush_(Clock::now()) {}

    // Every system chunk already waiting goes into the backlog before the next microphone chunk
    // is paired, so a stall of the writer does not shift the system channel.
    void take_system() {
        if (!mixing_) return;
        while (std::optional<Samples> chunk = in_.system_rx->try_receive()) append_system(*chunk);
        if (const std::uint64_t dropped = take(in_.system_dropped); dropped > 0) {
            system_gap_ += dropped;
            append_system(Samples(dropped, 0));
        }
    }

    // False when the file reached its size limit with this chunk.
    Result<bool> process(const Samples& chunk) {
        resampled_.clear();
        if (const std::uint64_t dropped = take(in_.mic_dropped); dropped > 0) {
            mic_gap_ += dropped;
            resampler_.process(Samples(dropped, 0), resampled_);
        }
        resampler_.process(chunk, resampled_);
        frames_.clear();
        mixed_.clear();
        system_block_.clear();
        for (const std::int16_t m : resampled_) {
            frames_.push_back(m);
            if (mixing_) {
                std::int16_t s = 0;
                if (!backlog_.empty()) {
                    s = backlog_.front();
                    backlog_.pop_front();
                }
                frames_.push_back(s);
                system_block_.push_back(s);
                mixed_.push_back(static_cast<std::int16_t>((std::int32_t{m} + s) / 2));
            } else {
                mixed_.push_back(m);
            }
        }
        auto written = wav_.write_frames(frames_);
        if (!written) return std::unexpected(written.error());
        samples_ += *written * wav_.spec().channels;
        in_.samples_written->store(samples_, std::memory_order_relaxed);
        if (*written < resampled_.size()) return false;

        const auto now = Clock::now();
        if (judge_.judge(mixed_, system_block_)) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - in_.started);
            in_.last_voice_ms->store(
                static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                std::memory_order_relaxed);
        }
        if (now - last_flush_ >= kRefreshInterval) {
            if (auto flushed = wav_.flush(); !flushed) return std::unexpected(flushed.error());
            last_flush_ = now;
            log_gaps();
        }
        return true;
    }

    Result<void> finalize() {
        log_gaps();
        return wav_.finalize();
    }

    std::uint64_t samples() const { return samples_; }
    std::uint64_t data_bytes() const { return wav_.data_bytes(); }

private:
    static std::uint64_t take(const std::shared_ptr<DroppedSamples>& dropped) {
        return dropped ? dropped->take() : 0;
    }

    void append_system(const Samples& chunk) {
        backlog_.insert(backlog_.end(), chunk.begin(), chunk.end());
        if (backlog_.size() > kBacklogLimit) {
            const std::size_t dropped = backlog_.size() - kBacklogLimit;
            backlog_.erase(backlog_.begin(),
                           backlog_.begin() + static_cast<std::ptrdiff_t>(dropped));
            log::warn(kTarget, "audio.system_audio.backlog_trimmed", {{"dropped", dropped}});
        }
    }

    // Totals of the zeros put in for dropped samples, at most once per header refresh.
    void log_gaps() {
        if (mic_gap_ == logged_mic_gap_ && system_gap_ == logged_system_gap_) return;
        log::warn(kTarget, "audio.writer.gaps_filled",
                  {{"mic_samples", mic_gap_}, {"system_samples", system_gap_}});
        logged_mic_gap_ = mic_gap_;
        logged_system_gap_ = system_gap_;
    }

    const RecordingWriter& in_;
    WavWriter wav_;
    const bool mixing_;
    LinearResampler resampler_;
    VoiceJudge judge_;
    Clock::time_point last_flush_;
    std::deque<std::int16_t> backlog_;
    Samples resampled_, frames_, mixed_, system_block_;
    std::uint64_t samples_ = 0;
    std::uint64_t mic_gap_ = 0, system_gap_ = 0, logged_mic_gap_ = 0, logged_system_gap_ = 0;
};

rt::Task<Result<Ending>> write_until_end(const RecordingWriter& in) {
    const WavSpec spec{kRecordingRate, static_cast<std::uint16_t>(in.system_rx ? 2 : 1)};
    auto wav = WavWriter::create(in.path, spec, in.max_data_bytes);
    if (!wav) co_return std::unexpected(wav.error());
    Session session(in, std::move(*wav));
    for (;;) {
        session.take_system();
        std::optional<WriterInput> input = in.writer_rx.try_receive();
        if (!input) {
            auto receiving = in.writer_rx.receive();
            std::optional<std::optional<WriterInput>> waited =
                co_await rt::with_timeout(kIdlePoll, std::move(receiving));
            if (!waited) continue;
            if (!*waited) break;  // every sender is gone
            input = std::move(*waited);
        }
        if (input->finish) break;
        auto room = session.process(input->samples);
        if (!room) co_return std::unexpected(room.error());
        if (!*room) {
            log::warn(kTarget, "audio.writer.size_limit; recording stopped",
                      {{"path", in.path}, {"bytes", session.data_bytes()}});
            if (auto done = session.finalize(); !done) co_return std::unexpected(done.error());
            co_return Ending{session.samples(), true};
        }
    }
    if (auto done = session.finalize(); !done) co_return std::unexpected(done.error());
    co_return Ending{session.samples(), false};
}

}  // namespace

rt::Task<Result<std::uint64_t>> run_recording_writer(RecordingWriter writer) {
    Result<Ending> ended = co_await write_until_end(writer);
    if (!ended || ended->early) {
        writer.writer_rx.close();
        if (writer.system_rx) writer.system_rx->close();
        if (writer.ended_early) writer.ended_early();
    }
    if (!ended) co_return std::unexpected(ended.error());
    co_return ended->samples;
}

}  // namespace kalmora::audio
