CREATE UNIQUE INDEX IF NOT EXISTS uq_recordings_remote_id ON recordings(remote_id) WHERE remote_id IS NOT NULL;
