-- The entry a client file held for a server before the server was protected, kept so that
-- undoing the protection gives the client back exactly that entry (its members and their order).
-- Credentials in it are vault references, as in the server's own launch data.
CREATE TABLE original_client_entries (
    server_id   TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    config_path TEXT NOT NULL,
    entry       TEXT NOT NULL,
    saved_at    TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (server_id, config_path)
);
