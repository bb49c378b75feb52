/*
 * Lists the rulesets, opens one to the modes of its tools and adds servers to it, with state_ 0
 * for the list, 1 for the opened ruleset and 2 for the server picker. HTTP requests run inside a
 * Cmd, and their results come back to Update as messages, which change the section's state.
 * Opening a ruleset takes two rounds: the inventory first, then one tool fetch per governed
 * server, counted down in pendingFetches_ until showLines can build the lines. selectedRuleset_
 * marks the opened ruleset throughout, and handlers go through opened() so that a reply arriving
 * after it was closed finds nothing to change.
 */
#include "cmd/corvd/tui/sections/rulesets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <set>

#include "cmd/corvd/tui/api.hpp"
#include "cmd/corvd/tui/decode.hpp"
#include "cmd/corvd/tui/sections/common.hpp"
#include "cmd/corvd/tui/style.hpp"

namespace corvd::tui::sections {

namespace {

constexpr std::string_view kDetailHelp = "  ↑↓/j/k: navigate  e:enable  a:approval  d:disable  +:add server  esc:back";

// server_modes and tool_overrides are optional: when one is absent or not an array its vector
// stays empty, and the ruleset is still listed.
base::Result<std::vector<rulesetResponse>> decodeRulesets(const boost::json::value& v) {
  return DecodeArray<rulesetResponse>(v, [](const boost::json::value& e) {
    rulesetResponse r{Str(e, "id"), Str(e, "name"), {}, {}};
    if (const auto* sm = Member(e, "server_modes"); sm && sm->is_array())
      for (const auto& m : sm->get_array())
        r.server_modes.push_back({Str(m, "server_id"), Str(m, "server_name"), Str(m, "access_mode")});
    if (const auto* to = Member(e, "tool_overrides"); to && to->is_array())
      for (const auto& o : to->get_array())
        r.tool_overrides.push_back({Str(o, "server_id"), Str(o, "tool_name"), Str(o, "mode")});
    return r;
  });
}

base::Result<std::vector<serverToolItem>> decodeTools(const boost::json::value& v) {
  return DecodeArray<serverToolItem>(v, [](const boost::json::value& e) {
    std::string id = Str(e, "id");
    // An id that is present but reads as empty text is taken as a number, so an id of 7 becomes
    // "7".
    if (id.empty() && Member(e, "id")) id = std::to_string(Int(e, "id"));
    return serverToolItem{id, Str(e, "name")};
  });
}

// The rulesets with the inventory beside them: a ruleset governs every server (those it sets no
// mode for keep their own), so its count is the servers it shows when opened, as the dashboard
// lists them. Without the inventory the count is the ruleset's own server modes.
Cmd fetchRulesets() {
  // Both requests run one after the other inside one Cmd, so the list appears once with its final
  // counts. Only a failure on the rulesets becomes an error message; a failed inventory leaves the
  // vector empty and the counts smaller.
  return Cmd([](const base::Context& ctx) -> Msg {
    auto v = api::GetJSON(ctx, "/api/rulesets");
    if (!v) return rulesetListMsg{{}, {}, v.error()};
    auto rs = decodeRulesets(*v);
    if (!rs) return rulesetListMsg{{}, {}, rs.error()};
    std::vector<hubServerItem> inventory;
    if (auto s = api::GetJSON(ctx, "/api/servers"))
      if (auto decoded = decodeServers(*s)) inventory = std::move(*decoded);
    std::vector<ListItem> items;
    items.reserve(rs->size());
    // The count uses the same id list as the opened view. With a mode for A, an inventory of A and
    // B and a tool override on C, the text says 3 server(s), while without the inventory it says
    // 2.
    for (const auto& r : *rs)
      items.push_back({"ruleset", r.id, r.name,
                       fmt::format("{} server(s), {} tool override(s)", rulesetServerIDs(r, inventory).size(),
                                   r.tool_overrides.size()),
                       r.name});
    return rulesetListMsg{std::move(items), std::move(*rs), std::nullopt};
  });
}

// The reply carries the server id because several of these fetches are batched, and Update files
// each tool list under its own server whatever the order of arrival.
Cmd fetchServerTools(const std::string& serverID) {
  return api::FetchJSON<std::vector<serverToolItem>>(
      "/api/servers/" + api::Segment(serverID) + "/tools", decodeTools,
      [serverID](std::vector<serverToolItem> tools, std::optional<base::Error> err) -> Msg {
        return serverToolsLoadedMsg{serverID, std::move(tools), std::move(err)};
      });
}

// The ruleset id travels with the reply so that Update can drop an inventory that was asked for by
// a ruleset no longer open.
Cmd fetchRulesetServers(const std::string& rulesetID) {
  return api::FetchJSON<std::vector<hubServerItem>>(
      "/api/servers", decodeServers, [rulesetID](std::vector<hubServerItem> s, std::optional<base::Error> err) -> Msg {
        return rulesetServersMsg{rulesetID, std::move(s), std::move(err)};
      });
}

Cmd fetchServersForPicker() {
  return api::FetchJSON<std::vector<hubServerItem>>(
      "/api/servers", decodeServers, [](std::vector<hubServerItem> s, std::optional<base::Error> err) -> Msg {
        return serversForPickerMsg{std::move(s), std::move(err)};
      });
}

// Each known label takes 11 columns, its trailing blanks included, and an unknown mode is padded
// inside its brackets to the same width: "ask" gives "[ask" plus six blanks and "]".
std::string modeLabel(const std::string& mode) {
  if (mode == "enabled") return Paint("[enabled]  ", 82);
  if (mode == "approval") return Paint("[approval] ", 226);
  if (mode == "disabled") return Paint("[disabled] ", 196);
  return fmt::format("[{:<9}]", mode);
}

}  // namespace

std::vector<std::string> rulesetServerIDs(const rulesetResponse& ruleset, const std::vector<hubServerItem>& inventory) {
  std::vector<std::string> ids;
  // Empty ids are dropped and the first occurrence keeps its place. The linear search preserves
  // this order, which a sorted set would lose. Modes for B, an inventory of A and B and an
  // override on C give B, A, C.
  auto add = [&ids](const std::string& id) {
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const auto& sm : ruleset.server_modes) add(sm.server_id);
  for (const auto& s : inventory) add(s.id);
  for (const auto& o : ruleset.tool_overrides) add(o.server_id);
  return ids;
}

std::vector<toolLine> buildToolLines(const rulesetResponse& ruleset,
                                     const std::map<std::string, std::vector<serverToolItem>>& serverTools,
                                     const std::vector<hubServerItem>& inventory) {
  std::map<std::string, std::string> overrides;
  // The zero byte keeps server and tool apart in the key: without it, server "a" with tool "bc"
  // and server "ab" with tool "c" would share one entry. If a pair occurs twice, the later mode
  // wins. The lookup further down has to build its key the same way.
  for (const auto& o : ruleset.tool_overrides) overrides[o.server_id + std::string(1, '\0') + o.tool_name] = o.mode;
  std::map<std::string, std::string> names;
  for (const auto& s : inventory)
    if (!s.name.empty()) names[s.id] = s.name;
  // Names from the ruleset are applied after those of the inventory and so replace them, except
  // where the name is empty or merely repeats the id, which would hide a better inventory name.
  for (const auto& sm : ruleset.server_modes)
    if (!sm.server_name.empty() && sm.server_name != sm.server_id) names[sm.server_id] = sm.server_name;
  // Holds the servers that the inventory or a server mode vouches for; an id outside this set can
  // only have come from a tool override.
  std::set<std::string> known;
  for (const auto& s : inventory) known.insert(s.id);
  for (const auto& sm : ruleset.server_modes) known.insert(sm.server_id);
  std::vector<toolLine> lines;
  for (const auto& id : rulesetServerIDs(ruleset, inventory)) {
    const std::string display = api::NameOr(names, id);
    std::vector<std::string> tools;
    // An entry in the map means the fetch succeeded, even when its list is empty. Update stores
    // nothing for a failed fetch, and that absence is what leads to the fallback below.
    if (auto it = serverTools.find(id); it != serverTools.end()) {
      for (const auto& t : it->second) tools.push_back(t.name);
    } else if (!known.contains(id)) {
      // A server only the ruleset's tool modes name, whose list could not be had: the tools
      // those modes name. A known server whose fetch failed shows nothing.
      for (const auto& o : ruleset.tool_overrides)
        if (o.server_id == id && !o.tool_name.empty() &&
            std::find(tools.begin(), tools.end(), o.tool_name) == tools.end())
          tools.push_back(o.tool_name);
    }
    for (const auto& t : tools) {
      auto ov = overrides.find(std::string(id).append(1, '\0').append(t));
      // A tool without an override is shown as "enabled".
      lines.push_back({ruleset.id, id, display, t, ov != overrides.end() ? ov->second : "enabled"});
    }
  }
  return lines;
}

// Draws lines grouped by server: a header whenever the server name differs from the line before,
// with a blank line ahead of every header but the first. scrollToCursor repeats this layout to
// find the cursor's row, so a change to the line breaks here has to be made there too.
std::string renderToolLines(const std::vector<toolLine>& lines, int cursor) {
  if (lines.empty()) return "  No tools found.";
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (i == 0 || l.serverName != lines[i - 1].serverName) {
      if (i != 0) out += "\n";
      out += Style{}.Bold().Render("  " + l.serverName) + "\n";
    }
    const std::string row = fmt::format("    {:<40} {}", l.toolName, modeLabel(l.mode));
    out += (static_cast<int>(i) == cursor ? Style{}.Reverse().Render(row) : row) + "\n";
  }
  return out;
}

// The viewport gets two rows less than the section because View puts the ruleset's title above it
// and the key help below: a height of 24 leaves 22 rows. The lower bound of 0 covers a terminal
// shorter than that.
RulesetsSection::RulesetsSection(int width, int height)
    : rulesetList_("Rulesets"),
      detailViewport_(width, std::max(height - 2, 0)),
      serverPickerList_("Add MCP Server to Ruleset"),
      width_(width),
      height_(height) {
  rulesetList_.SetSize(width, height);
  serverPickerList_.SetSize(width, height);
}

Cmd RulesetsSection::Init() {
  return fetchRulesets();
}

// Gives the opened ruleset, or null when none is selected or the index lies past the end. The
// pointer leads into rawRulesets_ and ends with the next list that replaces that vector, so it is
// fetched anew for each message and never stored.
rulesetResponse* RulesetsSection::opened() {
  if (!selectedRuleset_ || *selectedRuleset_ >= rawRulesets_.size()) return nullptr;
  return &rawRulesets_[*selectedRuleset_];
}

// Rebuilds the lines from the gathered tool lists and switches to the detail view with the cursor
// and scroll position at the top. It dereferences opened() unchecked, so a caller must first make
// sure that a ruleset is open.
void RulesetsSection::showLines() {
  toolLines_ = buildToolLines(
      *opened(), serverTools_ ? *serverTools_ : std::map<std::string, std::vector<serverToolItem>>{}, inventory_);
  cursorLine_ = 0;
  detailViewport_.SetYOffset(0);
  fillDetail();
  state_ = 1;
}

// Renders again because the cursor highlight is part of the text itself; every cursor move or mode
// change needs this call to become visible.
void RulesetsSection::fillDetail() {
  detailViewport_.SetContent(renderToolLines(toolLines_, cursorLine_));
}

// Works out the text row of the cursor line, counting headers and blank lines as renderToolLines
// writes them, then scrolls just far enough to show it. With two tools under the first server and
// one under the second, the third tool is on row 5: header 0, tools 1 and 2, blank 3, header 4.
void RulesetsSection::scrollToCursor() {
  int row = 0;
  for (int i = 0; i < static_cast<int>(toolLines_.size()); ++i) {
    const auto& l = toolLines_[static_cast<std::size_t>(i)];
    // The first group adds one row for its header, later groups two for the blank line and the
    // header.
    if (i == 0 || l.serverName != toolLines_[static_cast<std::size_t>(i - 1)].serverName) row += i == 0 ? 1 : 2;
    if (i == cursorLine_) break;
    ++row;
  }
  const int top = detailViewport_.YOffset();
  const int h = detailViewport_.Height();
  // Row 5 in a window of 4 rows at offset 0 moves the offset to 2, so that rows 2 to 5 show and
  // the cursor is on the last one.
  if (row >= top + h)
    detailViewport_.SetYOffset(row - h + 1);
  else if (row < top)
    detailViewport_.SetYOffset(row);
}

Cmd RulesetsSection::modeChangeCmd(const std::string& mode) const {
  if (toolLines_.empty() || cursorLine_ < 0 || cursorLine_ >= static_cast<int>(toolLines_.size())) return {};
  // Copied by value, since toolLines_ may be rebuilt or the cursor moved before the command runs.
  // The displayed mode stays as it was until modeChangedMsg reports success.
  const toolLine line = toolLines_[static_cast<std::size_t>(cursorLine_)];
  return Cmd([line, mode](const base::Context& ctx) -> Msg {
    const std::string path = "/api/rulesets/" + api::Segment(line.rulesetID) + "/servers/" +
                             api::Segment(line.serverID) + "/tools/" + api::Segment(line.toolName) + "/mode";
    auto st = api::PutJSON(ctx, path, boost::json::object{{"mode", mode}});
    return modeChangedMsg{line.rulesetID, line.serverID, line.toolName, mode,
                          st ? std::nullopt : std::optional<base::Error>(st.error())};
  });
}

Cmd RulesetsSection::updateKey(const KeyMsg& k, const Msg& msg) {
  const std::string& t = k.text;
  if (state_ == 0) {
    if (t != "enter") return rulesetList_.Update(msg);
    // enter while the filter is typed accepts it too, so that the list is not left taking keys.
    if (rulesetList_.Typing()) (void)rulesetList_.Update(msg);
    const ListItem* sel = rulesetList_.SelectedItem();
    if (!sel) return {};
    // The selection is matched by id, not by position, because a filtered list need not line up
    // with rawRulesets_.
    for (std::size_t i = 0; i < rawRulesets_.size(); ++i) {
      if (rawRulesets_[i].id != sel->id) continue;
      selectedRuleset_ = i;
      // Starts with an empty map so that no tool list of a ruleset opened earlier is carried over.
      serverTools_.emplace();
      inventory_.clear();
      // The inventory first: its servers are governed too, and their tools are fetched next.
      pendingFetches_ = 1;
      // state_ stays 0 here; the detail view appears only when showLines runs after the last tool
      // list has arrived.
      return fetchRulesetServers(rawRulesets_[i].id);
    }
    return {};
  }
  if (state_ == 1) {
    if (t == "j" || t == "down") {
      if (cursorLine_ < static_cast<int>(toolLines_.size()) - 1) {
        ++cursorLine_;
        fillDetail();
        scrollToCursor();
      }
    } else if (t == "k" || t == "up") {
      if (cursorLine_ > 0) {
        --cursorLine_;
        fillDetail();
        scrollToCursor();
      }
    } else if (t == "e") {
      return modeChangeCmd("enabled");
    } else if (t == "a") {
      return modeChangeCmd("approval");
    } else if (t == "d") {
      return modeChangeCmd("disabled");
    } else if (t == "+") {
      state_ = 2;
      return fetchServersForPicker();
    } else if (t == "esc") {
      state_ = 0;
      // With no selection opened() is null, so an inventory reply that comes later is ignored and
      // late tool lists do not bring the detail view back.
      selectedRuleset_.reset();
      serverTools_.reset();
    } else {
      return detailViewport_.Update(msg);
    }
    return {};
  }
  // state 2: the server picker; esc leaves its filter first, then the picker
  if (t == "esc" && serverPickerList_.Filter() == List::FilterState::Unfiltered) {
    state_ = 1;
    return {};
  }
  if (t == "enter") {
    if (serverPickerList_.Typing()) (void)serverPickerList_.Update(msg);
    const ListItem* sel = serverPickerList_.SelectedItem();
    rulesetResponse* r = opened();
    if (!sel || !r) return {};
    // The ids are copied because both pointers may be gone when the command runs. The picker stays
    // up until serverAddedToRulesetMsg returns to the detail view.
    const std::string rulesetID = r->id;
    const std::string serverID = sel->id;
    return Cmd([rulesetID, serverID](const base::Context& ctx) -> Msg {
      auto st =
          api::PutJSON(ctx, "/api/rulesets/" + api::Segment(rulesetID) + "/servers/" + api::Segment(serverID) + "/mode",
                       boost::json::object{{"access_mode", "full-access"}});
      return serverAddedToRulesetMsg{serverID, st ? std::nullopt : std::optional<base::Error>(st.error())};
    });
  }
  return serverPickerList_.Update(msg);
}

// Takes sizes and replies first, whatever the state, then hands keys to updateKey. Other messages
// reach the ruleset list only while it is the view on screen.
Cmd RulesetsSection::Update(const Msg& msg) {
  if (const auto* ws = As<WindowSizeMsg>(msg)) {
    width_ = ws->width;
    height_ = ws->height;
    rulesetList_.SetSize(width_, height_);
    serverPickerList_.SetSize(width_, height_);
    detailViewport_ = Viewport(width_, std::max(height_ - 2, 0));
    if (state_ == 1) fillDetail();
    return {};
  }
  if (const auto* m = As<rulesetListMsg>(msg)) {
    loading_ = false;
    rawRulesets_ = m->rulesets;
    // The index referred to the vector just replaced, so it must not outlive it.
    selectedRuleset_.reset();
    if (m->err) {
      rulesetList_.title = WithFetchError("Rulesets");
      return {};
    }
    rulesetList_.SetItems(m->items);
    return {};
  }
  if (const auto* m = As<rulesetServersMsg>(msg)) {
    rulesetResponse* r = opened();
    if (!r || r->id != m->rulesetID) return {};
    // On an error the inventory keeps the empty value set at opening, and the view is built from
    // the servers that the ruleset itself names.
    if (!m->err) inventory_ = m->servers;
    const auto ids = rulesetServerIDs(*r, inventory_);
    // From here the counter stands for the tool fetches, one for each id, and replaces the 1 that
    // stood for the inventory.
    pendingFetches_ = static_cast<int>(ids.size());
    // Without servers no tool reply would ever come to trigger showLines, so the empty view is
    // shown at once.
    if (ids.empty()) {
      showLines();
      return {};
    }
    std::vector<Cmd> cmds;
    cmds.reserve(ids.size());
    for (const auto& id : ids) cmds.push_back(fetchServerTools(id));
    return Batch(std::move(cmds));
  }
  if (const auto* m = As<serverToolsLoadedMsg>(msg)) {
    if (!serverTools_) serverTools_.emplace();
    if (!m->err) (*serverTools_)[m->serverID] = m->tools;
    // Failures count down as well, otherwise one unreachable server would keep the ruleset from
    // opening. With three servers and one failure the counter still goes from 3 to 0, and the view
    // opens with two lists.
    --pendingFetches_;
    if (pendingFetches_ <= 0 && opened()) showLines();
    return {};
  }
  if (const auto* m = As<serversForPickerMsg>(msg)) {
    rulesetResponse* r = opened();
    if (!m->err && r) {
      std::vector<ListItem> items;
      for (const auto& s : m->servers) {
        bool already = false;
        // Only a server mode excludes a server from the picker; one that is governed merely by
        // being in the inventory is still offered.
        for (const auto& sm : r->server_modes) already = already || sm.server_id == s.id;
        if (!already) items.push_back({"server", s.id, s.name, s.id, s.name});
      }
      serverPickerList_.SetItems(std::move(items));
    }
    return {};
  }
  if (const auto* m = As<modeChangedMsg>(msg)) {
    if (m->err) return {};
    // Patches the matching line in place instead of rebuilding, which keeps the cursor and scroll
    // position where the user left them.
    for (auto& l : toolLines_)
      if (l.rulesetID == m->rulesetID && l.serverID == m->serverID && l.toolName == m->toolName) l.mode = m->mode;
    fillDetail();
    return {};
  }
  if (const auto* m = As<serverAddedToRulesetMsg>(msg)) {
    rulesetResponse* r = opened();
    state_ = 1;
    if (m->err || !r) return {};
    std::string name = m->serverID;
    for (const auto& s : inventory_)
      if (s.id == m->serverID && !s.name.empty()) name = s.name;
    // The new entry is added locally with the mode that the request sent, so the rulesets need not
    // be fetched again. The name falls back to the id when the inventory has none.
    r->server_modes.push_back({m->serverID, name, "full-access"});
    // One reply is awaited, and when it arrives showLines rebuilds the whole view with the new
    // server in its place.
    pendingFetches_ = 1;
    return fetchServerTools(m->serverID);
  }
  if (const auto* k = As<KeyMsg>(msg)) return updateKey(*k, msg);
  if (state_ == 0) return rulesetList_.Update(msg);
  return {};
}

bool RulesetsSection::Capturing() const {
  return (state_ == 0 && rulesetList_.Typing()) || (state_ == 2 && serverPickerList_.Typing());
}

std::vector<KeyHelp> RulesetsSection::Keys() const {
  std::vector<KeyHelp> keys;
  if (state_ == 1)
    return {{"↑/k  ↓/j", "move between tools"}, {"pgup/pgdown", "scroll"},
            {"e", "enable the tool"},           {"a", "ask for approval before each call"},
            {"d", "disable the tool"},          {"+", "add a server to the ruleset"},
            {"esc", "back to the rulesets"}};
  const List& list = state_ == 0 ? rulesetList_ : serverPickerList_;
  keys.push_back({"enter", state_ == 0 ? "open the ruleset" : "add the server"});
  for (auto& k : list.Keys()) {
    // The list describes esc as "quit", but in the picker updateKey uses that key to return to the
    // ruleset, so the help text is changed to match.
    if (state_ == 2 && k.keys == "esc" && k.does == "quit") k.does = "back to the ruleset";
    keys.push_back(std::move(k));
  }
  return keys;
}

std::string RulesetsSection::View() {
  if (loading_) return "Loading rulesets...";
  if (state_ == 0) return rulesetList_.View();
  if (state_ == 2) return serverPickerList_.View();
  const rulesetResponse* r = opened();
  return JoinVertical({Style{}.Bold().Render("Ruleset: " + (r ? r->name : std::string())), detailViewport_.View(),
                       Paint(kDetailHelp, 240)});
}

}  // namespace corvd::tui::sections
