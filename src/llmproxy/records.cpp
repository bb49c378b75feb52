/*
 * Turns one proxied call into an llm_calls row and derives the two fields computed from its texts:
 * the model name from the request and the tool-use list from the blocks parsed out of the answer.
 */
#include "llmproxy/records.hpp"

#include <boost/json.hpp>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"

namespace corvd::llmproxy {

base::Status InsertLLMCall(const base::Context& ctx, db::DBTX& db, std::string id, std::string requestId,
                           std::string provider, std::string model, std::string messages, std::string response,
                           std::string toolUseIds, std::optional<std::string> execSessionId) {
  db::LLMCall row;
  row.id = id.empty() ? base::NewUUIDv4() : std::move(id);
  row.request_id = requestId.empty() ? base::NewUUIDv4() : std::move(requestId);
  row.provider = std::move(provider);
  row.model = std::move(model);
  // Empty text is not valid JSON, so the JSON columns get an empty array or object instead.
  row.messages_json = messages.empty() ? "[]" : std::move(messages);
  row.response_json = response.empty() ? "{}" : std::move(response);
  row.tool_use_ids_json = toolUseIds.empty() ? "[]" : std::move(toolUseIds);
  if (execSessionId) row.exec_session_id = db::NullString::Of(std::move(*execSessionId));
  if (auto st = db::LlmCallQueries(db).InsertLLMCall(ctx, row); !st)
    return std::unexpected(base::Wrap("llmproxy: InsertLLMCall", st.error()));
  return base::Ok();
}

std::string ToolUseEntriesJSON(const std::vector<ToolUseBlock>& blocks) {
  // The hash stands in for the arguments and covers their raw text, so {"a":1} and {"a": 1} give
  // different values.
  boost::json::array out;
  for (const auto& b : blocks)
    out.push_back(
        boost::json::object{{"id", b.ID}, {"name", b.Name}, {"args_sha256", "sha256:" + base::Sha256Hex(b.InputRaw)}});
  return base::json::Marshal(out);
}

std::string ExtractModel(std::string_view body) {
  // The size limit is one above the body's own length, so length alone cannot fail the parse. A
  // body that does not parse gives an empty model, not an error.
  auto v = base::json::Parse(body, {.maxBytes = body.size() + 1, .maxDepth = 256});
  if (!v || !v->is_object()) return {};
  const auto* m = v->get_object().if_contains("model");
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

}  // namespace corvd::llmproxy
