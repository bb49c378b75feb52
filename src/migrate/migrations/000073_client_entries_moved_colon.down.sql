ALTER TABLE client_entries DROP COLUMN moved_colon;
