DROP TRIGGER registry_cache_ai;
DROP TRIGGER registry_cache_ad;
DROP TRIGGER registry_cache_au;
DROP TABLE registry_fts;

CREATE VIRTUAL TABLE registry_fts USING fts5(
    name,
    description,
    category,
    content='registry_cache',
    content_rowid='rowid'
);

CREATE TRIGGER registry_cache_ai AFTER INSERT ON registry_cache
BEGIN
    INSERT INTO registry_fts(rowid, name, description, category)
    VALUES (new.rowid, new.name, new.description, new.category);
END;

CREATE TRIGGER registry_cache_ad AFTER DELETE ON registry_cache
BEGIN
    INSERT INTO registry_fts(registry_fts, rowid, name, description, category)
    VALUES ('delete', old.rowid, old.name, old.description, old.category);
END;

CREATE TRIGGER registry_cache_au AFTER UPDATE ON registry_cache
BEGIN
    INSERT INTO registry_fts(registry_fts, rowid, name, description, category)
    VALUES ('delete', old.rowid, old.name, old.description, old.category);
    INSERT INTO registry_fts(rowid, name, description, category)
    VALUES (new.rowid, new.name, new.description, new.category);
END;

ALTER TABLE registry_cache DROP COLUMN package_names;

INSERT INTO registry_fts(registry_fts) VALUES ('rebuild');
