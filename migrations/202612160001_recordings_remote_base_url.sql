-- The service address that issued a row's remote_id: an identifier names a recording only there.
ALTER TABLE recordings ADD COLUMN remote_base_url TEXT;
