#include "core/maintenance.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include "audio/wav.hpp"
#include "db/recordings.hpp"
#include "localfiles/localfiles.hpp"
#include "log/log.hpp"
#include "rt/runtime.hpp"

namespace kalmora::maintenance {
namespace {

constexpr std::string_view kLogTarget = "kalmora_desktop_lib";

// What a recovered recording without any audio says in its row.
constexpr std::string_view kNoAudioRecovered =
    "Die Aufnahme wurde beendet, bevor Ton aufgezeichnet war.";

enum class Recovery { Kept, Empty, Discarded };

// Removes the row's files, then turns the row into a tombstone.
Result<void> discard_recording(const db::Pool& pool, const db::RecordingRow& row) {
    localfiles::remove_local_file(row.local_path);
    return db::tombstone_recording(pool, row.id);
}

// The header first gets the sizes of everything that reached the file, so what came after its
// last refresh is not lost; the row takes duration and size from it. A file without any audio
// (a process killed before its first samples) still tells that a recording began: its row stays,
// of zero length. Only a row whose file is gone becomes a tombstone.
Result<Recovery> recover_recording(const db::Pool& pool, const db::RecordingRow& row) {
    struct stat info {};
    if (::stat(row.local_path.c_str(), &info) != 0) {
        if (auto discarded = discard_recording(pool, row); !discarded)
            return std::unexpected(discarded.error());
        return Recovery::Discarded;
    }
    const auto length = audio::repair_wav_header(row.local_path);
    if (length && length->data_bytes > 0) {
        auto stored = db::store_recovered_recording(
            pool, row.id, static_cast<std::int64_t>(length->frames() / length->spec.sample_rate),
            static_cast<std::int64_t>(length->data_bytes));
        if (!stored) return std::unexpected(stored.error());
        return Recovery::Kept;
    }
    if (length || static_cast<std::uint64_t>(info.st_size) <= audio::kWavHeaderBytes) {
        auto stored = db::store_empty_recovered_recording(pool, row.id, kNoAudioRecovered);
        if (!stored) return std::unexpected(stored.error());
        return Recovery::Empty;
    }
    // Kept all the same: the file may still be of use, and the upload reports what it finds.
    log::warn(kLogTarget, "recording.header_repair_failed",
              {{"recording_id", row.id}, {"error", length.error().display()}});
    const auto set = db::set_recording_state(pool, row.id, db::RecordingState::Recorded);
    if (!set) return std::unexpected(set.error());
    return Recovery::Kept;
}

void recover_recordings(const db::Pool& pool, const std::vector<db::RecordingRow>& rows) {
    for (const auto& row : rows) {
        const auto outcome = recover_recording(pool, row);
        if (!outcome) {
            log::warn(kLogTarget, "recording.recover_failed",
                      {{"recording_id", row.id}, {"error", outcome.error().display()}});
        } else if (*outcome == Recovery::Kept) {
            log::info(kLogTarget, "recording.recovered", {{"recording_id", row.id}});
        } else if (*outcome == Recovery::Empty) {
            log::warn(kLogTarget, "recording.recovered_empty", {{"recording_id", row.id}});
        } else {
            log::warn(kLogTarget, "recording.discarded_empty", {{"recording_id", row.id}});
        }
    }
}

}  // namespace

std::jthread recover_interrupted_recordings(const db::Pool& pool) {
    auto rows = db::list_interrupted_recordings(pool);
    if (!rows) {
        log::warn(kLogTarget, "recording.recover_scan_failed", {{"error", rows.error().display()}});
        return {};
    }
    return std::jthread([pool, rows = std::move(*rows)] {
        ::pthread_setname_np(::pthread_self(), "recovery");
        recover_recordings(pool, rows);
    });
}

void prune_local_recordings(const db::Pool& pool, std::uint32_t retention_days) {
    if (retention_days == 0) return;
    // A failure for an expired sign-in is waiting for the next sign-in, not finished: pruning it
    // would lose a meeting that never left the machine.
    auto rows = db::list_prunable_recordings(pool, retention_days);
    if (!rows) {
        log::warn(kLogTarget, "recording.local_prune_failed", {{"error", rows.error().display()}});
        return;
    }
    std::size_t pruned = 0;
    for (const auto& row : *rows) {
        if (auto outcome = discard_recording(pool, row); !outcome) {
            log::warn(kLogTarget, "recording.local_prune_failed",
                      {{"error", outcome.error().display()}});
            return;
        }
        ++pruned;
    }
    if (pruned > 0) {
        log::info(kLogTarget, "recording.local_pruned",
                  {{"pruned", pruned}, {"retention_days", retention_days}});
    }
}

void purge_tombstones(const db::Pool& pool, std::uint32_t retention_days) {
    if (retention_days == 0) return;
    const auto purged = db::purge_old_tombstones(pool, retention_days);
    if (!purged) {
        log::warn(kLogTarget, "recording.tombstone_purge_failed",
                  {{"error", purged.error().display()}});
    } else if (*purged > 0) {
        log::info(kLogTarget, "recording.tombstones_purged",
                  {{"purged", *purged}, {"retention_days", retention_days}});
    }
}

void run_orphan_sweep(const db::Pool& pool, const std::filesystem::path& data_dir) {
    const auto paths = db::list_local_paths(pool);
    if (!paths) {
        log::warn(kLogTarget, "recording.orphan_sweep_failed",
                  {{"error", paths.error().display()}});
        return;
    }
    const std::vector<std::filesystem::path> known(paths->begin(), paths->end());
    if (const auto removed = localfiles::sweep_orphan_files(data_dir / "recordings", known);
        removed > 0) {
        log::info(kLogTarget, "recording.orphan_files_swept", {{"removed", removed}});
    }
}

void normalize_consent_failures(const db::Pool& pool) {
    const auto converted = db::hold_consent_refusals(pool);
    if (!converted) {
        log::warn(kLogTarget, "recording.consent_normalize_failed",
                  {{"error", converted.error().display()}});
    } else if (*converted > 0) {
        log::info(kLogTarget, "recording.consent_failures_normalized", {{"converted", *converted}});
    }
}

rt::Task<void> requeue_auth_expired_uploads(db::Pool pool, upload::UploadQueue queue) {
    const auto ids =
        co_await rt::spawn_blocking([&pool] { return db::reset_auth_expired_failures(pool); });
    if (!ids) {
        log::warn(kLogTarget, "startup.requeue_scan_failed", {{"error", ids.error().display()}});
        co_return;
    }
    for (const auto& id : *ids) {
        // Awaited outside the condition: GCC 12 miscompiles a co_await inside an if.
        const auto sent = co_await upload::enqueue_upload(queue, id);
        if (sent) {
            log::info(kLogTarget, "startup.requeue_auth_stranded", {{"recording_id", id}});
        } else {
            log::warn(kLogTarget, "startup.requeue_enqueue_failed",
                      {{"recording_id", id}, {"error", sent.error().display()}});
        }
    }
}

}  // namespace kalmora::maintenance
