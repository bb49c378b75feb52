-- name: GetActiveToolUseIDForSession :one
SELECT tool_use_ids_json FROM llm_calls WHERE exec_session_id = ? AND tool_use_ids_json LIKE ? ESCAPE '\' ORDER BY created_at DESC LIMIT 1;
