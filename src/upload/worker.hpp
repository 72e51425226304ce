#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "base/error.hpp"
#include "db/database.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"
#include "upload/queue.hpp"
#include "upload/request.hpp"

namespace kalmora::upload {

inline constexpr std::string_view kWorkerLogTarget = "kalmora_desktop_lib::upload::worker";

inline constexpr std::chrono::seconds kUploadRescanInterval{15};
inline constexpr std::array<std::chrono::seconds, 5> kUploadRetryDelays{
    std::chrono::seconds{5}, std::chrono::seconds{30}, std::chrono::seconds{120},
    std::chrono::seconds{300}, std::chrono::seconds{600}};
inline constexpr std::chrono::seconds kUploadRetryBudget{86'400};
inline constexpr std::chrono::seconds kProcessingPollInterval{5};
inline constexpr std::chrono::seconds kProcessingTimeout{3'600};
// The longest Retry-After the worker honours; longer requests are cut to it.
inline constexpr std::chrono::seconds kLongestRetryAfter{600};

// The worker's waits; tests shorten or virtualise them.
struct UploadTiming {
    rt::Clock::duration rescan_interval = kUploadRescanInterval;
    std::array<rt::Clock::duration, 5> retry_delays{kUploadRetryDelays[0], kUploadRetryDelays[1],
                                                    kUploadRetryDelays[2], kUploadRetryDelays[3],
                                                    kUploadRetryDelays[4]};
    rt::Clock::duration retry_budget = kUploadRetryBudget;
    rt::Clock::duration poll_interval = kProcessingPollInterval;
    rt::Clock::duration processing_timeout = kProcessingTimeout;
    rt::Clock::duration longest_retry_after = kLongestRetryAfter;
};

// Ends one upload task early: aborts its transfer and wakes its waits. Copies share the signal.
class StopSignal {
  public:
    void stop() const;
    bool stopped() const { return flag_->load(); }
    CancelFlag flag() const { return flag_; }
    // Returns once `stop` has been called.
    rt::Task<void> wait() const;

  private:
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
    rt::Channel<char> bell_{1};
};

// The clock of the upload tasks: the budget, the processing deadline and the retry and poll
// waits are measured on it.
class UploadClock {
  public:
    virtual ~UploadClock() = default;
    virtual rt::Clock::time_point now() const = 0;
    // Waits `duration`; false when `stop` ended the wait early.
    virtual rt::Task<bool> wait(rt::Clock::duration duration, StopSignal stop) = 0;
};

// The run time's monotonic clock and timers.
std::shared_ptr<UploadClock> system_upload_clock();

// The desktop as the worker sees it; the shell implements it. Failures are the shell's to ignore.
class UploadApp {
  public:
    virtual ~UploadApp() = default;
    // To every window, with the local recording id as the payload.
    virtual void emit(std::string_view event, const std::string& recording_id) = 0;
    // Shows the main window and gives it the focus.
    virtual void show_main_window() = 0;
};

// The recording ids that have a running upload task, each with the signal that ends it.
class InFlightSet {
  public:
    // A new entry and its signal; nothing when `id` already runs or the set was ended.
    std::optional<StopSignal> try_insert(const std::string& id);
    void remove(const std::string& id);
    bool contains(const std::string& id) const;
    std::size_t size() const;
    // Sign-out: refuses new tasks, stops the running ones (aborting their transfers) and returns
    // once every one of them has ended, so their files can be deleted safely.
    rt::Task<void> end_all();

  private:
    mutable std::mutex mutex_;
    std::map<std::string, StopSignal, std::less<>> running_;
    bool ended_ = false;
    rt::Channel<char> released_{1};
};

// Held by an upload task; releasing it (also when the task is dropped) frees the id.
class InFlightGuard {
  public:
    InFlightGuard(std::shared_ptr<InFlightSet> set, std::string id)
        : set_(std::move(set)), id_(std::move(id)) {}
    InFlightGuard(InFlightGuard&& other) noexcept = default;
    InFlightGuard& operator=(InFlightGuard&&) = delete;
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;
    ~InFlightGuard();

    friend void release_in_flight(InFlightGuard& guard);

  private:
    std::shared_ptr<InFlightSet> set_;
    std::string id_;
};

void release_in_flight(InFlightGuard& guard);

// Writes the Ogg upload file beside a WAV and answers its path.
using Encoder = std::function<rt::Task<Result<std::filesystem::path>>(std::filesystem::path)>;

// What the worker loop keeps and hands to every upload task.
struct UploadContext {
    db::Pool db;
    // The worker's copy: shares tokens and refresh lock. A new upload goes to the address of the
    // sign-in in force; a recording the service holds is only ever asked for at the address that
    // issued its identifier.
    api::ApiClient client;
    bool auto_delete = false;
    std::shared_ptr<UploadApp> app;  // none: no events, no window
    std::shared_ptr<InFlightSet> in_flight = std::make_shared<InFlightSet>();
    std::shared_ptr<UploadClock> clock = system_upload_clock();
    UploadTiming timing = {};
    Encoder encode;  // the Ogg Opus encoder unless a test replaces it
};

UploadContext make_upload_context(db::Pool db, api::ApiClient client, bool auto_delete,
                                  std::shared_ptr<UploadApp> app);

// Creates the queue and starts `run_upload_worker` on `runtime`; returns the sending end.
UploadQueue start_upload_worker(rt::Runtime& runtime, UploadContext context);

// The worker loop: ends on the stop entry or when the queue is closed, then closes the queue.
rt::Task<void> run_upload_worker(UploadContext context, UploadQueue queue);

// One pass over the resumable rows.
rt::Task<void> rescan_uploads(const UploadContext& context);

// Starts an upload task for `id` unless one runs; call it from a task of the run time.
bool spawn_upload_once(const UploadContext& context, const std::string& id);

// The body of one upload task; its outcome is in the database, the events and the log.
rt::Task<void> upload_recording(UploadContext context, std::string id, StopSignal stop);

// The display text, "Core API error: ..." for an ApiError.
std::string error_text(const AppError& error);

// The metadata text sent with an upload: for a WAV of two or more channels "audio_layout" is set
// to "mic_system" (a new object when the stored text is absent or no JSON; other JSON values go
// unchanged); otherwise the stored text as it is.
std::optional<std::string> upload_metadata(const std::filesystem::path& wav_path,
                                           const std::optional<std::string>& metadata_json);

}  // namespace kalmora::upload
