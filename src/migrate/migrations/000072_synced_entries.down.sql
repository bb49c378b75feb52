DROP TABLE synced_entries;
