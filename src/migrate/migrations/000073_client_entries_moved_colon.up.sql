-- What stood between a moved entry's name and its value ("":   "), so that it comes back as written.
ALTER TABLE client_entries ADD COLUMN moved_colon TEXT;
