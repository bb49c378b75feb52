-- Indexes for the reads of the audit log that the dashboard makes on every visit: the activity
-- feed (newest first, optionally one server or decision), the scanner alerts and the security
-- monitor (a time range). The first index carries the columns those reads filter and count on,
-- so they are answered from the index without visiting the rows.
CREATE INDEX idx_audit_created_at ON audit_log(created_at, server_id, decision, scanner_action);
CREATE INDEX idx_audit_scanner_time ON audit_log(scanner_action, created_at) WHERE scanner_action IS NOT NULL;
