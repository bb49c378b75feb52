/*
 * Links a tool call to the model turn that asked for it. A LIKE pattern narrows the search to a
 * row mentioning the tool, then the row's JSON is parsed and compared exactly.
 */
#include "gateway/correlation.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "db/conn.hpp"
#include "db/queries_llm_calls.hpp"

namespace corvd::gateway {

namespace {

// A LIKE pattern that matches the text literally.
std::string EscapeLike(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

base::Result<std::string> GetActiveToolUseIDForSession(const base::Context& ctx, db::DBTX& db,
                                                       std::string_view execSessionId, std::string_view toolName) {
  // For read_file the pattern is %"name":"read\_file"%. Unescaped, the underscore would match any
  // character. The stored JSON must have no space after the colon.
  std::string pattern = "%\"name\":" + EscapeLike(base::json::QuoteString(toolName)) + "%";
  auto idsJSON = db::LlmCallQueries(db).GetActiveToolUseIDForSession(ctx, execSessionId, pattern);
  if (!idsJSON) return std::unexpected(idsJSON.error());
  auto parsed = base::json::Parse(*idsJSON);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_array()) {
    for (const auto& e : parsed->get_array()) {
      if (!e.is_object()) continue;
      const auto* name = e.get_object().if_contains("name");
      const auto* id = e.get_object().if_contains("id");
      if (name && name->is_string() && name->get_string() == toolName && id && id->is_string())
        return std::string(id->get_string());
    }
  }
  // JSON that is not an array ends here too, as if no row had been found.
  return std::unexpected(db::NoRowsError());
}

}  // namespace corvd::gateway
