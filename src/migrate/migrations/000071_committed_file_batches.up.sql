-- The file batches whose store transaction committed, by their journal's name: written in the
-- same transaction as the change itself, so a journal that a kill leaves behind is completed
-- at the next start when its row is here, and put back when it is not.
CREATE TABLE committed_file_batches (
    journal      TEXT PRIMARY KEY,
    committed_at TEXT NOT NULL DEFAULT (datetime('now'))
);
