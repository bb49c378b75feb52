-- name: InsertCommittedFileBatch :exec
INSERT OR REPLACE INTO committed_file_batches (journal) VALUES (?);

-- name: IsFileBatchCommitted :one
SELECT COUNT(*) FROM committed_file_batches WHERE journal = ?;

-- name: DeleteCommittedFileBatch :exec
DELETE FROM committed_file_batches WHERE journal = ?;
