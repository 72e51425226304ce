/*
 * Answers the page's update requests (check, install, restart) by posting each job to the
 * runtime's blocking pool and sending its result back on the main thread as a `reply` signal, with
 * `progress` signals during an install. The channel keeps the manifest found by the last check in
 * `pending_`, which install needs, an `installing_` flag against overlapping installs, and the
 * recorder context once `set_recorder` is called. Every job gets a probe for a running recording;
 * restart uses it to refuse while recording.
 */
#include "shell/updates.hpp"

#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>

#include "api/http.hpp"
#include "log/log.hpp"
#include "shell/bridge.hpp"

namespace kalmora::shell {
namespace {

constexpr std::string_view kLogTarget = "kalmora_desktop_lib::update";
// Progress goes to the page in pieces of at least this many bytes, not per network read.
constexpr std::uint64_t kProgressStep = 256 * 1024;

// Blocks the calling pool thread on the runtime until the active recording's id is known; a
// present id means a recording runs.
bool recording_runs(rt::Runtime& runtime,
                    const std::optional<recording::RecorderContext>& recorder) {
    if (!recorder) return false;  // start-up has not finished: nothing records yet
    return runtime.block_on(recording::active_recording_id(*recorder)).has_value();
}

// Starts `program` as a new instance once this process has ended (waiting at most ten seconds),
// in a session of its own and with none of this process's descriptors beyond the standard three:
// an instance started beside this one, or holding its web engine's descriptors, never shows its
// page. Between fork and exec only async-signal-safe calls are made.
bool relaunch_after_exit(const std::string& program, const std::vector<std::string>& arguments) {
    // The argument vector is built before the fork, so the child allocates nothing before exec.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Taken before the fork: once this process ends the child is reparented, `getppid` stops
    // matching, and the wait loop ends.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child > 0) return true;
    ::setsid();
    // When `close_range` fails, each descriptor from 3 to 65535 is closed one by one instead.
    if (::close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    }
    const struct timespec step { 0, 100'000'000 };
    // 100 waits of 0.1 s give the ten-second limit; exec follows whether or not the parent has
    // ended by then.
    for (int tries = 0; tries < 100 && ::getppid() == parent; ++tries) ::nanosleep(&step, nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

// Missing notes or publication date become JSON null rather than being left out.
nlohmann::ordered_json summary(const update::Manifest& manifest) {
    nlohmann::ordered_json out;
    out["version"] = manifest.version;
    out["notes"] = manifest.notes ? nlohmann::ordered_json(*manifest.notes) : nullptr;
    out["pubDate"] = manifest.pub_date ? nlohmann::ordered_json(*manifest.pub_date) : nullptr;
    return out;
}

}  // namespace

// Fails when the running executable cannot be resolved or the HTTP client cannot be built; the
// channel keeps that error and answers every check and install with it.
Result<std::shared_ptr<const update::Updater>> make_built_in_updater() {
    auto executable = update::running_executable();
    if (!executable) return std::unexpected(executable.error());
    auto http = api::HttpClient::create(api::HttpOptions::from_environment());
    if (!http) return std::unexpected(http.error());
    return std::make_shared<const update::Updater>(update::UpdaterConfig::built_in(), *http,
                                                   *executable);
}

UpdateChannel::UpdateChannel(rt::Runtime& runtime,
                             Result<std::shared_ptr<const update::Updater>> updater)
    : runtime_(runtime), updater_(std::move(updater)) {
    // What an install killed midway left beside the program goes, off the window's thread.
    if (updater_) {
        // Only the folder path is captured, so the job does not read `updater_`.
        runtime_.post_blocking([folder = (*updater_)->executable().parent_path()] {
            update::remove_leftovers(folder);
        });
    }
}

void UpdateChannel::set_recorder(recording::RecorderContext recorder) {
    recorder_ = std::move(recorder);
}

void UpdateChannel::answer(const QString& id, const Result<nlohmann::ordered_json>& result) {
    if (result) {
        Q_EMIT reply(id, true, to_page_json(*result));
    } else {
        Q_EMIT reply(id, false, to_page_json(result.error().to_json()));
    }
}

// The recorder is copied when the job is posted: a `set_recorder` call after that does not reach
// it, and the probe then reports no recording.
template <typename Job, typename Done>
void UpdateChannel::run_blocking(Job job, Done done) {
    // The channel lives as long as the process, so a late answer always finds it.
    runtime_.post_blocking([this, job = std::move(job), done = std::move(done), runtime = &runtime_,
                            recorder = recorder_]() mutable {
        auto result = job([runtime, &recorder] { return recording_runs(*runtime, recorder); });
        QMetaObject::invokeMethod(
            this,
            [done = std::move(done), result = std::move(result)]() mutable {
                done(std::move(result));
            },
            Qt::QueuedConnection);
    });
}

void UpdateChannel::check(const QString& id) {
    if (!updater_) return answer(id, std::unexpected(updater_.error()));
    run_blocking([updater = *updater_](const auto&) { return updater->check(); },
                 [this, id](Result<std::optional<update::Manifest>> found) {
                     if (!found) return answer(id, std::unexpected(found.error()));
                     // Each successful check replaces the pending manifest, so a check that finds
                     // nothing clears an earlier one and a later install is refused.
                     pending_ = std::move(*found);
                     answer(id, pending_ ? summary(*pending_) : nlohmann::ordered_json(nullptr));
                 });
}

void UpdateChannel::install(const QString& id) {
    if (!updater_) return answer(id, std::unexpected(updater_.error()));
    if (!pending_)
        return answer(id, std::unexpected(AppError::invalid_input("Es liegt kein Update vor.")));
    if (installing_) {
        return answer(
            id, std::unexpected(AppError::invalid_input("Das Update wird bereits installiert.")));
    }
    // Cleared only in the completion handler on the main thread, so a second install request while
    // the download runs is refused.
    installing_ = true;
    const auto post = [this, id](nlohmann::ordered_json event) {
        QMetaObject::invokeMethod(
            this, [this, id, json = to_page_json(event)] { Q_EMIT progress(id, json); },
            Qt::QueuedConnection);
    };
    run_blocking(
        [updater = *updater_, manifest = *pending_, post](const update::RecordingProbe& recording) {
            // Reads are summed before posting: with 256 KiB steps, three reads of 100 KiB reach
            // 307200 ≥ 262144 and post one Progress event with chunkLength 307200; whatever is
            // left is flushed before Finished.
            std::uint64_t unreported = 0;
            const auto flush = [&] {
                if (unreported == 0) return;
                post({{"event", "Progress"}, {"data", {{"chunkLength", unreported}}}});
                unreported = 0;
            };
            const update::DownloadObserver observer{
                [&](std::optional<std::uint64_t> length) {
                    nlohmann::ordered_json data;
                    data["contentLength"] = length ? nlohmann::ordered_json(*length) : nullptr;
                    post({{"event", "Started"}, {"data", data}});
                },
                [&](std::uint64_t chunk) {
                    unreported += chunk;
                    if (unreported >= kProgressStep) flush();
                },
                [&] {
                    flush();
                    post({{"event", "Finished"}});
                },
            };
            // The manifest was copied into the job, so a check that changes `pending_` meanwhile
            // does not alter this download.
            return updater->download_and_install(manifest, observer, recording);
        },
        [this, id](Result<void> installed) {
            installing_ = false;
            if (!installed) {
                log::warn(kLogTarget, "update.install.failed",
                          {{"error", installed.error().display()}});
                return answer(id, std::unexpected(installed.error()));
            }
            // Cleared on success, so another install needs a new check first.
            pending_.reset();
            log::info(kLogTarget, "update.installed");
            answer(id, nullptr);
        });
}

void UpdateChannel::restart(const QString& id) {
    run_blocking(
        [](const update::RecordingProbe& recording) { return recording(); },
        [this, id](bool recording) {
            if (recording) {
                return answer(id, std::unexpected(update::recording_refusal()));
            }
            // The file resolved at start: after an update the process's own link names
            // the replaced, deleted file.
            const std::string program = updater_
                                            ? (*updater_)->executable().string()
                                            : QCoreApplication::applicationFilePath().toStdString();
            // The program name is dropped; the rest of the arguments are passed on unchanged.
            std::vector<std::string> arguments;
            for (const auto& argument : QCoreApplication::arguments().mid(1))
                arguments.push_back(argument.toStdString());
            if (!relaunch_after_exit(program, arguments)) {
                log::warn(kLogTarget, "app.restart.failed");
                return answer(
                    id, std::unexpected(AppError::io("Kalmora lässt sich nicht neu starten.")));
            }
            // Ends the event loop; the forked child is already waiting for this process to end
            // before it starts the program.
            QCoreApplication::exit(0);
        });
}

}  // namespace kalmora::shell
