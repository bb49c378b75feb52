/*
 * Finds recorded calls by a member inside a JSON list stored as text. A LIKE pattern narrows the
 * rows in SQL, and where a single entry is wanted the list is parsed and compared exactly.
 */
#include "db/llm_call_lookups.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "db/conn.hpp"

namespace corvd::db {

namespace {

// A LIKE pattern that matches the text literally.
std::string EscapeLike(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The backslash is escaped too, as it is the escape character itself. SQLite's LIKE has none
    // by default, so a statement using the pattern must name it.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Matches rows whose list holds the member with that text value, as the proxy writes it
// (compact JSON).
std::string MemberPattern(std::string_view member, std::string_view value) {
  // Quoting comes first so that backslashes added by JSON are escaped as well. Member id with
  // value a_1 gives %"id":"a\_1"%.
  return "%" + EscapeLike(base::json::QuoteString(member) + ":" + base::json::QuoteString(value)) + "%";
}

const boost::json::string* TextMember(const boost::json::value& e, std::string_view key) {
  if (!e.is_object()) return nullptr;
  const auto* v = e.get_object().if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

}  // namespace

base::Result<std::string> GetActiveToolUseIDForSession(const base::Context& ctx, DBTX& db,
                                                       std::string_view execSessionId, std::string_view toolName) {
  auto idsJSON = LlmCallQueries(db).GetActiveToolUseIDForSession(ctx, execSessionId, MemberPattern("name", toolName));
  if (!idsJSON) return std::unexpected(idsJSON.error());
  auto parsed = base::json::Parse(*idsJSON);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_array()) {
    for (const auto& e : parsed->get_array()) {
      const auto* name = TextMember(e, "name");
      const auto* id = TextMember(e, "id");
      // Name and id must sit in the same entry, which the pattern cannot ensure; the first such
      // entry in list order wins.
      if (name && *name == toolName && id) return std::string(*id);
    }
  }
  return std::unexpected(NoRowsError());
}

base::Result<LLMCall> GetLLMCallByToolUseID(const base::Context& ctx, DBTX& db, std::string_view execSessionId,
                                            std::string_view toolUseId) {
  // An empty id is answered as no rows, without a query.
  if (toolUseId.empty()) return std::unexpected(NoRowsError());
  const std::string pattern = MemberPattern("id", toolUseId);
  LlmCallQueries q(db);
  return execSessionId.empty() ? q.GetLLMCallByToolUseID(ctx, pattern)
                               : q.GetLLMCallByToolUseIDInSession(ctx, execSessionId, pattern);
}

// Three outcomes: nullopt when the list is unreadable or lacks the id, an empty string when the
// entry has no text hash, otherwise the hash.
std::optional<std::string> RecordedArgsHash(std::string_view toolUseIdsJSON, std::string_view toolUseId) {
  auto parsed = base::json::Parse(toolUseIdsJSON);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  for (const auto& e : parsed->get_array()) {
    const auto* id = TextMember(e, "id");
    if (!id || *id != toolUseId) continue;
    const auto* hash = TextMember(e, "args_sha256");
    return hash ? std::string(*hash) : std::string();
  }
  return std::nullopt;
}

}  // namespace corvd::db
