/*
 * Shows projects with their rulesets, and the installed servers, as one list put together from
 * three separate fetches. Init and a HubRefreshMsg both start the batch; each reply stores its
 * part and lowers pending_, and the rows are rebuilt when that count runs out. Waiting matters
 * because project rows take their ruleset names from another reply, and the replies may come in
 * any order. Until then View shows a loading text instead of the list.
 */
#include "cmd/corvd/tui/sections/hub.hpp"

#include <fmt/format.h>

#include <map>

#include "base/strings.hpp"
#include "cmd/corvd/tui/api.hpp"
#include "cmd/corvd/tui/decode.hpp"
#include "cmd/corvd/tui/sections/common.hpp"
#include "db/rows_servers.hpp"

namespace corvd::tui::sections {

namespace {

base::Result<std::vector<projectItem>> decodeProjects(const boost::json::value& v) {
  return DecodeArray<projectItem>(v, [](const boost::json::value& e) {
    projectItem p{Str(e, "id"), Str(e, "path"), {}, Str(e, "status")};
    // Missing or malformed rulesets leave the vector empty, which buildItems shows as "no
    // ruleset".
    if (const auto* rs = Member(e, "rulesets"); rs && rs->is_array())
      for (const auto& r : rs->get_array()) p.rulesets.push_back({Str(r, "ruleset_id"), Bool(r, "is_default")});
    return p;
  });
}

base::Result<std::vector<rulesetMeta>> decodeRulesetMetas(const boost::json::value& v) {
  return DecodeArray<rulesetMeta>(v, [](const boost::json::value& e) {
    return rulesetMeta{Str(e, "id"), Str(e, "name")};
  });
}

Cmd fetchHubProjects() {
  return api::FetchJSON<std::vector<projectItem>>(
      "/api/projects", decodeProjects, [](std::vector<projectItem> p, std::optional<base::Error> err) -> Msg {
        return hubProjectsMsg{std::move(p), std::move(err)};
      });
}
Cmd fetchHubRulesets() {
  return api::FetchJSON<std::vector<rulesetMeta>>(
      "/api/rulesets", decodeRulesetMetas, [](std::vector<rulesetMeta> r, std::optional<base::Error> err) -> Msg {
        return hubRulesetsMsg{std::move(r), std::move(err)};
      });
}
Cmd fetchHubServers() {
  return api::FetchJSON<std::vector<hubServerItem>>(
      "/api/servers", decodeServers, [](std::vector<hubServerItem> s, std::optional<base::Error> err) -> Msg {
        return hubServersMsg{std::move(s), std::move(err)};
      });
}

// The number of commands here must match the 3 that pending_ starts from, in the class and on a
// refresh: with a higher count than replies, the loading text would stay.
Cmd fetchBatch() {
  return Batch({fetchHubProjects(), fetchHubRulesets(), fetchHubServers()});
}

}  // namespace

base::Result<std::vector<hubServerItem>> decodeServers(const boost::json::value& v) {
  return DecodeArray<hubServerItem>(v, [](const boost::json::value& e) {
    return hubServerItem{Str(e, "id"), Str(e, "name"), Str(e, "conn_status"), Str(e, "route_status"),
                         Int(e, "tool_count")};
  });
}

// Lengths are in bytes, and "…" takes three. For "/home/ann/src/app" (17 bytes) and max 14,
// "…/src/app" is 11 bytes and is returned. With max 10 it is too long, so the last 9 bytes are
// kept: "…n/src/app". A max of 0 or less means no limit.
std::string shortenPath(const std::string& path, int max) {
  if (max <= 0 || static_cast<int>(path.size()) <= max) return path;
  const auto parts = base::Split(path, "/");
  if (parts.size() > 2) {
    std::string candidate = "…/" + parts[parts.size() - 2] + "/" + parts.back();
    if (static_cast<int>(candidate.size()) <= max) return candidate;
  }
  const auto keep = static_cast<std::size_t>(std::max(max - 1, 0));
  return "…" + path.substr(path.size() - std::min(keep, path.size()));
}

MCPHubSection::MCPHubSection(int width, int height) : list_("MCP Hub"), width_(width), height_(height) {
  list_.filteringEnabled = false;
  list_.SetSize(width, height);
}

Cmd MCPHubSection::Init() {
  return fetchBatch();
}

// Builds the rows from the stored replies alone, projects first and then servers, and changes no
// member.
std::vector<ListItem> MCPHubSection::buildItems() const {
  std::map<std::string, std::string> names;
  for (const auto& r : rulesets_) names[r.id] = r.name;
  std::vector<ListItem> items;
  items.push_back({"header", "", "── Project Rulesets ──", "", ""});
  int drafts = 0;
  bool anyProject = false;
  for (const auto& p : projects_) {
    // Tested before the draft status, so a project without a path is neither listed nor counted as
    // a draft.
    if (p.path.empty()) continue;
    if (p.status == "draft") {
      ++drafts;
      continue;
    }
    std::vector<std::string> labels;
    for (const auto& r : p.rulesets) {
      auto it = names.find(r.ruleset_id);
      // A ruleset that is unknown or has an empty name shows the first 8 bytes of its id; substr
      // accepts shorter ids as they are. An unnamed default "3f2a9c10-77" becomes "3f2a9c10
      // (default)".
      std::string label = it != names.end() && !it->second.empty() ? it->second : r.ruleset_id.substr(0, 8);
      if (r.is_default) label += " (default)";
      labels.push_back(std::move(label));
    }
    const std::string desc = "  → " + (labels.empty() ? std::string("no ruleset") : base::Join(labels, ", "));
    // At width 80 the path gets 74 bytes. At width 6 or less the limit is not positive and
    // shortenPath returns the path whole.
    const std::string title = Paint("▌ ", 82) + shortenPath(p.path, width_ - 6);
    items.push_back({"project", p.id, title, desc, title});
    anyProject = true;
  }
  // The placeholder only when there is nothing at all: drafts are projects too, waiting.
  if (!anyProject && drafts == 0)
    items.push_back({"project", "", "  No projects detected yet", "Open a folder in Claude Code to auto-detect",
                     "  No projects detected yet"});
  // With two drafts and no other project, this row stands alone under the header, without the
  // placeholder.
  if (drafts > 0)
    items.push_back({"project", "", fmt::format("  {} draft project(s) pending confirmation", drafts),
                     "Use web UI to confirm", fmt::format("  {} draft project(s) pending confirmation", drafts)});
  items.push_back({"header", "", "── MCP Servers ──", "", ""});
  for (const auto& s : servers_) {
    const std::string conn = s.conn_status.empty() ? "unknown" : s.conn_status;
    const bool protectedRoute = db::IsProtectedRoute(s.route_status);
    const std::string word = protectedRoute ? Paint("protected", 82) : "unprotected";
    // Only the plain connection word is padded; the painted word carries colour codes, which a
    // width field would count as text.
    items.push_back({"server", s.id, s.name, fmt::format("{:<10}  {}  {} tools", conn, word, s.tool_count), s.name});
  }
  if (servers_.empty())
    items.push_back({"server", "", "  No servers installed yet", "Visit Discover in web UI to add MCP servers",
                     "  No servers installed yet"});
  return items;
}

Cmd MCPHubSection::Update(const Msg& msg) {
  if (const auto* ws = As<WindowSizeMsg>(msg)) {
    width_ = ws->width;
    height_ = ws->height;
    list_.SetSize(ws->width, ws->height);
    return {};
  }
  if (As<HubRefreshMsg>(msg)) {
    loading_ = true;
    // Set together with loading_ before the new batch, since the last round left the count at zero
    // or below.
    pending_ = 3;
    return fetchBatch();
  }
  bool answered = false;
  if (const auto* m = As<hubProjectsMsg>(msg)) {
    // A failed fetch keeps the earlier data but still counts as an answer; otherwise one error
    // would hold the section in its loading state.
    if (!m->err) projects_ = m->projects;
    answered = true;
  } else if (const auto* m = As<hubRulesetsMsg>(msg)) {
    if (!m->err) rulesets_ = m->rulesets;
    answered = true;
  } else if (const auto* m = As<hubServersMsg>(msg)) {
    if (!m->err) servers_ = m->servers;
    answered = true;
  }
  if (answered) {
    if (--pending_ <= 0) {
      loading_ = false;
      list_.SetItems(buildItems());
    }
    return {};
  }
  // Whatever is not handled above, keys included, goes to the list, even while the loading text is
  // shown.
  return list_.Update(msg);
}

std::string MCPHubSection::View() {
  if (loading_) return "Loading MCP Hub...";
  return list_.View();
}

}  // namespace corvd::tui::sections
