// The OpenClaw reader: servers either in a flat "mcp" -> "servers" object or per agent in
// "agents"[*] -> "mcp" -> "servers".
#include "discovery/reader.hpp"

namespace corvd::discovery {
namespace {

// The non-empty "mcp" -> "servers" object of o, if any.
const boost::json::object* McpServers(const boost::json::object& o) {
  const auto* mcp = o.if_contains("mcp");
  if (mcp == nullptr || !mcp->is_object()) return nullptr;
  const auto* servers = mcp->get_object().if_contains("servers");
  // An empty object counts as no match, so a file with an empty flat block still has its agents
  // looked at.
  if (servers == nullptr || !servers->is_object() || servers->get_object().empty()) return nullptr;
  return &servers->get_object();
}

}  // namespace

// Tries the flat layout first and the per-agent one only when that gives no match. The path is set
// as soon as a file qualifies, so a parse error can name it, and a file matching neither layout
// comes back with a path and no servers, which discovery reports as installed but empty.
ParseOutcome parseOpenClawDual(const ClientDescriptor& d, const std::vector<std::string>& candidates,
                               const Logger& log) {
  ParseOutcome out;
  auto f = probeConfig(candidates, d.commentsAllowed);
  if (!f) return out;
  out.path = f->path;
  auto doc = ParseClientJSON(f->content, d.commentsAllowed);
  if (!doc || !(doc->is_object() || doc->is_null())) {
    base::Error cause = doc ? base::Error("json: cannot unmarshal non-object into an object") : doc.error();
    out.error = base::Wrap(fmt::format("openclaw: parse {}", f->path), cause);
    return out;
  }
  // Static, so that top can refer to it without copying either object; a null document is then
  // read as one without members.
  static const boost::json::object kEmpty;
  const boost::json::object& top = doc->is_object() ? doc->get_object() : kEmpty;

  if (const auto* flat = McpServers(top)) {
    out.servers = entryMapToServers(d, *flat, f->path);
    Logf(log, "openclaw: matched flat mcp.servers format in {} ({} servers)", f->path, out.servers.size());
    return out;
  }

  if (const auto* agents = top.if_contains("agents"); agents && agents->is_array()) {
    for (const auto& agent : agents->get_array()) {
      if (!agent.is_object()) continue;
      if (const auto* servers = McpServers(agent.get_object())) {
        // Nothing is merged by name: two agents that both define a server "x" give two entries.
        for (auto& s : entryMapToServers(d, *servers, f->path)) out.servers.push_back(std::move(s));
      }
    }
    if (!out.servers.empty()) {
      Logf(log, "openclaw: matched per-agent mcp.servers format in {} ({} servers)", f->path, out.servers.size());
      return out;
    }
  }

  Logf(log,
       "openclaw: WARNING: config found at {} but neither mcp.servers nor agents[*].mcp.servers matched — file may "
       "use an unsupported format",
       f->path);
  return out;
}

}  // namespace corvd::discovery
