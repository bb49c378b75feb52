#pragma once
// The Rulesets section: the rulesets, one opened to its tools and their modes, a key per mode,
// and a picker that adds a server of the inventory to the opened ruleset.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cmd/corvd/tui/list.hpp"
#include "cmd/corvd/tui/model.hpp"
#include "cmd/corvd/tui/sections/hub.hpp"
#include "cmd/corvd/tui/viewport.hpp"

namespace corvd::tui::sections {

struct serverModeEntry {
  std::string server_id;
  std::string server_name;
  std::string access_mode;
};
struct toolOverrideEntry {
  std::string server_id;
  std::string tool_name;
  std::string mode;
};
struct rulesetResponse {
  std::string id;
  std::string name;
  std::vector<serverModeEntry> server_modes;
  std::vector<toolOverrideEntry> tool_overrides;
};
struct serverToolItem {
  std::string id;
  std::string name;
};
struct toolLine {
  std::string rulesetID;
  std::string serverID;
  std::string serverName;
  std::string toolName;
  std::string mode;
};

struct rulesetListMsg {
  std::vector<ListItem> items;
  std::vector<rulesetResponse> rulesets;
  std::optional<base::Error> err;
};
struct serverToolsLoadedMsg {
  std::string serverID;
  std::vector<serverToolItem> tools;
  std::optional<base::Error> err;
};
struct serversForPickerMsg {
  std::vector<hubServerItem> servers;
  std::optional<base::Error> err;
};
struct modeChangedMsg {
  std::string rulesetID, serverID, toolName, mode;
  std::optional<base::Error> err;
};
// The inventory, fetched when a ruleset is opened: a ruleset governs every server, also those it
// sets no access mode for.
struct rulesetServersMsg {
  std::string rulesetID;
  std::vector<hubServerItem> servers;
  std::optional<base::Error> err;
};
struct serverAddedToRulesetMsg {
  std::string serverID;
  std::optional<base::Error> err;
};

// The tool lines of a ruleset: its servers with an access mode first, then the other servers of
// the inventory, then servers that only its tool modes name (such a server, when its tools
// cannot be had, shows the tools those modes name).
std::vector<toolLine> buildToolLines(const rulesetResponse& ruleset,
                                     const std::map<std::string, std::vector<serverToolItem>>& serverTools,
                                     const std::vector<hubServerItem>& inventory = {});
// The server ids of those groups, in order, each once.
std::vector<std::string> rulesetServerIDs(const rulesetResponse& ruleset, const std::vector<hubServerItem>& inventory);
std::string renderToolLines(const std::vector<toolLine>& lines, int cursor);

class RulesetsSection : public Model {
 public:
  RulesetsSection(int width, int height);
  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  bool Capturing() const override;
  std::vector<KeyHelp> Keys() const override;

  int state() const { return state_; }
  int cursorLine() const { return cursorLine_; }
  const std::vector<toolLine>& toolLines() const { return toolLines_; }
  const List& rulesetList() const { return rulesetList_; }
  const List& serverPickerList() const { return serverPickerList_; }
  const Viewport& detailViewport() const { return detailViewport_; }

 private:
  Cmd updateKey(const KeyMsg& k, const Msg& msg);
  Cmd modeChangeCmd(const std::string& mode) const;
  void showLines();
  void fillDetail();
  void scrollToCursor();
  rulesetResponse* opened();

  int state_ = 0;
  List rulesetList_;
  Viewport detailViewport_;
  List serverPickerList_;
  std::vector<rulesetResponse> rawRulesets_;
  std::optional<std::size_t> selectedRuleset_;  // index into rawRulesets_
  std::vector<toolLine> toolLines_;
  int cursorLine_ = 0;
  bool loading_ = true;
  int pendingFetches_ = 0;
  std::optional<std::map<std::string, std::vector<serverToolItem>>> serverTools_;
  std::vector<hubServerItem> inventory_;
  int width_ = 0, height_ = 0;
};

}  // namespace corvd::tui::sections
