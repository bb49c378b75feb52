-- The shim entries the project sync wrote into project files, so that it takes out again only
-- what it wrote, and a file it made goes once nothing of its own is left in it.
CREATE TABLE synced_entries (
    project_file TEXT NOT NULL,
    name         TEXT NOT NULL,
    server_id    TEXT NOT NULL,
    client       TEXT NOT NULL,
    made_file    INTEGER NOT NULL DEFAULT 0,
    added_at     TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (project_file, name)
);
