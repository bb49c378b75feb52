CREATE TABLE server_clients (
    server_id   TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    client      TEXT NOT NULL,
    config_path TEXT NOT NULL,
    added_at    TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (server_id, client)
);
CREATE TABLE original_client_entries (
    server_id   TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    config_path TEXT NOT NULL,
    entry       TEXT NOT NULL,
    saved_at    TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (server_id, config_path)
);
INSERT OR IGNORE INTO server_clients (server_id, client, config_path, added_at)
SELECT server_id, client, config_path, added_at FROM client_entries ORDER BY added_at, config_path;
INSERT OR IGNORE INTO original_client_entries (server_id, config_path, entry)
SELECT server_id, config_path, original FROM client_entries WHERE original IS NOT NULL;
DROP TABLE injected_entries;
DROP INDEX idx_client_entries_server;
DROP TABLE client_entries;
