DROP INDEX IF EXISTS idx_audit_scanner_time;
DROP INDEX IF EXISTS idx_audit_created_at;
