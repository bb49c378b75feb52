// tools/list of a shim session answered from the tool schema cache, without the proxy server
// or the upstream: the cached list less what the session may not see, shortened by lazy
// loading, or one marker tool when the session already holds this very list.
#include <boost/json.hpp>

#include "base/json.hpp"
#include "gateway/agent_handler.hpp"
#include "gateway/tool_gate.hpp"
#include "optimizer/optimizer.hpp"

namespace corvd::gateway {

namespace json = boost::json;

namespace {

// Length in bytes of the tools as a marshalled array, used to compare the list before and after it
// is shortened.
std::size_t ListJSONLength(const std::vector<mcp::Tool>& tools) {
  json::array a;
  for (const auto& t : tools) a.emplace_back(t.Json());
  return base::json::Marshal(a).size();
}

json::value ListResult(const json::value& id, const std::vector<mcp::Tool>& tools) {
  json::array a;
  for (const auto& t : tools) a.emplace_back(t.Json());
  json::object result;
  result["tools"] = std::move(a);
  json::object resp;
  resp["jsonrpc"] = "2.0";
  resp["id"] = id;
  resp["result"] = std::move(result);
  return resp;
}

}  // namespace

// Returning false means nothing has been written to w, so the caller is still free to answer
// another way.
bool AgentHandler::serveCachedToolList(http::ResponseWriter& w, const JsonRpcBase& msg, const std::string& sessionId,
                                       const std::string& serverId, const AgentSession& s) {
  optimizer::Optimizer& opt = *deps_.optimizer;
  const optimizer::TokenOptimizerSettings settings = opt.Settings(s.rulesetID);
  if (!settings.SchemaCacheEnabled || !opt.HasSchemaCache()) return false;
  auto cached = opt.CachedTools(serverId);
  if (!cached) return false;
  // A quarter of the byte length is what gets recorded as tokens saved: 8,000 bytes of cached text
  // count as 2,000.
  const int64_t saved = static_cast<int64_t>(cached->json.size() / 4);

  bool decoded = false;
  std::vector<mcp::Tool> visible;
  if (auto parsed = base::json::Parse(cached->json, {.maxBytes = std::size_t(1) << 30, .maxDepth = 1000});
      parsed && parsed->is_array()) {
    decoded = true;
    const auto caps = s.Capabilities();
    for (const auto& v : parsed->get_array()) {
      auto tool = mcp::Tool::FromJson(v);
      if (!tool) {
        // One entry that is not a tool voids the whole list, so a partly decoded one is never sent
        // as if it were complete.
        decoded = false;
        visible.clear();
        break;
      }
      // The gate gets a null pointer when the session holds no capabilities. caps is a local copy,
      // so the pointer stays good for the whole loop.
      if (!tools_.toolVisible(serverId, s.rulesetID, caps ? &*caps : nullptr, tool->Name())) continue;
      visible.push_back(std::move(*tool));
    }
  }

  if (settings.SessionDedupEnabled && opt.AlreadySent(sessionId, serverId, cached->hash)) {
    json::object schema{{"type", "object"}, {"properties", json::object()}};
    json::object stub;
    stub["name"] = optimizer::kToolCachedMarker;
    // Doubled braces print as single ones, so twelve visible tools give
    // {"cached":true,"tool_count":12}.
    stub["description"] = fmt::format("{{\"cached\":true,\"tool_count\":{}}}", visible.size());
    stub["inputSchema"] = std::move(schema);
    writeAgentResponse(w, ListResult(msg.id, {mcp::Tool(std::move(stub))}));
    opt.Record(serverId, optimizer::kUsageSaveSessionDedup, saved);
    opt.Record(serverId, optimizer::kUsageTokensSaved, saved);
    return true;
  }
  if (!decoded) return false;

  if (opt.ShouldLazyLoad(visible, settings)) {
    auto before = static_cast<int64_t>(ListJSONLength(visible));
    visible = opt.RewriteTools(std::move(visible));
    // From 12,000 bytes down to 4,000 the saving is 2,000. A rewrite that gains less than four
    // bytes, or makes the list longer, records nothing.
    int64_t saving = (before - static_cast<int64_t>(ListJSONLength(visible))) / 4;
    if (saving > 0) {
      opt.Record(serverId, optimizer::kUsageSaveLazyLoad, saving);
      opt.Record(serverId, optimizer::kUsageTokensSaved, saving);
    }
  }
  // Added after the rewrite and the measuring, so this tool is neither shortened nor counted
  // against the saving.
  if (settings.BudgetEnabled) visible.push_back(optimizer::ReadMoreTool());
  opt.Record(serverId, optimizer::kUsageSaveSchemaCache, saved);
  opt.Record(serverId, optimizer::kUsageTokensSaved, saved);
  writeAgentResponse(w, ListResult(msg.id, visible));
  // Noted only once the full list has been written; from then on AlreadySent can pick the marker
  // for this session, server and hash.
  if (settings.SessionDedupEnabled) opt.RecordSent(sessionId, serverId, cached->hash);
  return true;
}

}  // namespace corvd::gateway
