#pragma once
// The MCP Hub section: projects with their rulesets, the draft count and the servers with
// their state, protection and tool counts, in one read-only list.
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cmd/corvd/tui/list.hpp"
#include "cmd/corvd/tui/model.hpp"

namespace corvd::tui::sections {

struct projectProfile {
  std::string ruleset_id;
  bool is_default = false;
};
struct projectItem {
  std::string id;
  std::string path;
  std::vector<projectProfile> rulesets;
  std::string status;
};
struct rulesetMeta {
  std::string id;
  std::string name;
};
struct hubServerItem {
  std::string id;
  std::string name;
  std::string conn_status;
  std::string route_status;
  int64_t tool_count = 0;
};

struct hubProjectsMsg {
  std::vector<projectItem> projects;
  std::optional<base::Error> err;
};
struct hubRulesetsMsg {
  std::vector<rulesetMeta> rulesets;
  std::optional<base::Error> err;
};
struct hubServersMsg {
  std::vector<hubServerItem> servers;
  std::optional<base::Error> err;
};

base::Result<std::vector<hubServerItem>> decodeServers(const boost::json::value& v);

// The path cut to max bytes: "…/" and its last two parts, else "…" and its last max-1 bytes.
std::string shortenPath(const std::string& path, int max);

class MCPHubSection : public Model {
 public:
  MCPHubSection(int width, int height);
  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  std::vector<KeyHelp> Keys() const override { return list_.Keys(); }

  std::vector<ListItem> buildItems() const;
  const List& list() const { return list_; }
  bool loading() const { return loading_; }

 private:
  List list_;
  std::vector<projectItem> projects_;
  std::vector<rulesetMeta> rulesets_;
  std::vector<hubServerItem> servers_;
  int pending_ = 3;
  bool loading_ = true;
  int width_ = 0, height_ = 0;
};

}  // namespace corvd::tui::sections
