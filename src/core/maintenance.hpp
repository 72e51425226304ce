#pragma once

#include <cstdint>
#include <filesystem>
#include <thread>

#include "db/database.hpp"
#include "rt/task.hpp"
#include "upload/queue.hpp"

// Start-up tidying of the local data. Every step only logs its outcome and never stops the start.
// The database steps block; start-up runs them on the main thread before anything else runs.
namespace kalmora::maintenance {

// Rows still `recording` from an earlier run, listed at once, become `recorded` when their file
// holds audio (its header repaired, duration and size filled in), `failed` with a duration of 0
// when it holds none, and tombstones when it is gone. Their files are read on the thread returned,
// so that no file, however broken or slow, holds up its caller unless it waits.
std::jthread recover_interrupted_recordings(const db::Pool& pool);

// Local-only finished or failed recordings older than the retention period become tombstones.
void prune_local_recordings(const db::Pool& pool, std::uint32_t retention_days);

void purge_tombstones(const db::Pool& pool, std::uint32_t retention_days);

// Deletes recording and upload files that no row names.
void run_orphan_sweep(const db::Pool& pool, const std::filesystem::path& data_dir);

// Recordings the service refused for missing consent go back on hold.
void normalize_consent_failures(const db::Pool& pool);

// Uploads that failed because the sign-in had expired are queued again.
rt::Task<void> requeue_auth_expired_uploads(db::Pool pool, upload::UploadQueue queue);

}  // namespace kalmora::maintenance
