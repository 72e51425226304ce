PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS recordings (
    id TEXT PRIMARY KEY,
    remote_id TEXT,
    title TEXT,
    started_at TIMESTAMP NOT NULL,
    ended_at TIMESTAMP,
    duration_seconds INTEGER,
    local_path TEXT NOT NULL,
    state TEXT NOT NULL,
    error_message TEXT,
    upload_progress_percent INTEGER NOT NULL DEFAULT 0,
    audio_size_bytes INTEGER,
    metadata_json TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CHECK (state IN ('recording', 'recorded', 'encoding', 'uploading', 'uploaded', 'processing', 'completed', 'failed', 'deleted'))
);

CREATE INDEX IF NOT EXISTS idx_recordings_state ON recordings(state);
CREATE INDEX IF NOT EXISTS idx_recordings_started ON recordings(started_at DESC);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
