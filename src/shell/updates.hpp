#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "base/error.hpp"
#include "recording/recorder.hpp"
#include "rt/runtime.hpp"
#include "update/updater.hpp"

namespace kalmora::shell {

// The updater and the process restart as the page reaches them, on the web channel beside the
// bridge. Checks, downloads and the look at the recording slot run on the run time's blocking
// pool; answers and progress are posted back to the main thread. Main thread only otherwise.
class UpdateChannel : public QObject {
    Q_OBJECT
  public:
    // `updater` is the error when this program cannot update itself (no key, no file).
    UpdateChannel(rt::Runtime& runtime, Result<std::shared_ptr<const update::Updater>> updater);

    // Once start-up has made the state: installing and restarting wait for its recording.
    void set_recorder(recording::RecorderContext recorder);

    // Answers null, or {"version", "notes", "pubDate"} of the release offered, which becomes the
    // one `install` installs.
    Q_INVOKABLE void check(const QString& id);
    // Downloads and installs the release of the last check, reporting `progress`; answers null.
    Q_INVOKABLE void install(const QString& id);
    // Starts the installed program anew and ends this one; answers only a refusal.
    Q_INVOKABLE void restart(const QString& id);

  Q_SIGNALS:
    void reply(const QString& id, bool ok, const QString& json);
    // {"event": "Started", "data": {"contentLength": n | null}}, {"event": "Progress", "data":
    // {"chunkLength": n}}, {"event": "Finished"}.
    void progress(const QString& id, const QString& event_json);

  private:
    void answer(const QString& id, const Result<nlohmann::ordered_json>& result);
    // Runs `job` on the blocking pool with whether a recording runs, then hands its answer to
    // `done` on the main thread.
    template <typename Job, typename Done>
    void run_blocking(Job job, Done done);

    rt::Runtime& runtime_;
    Result<std::shared_ptr<const update::Updater>> updater_;
    std::optional<recording::RecorderContext> recorder_;
    std::optional<update::Manifest> pending_;
    bool installing_ = false;
};

// The updater of this build for the running executable, or why there is none.
Result<std::shared_ptr<const update::Updater>> make_built_in_updater();

}  // namespace kalmora::shell
