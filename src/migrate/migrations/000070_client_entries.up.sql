-- Every place a server is listed: one entry, by its name, in one client file. A server listed in
-- several files has one row per place, each keeping what its entry was there; a server that its
-- clients list under one name but launch differently is a server of its own.
CREATE TABLE client_entries (
    client      TEXT NOT NULL,
    config_path TEXT NOT NULL,
    name        TEXT NOT NULL,
    server_id   TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
    -- 1 while the entry there starts the shim (or calls the gateway) for the server.
    routed      INTEGER NOT NULL DEFAULT 0,
    -- The client's own entry before it was rewired (JSON text; credentials as vault references).
    original    TEXT,
    -- Set while the ruleset injection keeps the entry out of this file: the entry as it stood here.
    moved_entry TEXT,
    -- The member it followed there, so that it goes back to the same spot (NULL: it came first).
    moved_after TEXT,
    added_at    TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (client, config_path, name)
);

CREATE INDEX idx_client_entries_server ON client_entries(server_id);

-- The shim entries the ruleset injection wrote into project files, so that they go again, and
-- only they, once no bound ruleset asks for them.
CREATE TABLE injected_entries (
    project_file TEXT NOT NULL,
    name         TEXT NOT NULL,
    server_id    TEXT NOT NULL,
    client       TEXT NOT NULL,
    -- 1 when the injection made the file: it goes again once nothing of ours is left in it.
    made_file    INTEGER NOT NULL DEFAULT 0,
    added_at     TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (project_file, name)
);

-- The places known so far: each client pair, then each server's own file.
INSERT OR IGNORE INTO client_entries (client, config_path, name, server_id, routed, original)
SELECT sc.client, sc.config_path, s.name, s.id,
       CASE WHEN s.route_status IN ('shim', 'proxied') THEN 1 ELSE 0 END,
       (SELECT o.entry FROM original_client_entries o WHERE o.server_id = s.id AND o.config_path = sc.config_path)
FROM server_clients sc JOIN servers s ON s.id = sc.server_id
WHERE sc.config_path != '';

INSERT OR IGNORE INTO client_entries (client, config_path, name, server_id, routed, original)
SELECT s.client, s.config_path, s.name, s.id,
       CASE WHEN s.route_status IN ('shim', 'proxied') THEN 1 ELSE 0 END,
       (SELECT o.entry FROM original_client_entries o WHERE o.server_id = s.id AND o.config_path = s.config_path)
FROM servers s
WHERE s.config_path != '' AND s.client != '';

DROP TABLE original_client_entries;
DROP TABLE server_clients;
