DROP TABLE original_client_entries;
