-- name: GetActiveToolUseIDForSession :one
SELECT tool_use_ids_json FROM llm_calls WHERE exec_session_id = ? AND tool_use_ids_json LIKE ? ESCAPE '\' ORDER BY created_at DESC LIMIT 1;

-- name: GetLLMCallByToolUseID :one
SELECT id, request_id, provider, model, messages_json, response_json, tool_use_ids_json, exec_session_id, created_at
FROM llm_calls WHERE tool_use_ids_json LIKE ? ESCAPE '\' ORDER BY created_at DESC LIMIT 1;

-- name: GetLLMCallByToolUseIDInSession :one
SELECT id, request_id, provider, model, messages_json, response_json, tool_use_ids_json, exec_session_id, created_at
FROM llm_calls WHERE exec_session_id = ? AND tool_use_ids_json LIKE ? ESCAPE '\' ORDER BY created_at DESC LIMIT 1;

-- name: InsertLLMCall :exec
INSERT INTO llm_calls (id, request_id, provider, model, messages_json, response_json, tool_use_ids_json, exec_session_id)
VALUES (?, ?, ?, ?, ?, ?, ?, ?);
