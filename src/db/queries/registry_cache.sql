-- name: UpsertV1Entry :exec
INSERT INTO registry_cache (id, name, description, version, is_latest, published_at, updated_at_reg, packages_json,
                            icon_url, use_count, source_url, remotes_json, env_vars_json, visitors_week,
                            visitors_4week, visitors_total, is_official, category, cached_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?13, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, datetime('now'))
ON CONFLICT (id) DO UPDATE SET
    name = excluded.name,
    description = excluded.description,
    version = CASE WHEN excluded.version = '' THEN registry_cache.version ELSE excluded.version END,
    is_latest = excluded.is_latest,
    published_at = COALESCE(excluded.published_at, registry_cache.published_at),
    updated_at_reg = COALESCE(excluded.updated_at_reg, registry_cache.updated_at_reg),
    packages_json = CASE WHEN excluded.packages_json IS NULL OR excluded.packages_json = ''
                         THEN registry_cache.packages_json ELSE excluded.packages_json END,
    icon_url = CASE WHEN excluded.icon_url = '' THEN registry_cache.icon_url ELSE excluded.icon_url END,
    use_count = excluded.use_count,
    source_url = CASE WHEN excluded.source_url = '' THEN registry_cache.source_url ELSE excluded.source_url END,
    remotes_json = CASE WHEN excluded.remotes_json = '' THEN registry_cache.remotes_json ELSE excluded.remotes_json END,
    env_vars_json = CASE WHEN excluded.env_vars_json = '' THEN registry_cache.env_vars_json ELSE excluded.env_vars_json END,
    visitors_week = excluded.visitors_week,
    visitors_4week = excluded.visitors_4week,
    visitors_total = excluded.visitors_total,
    is_official = excluded.is_official,
    category = CASE WHEN excluded.category = '' THEN registry_cache.category ELSE excluded.category END,
    cached_at = datetime('now');

-- name: ListRegistryCache :many
SELECT id, name, description, version, is_latest, published_at, updated_at_reg, packages_json, cached_at, icon_url,
       use_count, source_url, remotes_json, env_vars_json, visitors_week, visitors_4week, visitors_total,
       is_official, category
FROM registry_cache
ORDER BY visitors_week DESC, name ASC;

-- name: ListRemotesRegistryCache :many
SELECT id, name, description, version, is_latest, published_at, updated_at_reg, packages_json, cached_at, icon_url,
       use_count, source_url, remotes_json, env_vars_json, visitors_week, visitors_4week, visitors_total,
       is_official, category
FROM registry_cache
WHERE remotes_json != '' AND remotes_json != '[]'
ORDER BY visitors_week DESC, name ASC;

-- name: SearchRegistryCache :many
SELECT rc.id, rc.name, rc.description, rc.version, rc.is_latest, rc.published_at, rc.updated_at_reg,
       rc.packages_json, rc.cached_at, rc.icon_url, rc.use_count, rc.source_url, rc.remotes_json,
       rc.env_vars_json, rc.visitors_week, rc.visitors_4week, rc.visitors_total, rc.is_official, rc.category
FROM registry_cache rc
JOIN registry_fts ON registry_fts.rowid = rc.rowid
WHERE registry_fts MATCH ?
ORDER BY rc.visitors_week DESC, rank;

-- name: SearchRemotesRegistryCache :many
SELECT rc.id, rc.name, rc.description, rc.version, rc.is_latest, rc.published_at, rc.updated_at_reg,
       rc.packages_json, rc.cached_at, rc.icon_url, rc.use_count, rc.source_url, rc.remotes_json,
       rc.env_vars_json, rc.visitors_week, rc.visitors_4week, rc.visitors_total, rc.is_official, rc.category
FROM registry_cache rc
JOIN registry_fts ON registry_fts.rowid = rc.rowid
WHERE registry_fts MATCH ? AND rc.remotes_json != '' AND rc.remotes_json != '[]'
ORDER BY rc.visitors_week DESC, rank;

-- Keys below the listing threshold (?1) are never shown: they are left out here rather than
-- sorted and dropped afterwards.
-- name: ListRegistryCacheKeys :many
SELECT rowid, id, use_count,
       (packages_json IS NOT NULL AND packages_json NOT IN ('', '[]', 'null')) OR source_url != '' AS listed
FROM registry_cache
WHERE use_count >= ?1
ORDER BY visitors_week DESC, name ASC;

-- name: ListRemotesRegistryCacheKeys :many
SELECT rowid, id, use_count,
       (packages_json IS NOT NULL AND packages_json NOT IN ('', '[]', 'null')) OR source_url != '' AS listed
FROM registry_cache
WHERE remotes_json != '' AND remotes_json != '[]'
ORDER BY visitors_week DESC, name ASC;

-- name: SearchRegistryCacheKeys :many
SELECT rc.rowid, rc.id, rc.use_count,
       (rc.packages_json IS NOT NULL AND rc.packages_json NOT IN ('', '[]', 'null')) OR rc.source_url != '' AS listed
FROM registry_cache rc
JOIN registry_fts ON registry_fts.rowid = rc.rowid
WHERE registry_fts MATCH ?1 AND rc.use_count >= ?2
ORDER BY rc.visitors_week DESC, rank;

-- name: SearchRemotesRegistryCacheKeys :many
SELECT rc.rowid, rc.id, rc.use_count,
       (rc.packages_json IS NOT NULL AND rc.packages_json NOT IN ('', '[]', 'null')) OR rc.source_url != '' AS listed
FROM registry_cache rc
JOIN registry_fts ON registry_fts.rowid = rc.rowid
WHERE registry_fts MATCH ? AND rc.remotes_json != '' AND rc.remotes_json != '[]'
ORDER BY rc.visitors_week DESC, rank;

-- name: GetRegistryCacheByRowids :many
SELECT id, name, description, version, is_latest, published_at, updated_at_reg, packages_json, cached_at, icon_url,
       use_count, source_url, remotes_json, env_vars_json, visitors_week, visitors_4week, visitors_total,
       is_official, category
FROM registry_cache
WHERE rowid IN (SELECT value FROM json_each(?));

-- name: GetRegistryCacheEntry :one
SELECT id, name, description, version, is_latest, published_at, updated_at_reg, packages_json, cached_at, icon_url,
       use_count, source_url, remotes_json, env_vars_json, visitors_week, visitors_4week, visitors_total,
       is_official, category
FROM registry_cache
WHERE id = ?;

-- name: CountRegistryCache :one
SELECT COUNT(*) FROM registry_cache;

-- name: ListUncategorizedIDs :many
SELECT id, name, description FROM registry_cache WHERE category = '';

-- name: UpdateRegistryCacheCategory :exec
UPDATE registry_cache SET category = ? WHERE id = ?;

-- A bulk write indexes once at its end: the insert trigger is set aside for the transaction
-- and the full-text index rebuilt from the table, twice as fast as indexing row by row. The
-- trigger's text is the schema's own (the seed test compares the two).
-- name: DropRegistryInsertTrigger :exec
DROP TRIGGER registry_cache_ai;

-- name: CreateRegistryInsertTrigger :exec
CREATE TRIGGER IF NOT EXISTS registry_cache_ai AFTER INSERT ON registry_cache
BEGIN
    INSERT INTO registry_fts(rowid, name, description, category, package_names)
    VALUES (new.rowid, new.name, new.description, new.category, new.package_names);
END;

-- name: RebuildRegistryFTS :exec
INSERT INTO registry_fts(registry_fts) VALUES ('rebuild');
