-- The catalogue's full-text index also holds each entry's package names (the identifiers of its
-- first four packages, or their names when they have none), so a search for a package as its
-- registry spells it, with or without its scope, finds the entry. The column is computed from
-- packages_json, so no writer can leave it behind.
ALTER TABLE registry_cache ADD COLUMN package_names TEXT GENERATED ALWAYS AS (
    CASE WHEN json_valid(packages_json) AND json_type(packages_json) = 'array' THEN trim(
        COALESCE(json_extract(packages_json, '$[0].identifier'), json_extract(packages_json, '$[0].name'), '') || ' ' ||
        COALESCE(json_extract(packages_json, '$[1].identifier'), json_extract(packages_json, '$[1].name'), '') || ' ' ||
        COALESCE(json_extract(packages_json, '$[2].identifier'), json_extract(packages_json, '$[2].name'), '') || ' ' ||
        COALESCE(json_extract(packages_json, '$[3].identifier'), json_extract(packages_json, '$[3].name'), ''))
    ELSE '' END) VIRTUAL;

DROP TRIGGER registry_cache_ai;
DROP TRIGGER registry_cache_ad;
DROP TRIGGER registry_cache_au;
DROP TABLE registry_fts;

CREATE VIRTUAL TABLE registry_fts USING fts5(
    name,
    description,
    category,
    package_names,
    content='registry_cache',
    content_rowid='rowid'
);

CREATE TRIGGER registry_cache_ai AFTER INSERT ON registry_cache
BEGIN
    INSERT INTO registry_fts(rowid, name, description, category, package_names)
    VALUES (new.rowid, new.name, new.description, new.category, new.package_names);
END;

CREATE TRIGGER registry_cache_ad AFTER DELETE ON registry_cache
BEGIN
    INSERT INTO registry_fts(registry_fts, rowid, name, description, category, package_names)
    VALUES ('delete', old.rowid, old.name, old.description, old.category, old.package_names);
END;

CREATE TRIGGER registry_cache_au AFTER UPDATE ON registry_cache
BEGIN
    INSERT INTO registry_fts(registry_fts, rowid, name, description, category, package_names)
    VALUES ('delete', old.rowid, old.name, old.description, old.category, old.package_names);
    INSERT INTO registry_fts(rowid, name, description, category, package_names)
    VALUES (new.rowid, new.name, new.description, new.category, new.package_names);
END;

INSERT INTO registry_fts(registry_fts) VALUES ('rebuild');
