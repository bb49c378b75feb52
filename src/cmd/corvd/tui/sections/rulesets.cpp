#include "cmd/corvd/tui/sections/rulesets.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "cmd/corvd/tui/api.hpp"
#include "cmd/corvd/tui/decode.hpp"
#include "cmd/corvd/tui/sections/common.hpp"
#include "cmd/corvd/tui/style.hpp"

namespace corvd::tui::sections {

namespace {

constexpr std::string_view kDetailHelp = "  ↑↓/j/k: navigate  e:enable  a:approval  d:disable  +:add server  esc:back";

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
    if (id.empty() && Member(e, "id")) id = std::to_string(Int(e, "id"));
    return serverToolItem{id, Str(e, "name")};
  });
}

Cmd fetchRulesets() {
  return api::FetchJSON<std::vector<rulesetResponse>>(
      "/api/rulesets", decodeRulesets, [](std::vector<rulesetResponse> rs, std::optional<base::Error> err) -> Msg {
        if (err) return rulesetListMsg{{}, {}, std::move(err)};
        std::vector<ListItem> items;
        items.reserve(rs.size());
        for (const auto& r : rs)
          items.push_back(
              {"ruleset", r.id, r.name,
               fmt::format("{} server(s), {} tool override(s)", r.server_modes.size(), r.tool_overrides.size()),
               r.name});
        return rulesetListMsg{std::move(items), std::move(rs), std::nullopt};
      });
}

Cmd fetchServerTools(const std::string& serverID) {
  return api::FetchJSON<std::vector<serverToolItem>>(
      "/api/servers/" + api::Segment(serverID) + "/tools", decodeTools,
      [serverID](std::vector<serverToolItem> tools, std::optional<base::Error> err) -> Msg {
        return serverToolsLoadedMsg{serverID, std::move(tools), std::move(err)};
      });
}

Cmd fetchServersForPicker() {
  return api::FetchJSON<std::vector<hubServerItem>>(
      "/api/servers", decodeServers, [](std::vector<hubServerItem> s, std::optional<base::Error> err) -> Msg {
        return serversForPickerMsg{std::move(s), std::move(err)};
      });
}

std::string modeLabel(const std::string& mode) {
  if (mode == "enabled") return Paint("[enabled]  ", 82);
  if (mode == "approval") return Paint("[approval] ", 226);
  if (mode == "disabled") return Paint("[disabled] ", 196);
  return fmt::format("[{:<9}]", mode);
}

}  // namespace

std::vector<toolLine> buildToolLines(const rulesetResponse& ruleset,
                                     const std::map<std::string, std::vector<serverToolItem>>& serverTools) {
  std::map<std::string, std::string> overrides;
  for (const auto& o : ruleset.tool_overrides) overrides[o.server_id + std::string(1, '\0') + o.tool_name] = o.mode;
  std::vector<toolLine> lines;
  for (const auto& sm : ruleset.server_modes) {
    auto it = serverTools.find(sm.server_id);
    if (it == serverTools.end()) continue;
    const std::string display = sm.server_name.empty() ? sm.server_id : sm.server_name;
    for (const auto& t : it->second) {
      auto ov = overrides.find(sm.server_id + std::string(1, '\0') + t.name);
      lines.push_back({ruleset.id, sm.server_id, display, t.name, ov != overrides.end() ? ov->second : "enabled"});
    }
  }
  return lines;
}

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

rulesetResponse* RulesetsSection::opened() {
  if (!selectedRuleset_ || *selectedRuleset_ >= rawRulesets_.size()) return nullptr;
  return &rawRulesets_[*selectedRuleset_];
}

void RulesetsSection::fillDetail() {
  detailViewport_.SetContent(renderToolLines(toolLines_, cursorLine_));
}

void RulesetsSection::scrollToCursor() {
  int row = 0;
  for (int i = 0; i < static_cast<int>(toolLines_.size()); ++i) {
    const auto& l = toolLines_[static_cast<std::size_t>(i)];
    if (i == 0 || l.serverName != toolLines_[static_cast<std::size_t>(i - 1)].serverName) row += i == 0 ? 1 : 2;
    if (i == cursorLine_) break;
    ++row;
  }
  const int top = detailViewport_.YOffset();
  const int h = detailViewport_.Height();
  if (row >= top + h)
    detailViewport_.SetYOffset(row - h + 1);
  else if (row < top)
    detailViewport_.SetYOffset(row);
}

Cmd RulesetsSection::modeChangeCmd(const std::string& mode) const {
  if (toolLines_.empty() || cursorLine_ < 0 || cursorLine_ >= static_cast<int>(toolLines_.size())) return {};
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
    const ListItem* sel = rulesetList_.SelectedItem();
    if (!sel) return {};
    for (std::size_t i = 0; i < rawRulesets_.size(); ++i) {
      if (rawRulesets_[i].id != sel->id) continue;
      selectedRuleset_ = i;
      serverTools_.emplace();
      const auto& modes = rawRulesets_[i].server_modes;
      pendingFetches_ = static_cast<int>(modes.size());
      if (modes.empty()) {
        toolLines_.clear();
        cursorLine_ = 0;
        detailViewport_.SetContent("  No tools found.");
        state_ = 1;
        return {};
      }
      std::vector<Cmd> cmds;
      cmds.reserve(modes.size());
      for (const auto& m : modes) cmds.push_back(fetchServerTools(m.server_id));
      return Batch(std::move(cmds));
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
      selectedRuleset_.reset();
      serverTools_.reset();
    } else {
      return detailViewport_.Update(msg);
    }
    return {};
  }
  // state 2: the server picker
  if (t == "esc") {
    state_ = 1;
    return {};
  }
  if (t == "enter") {
    const ListItem* sel = serverPickerList_.SelectedItem();
    rulesetResponse* r = opened();
    if (!sel || !r) return {};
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
    selectedRuleset_.reset();
    if (m->err) {
      rulesetList_.title = WithFetchError("Rulesets");
      return {};
    }
    rulesetList_.SetItems(m->items);
    return {};
  }
  if (const auto* m = As<serverToolsLoadedMsg>(msg)) {
    if (!serverTools_) serverTools_.emplace();
    if (!m->err) (*serverTools_)[m->serverID] = m->tools;
    --pendingFetches_;
    if (pendingFetches_ <= 0 && opened()) {
      toolLines_ = buildToolLines(*opened(), *serverTools_);
      cursorLine_ = 0;
      detailViewport_.SetYOffset(0);
      fillDetail();
      state_ = 1;
    }
    return {};
  }
  if (const auto* m = As<serversForPickerMsg>(msg)) {
    rulesetResponse* r = opened();
    if (!m->err && r) {
      std::vector<ListItem> items;
      for (const auto& s : m->servers) {
        bool already = false;
        for (const auto& sm : r->server_modes) already = already || sm.server_id == s.id;
        if (!already) items.push_back({"server", s.id, s.name, s.id, s.name});
      }
      serverPickerList_.SetItems(std::move(items));
    }
    return {};
  }
  if (const auto* m = As<modeChangedMsg>(msg)) {
    if (m->err) return {};
    for (auto& l : toolLines_)
      if (l.rulesetID == m->rulesetID && l.serverID == m->serverID && l.toolName == m->toolName) l.mode = m->mode;
    fillDetail();
    return {};
  }
  if (const auto* m = As<serverAddedToRulesetMsg>(msg)) {
    rulesetResponse* r = opened();
    state_ = 1;
    if (m->err || !r) return {};
    r->server_modes.push_back({m->serverID, m->serverID, "full-access"});
    pendingFetches_ = 1;
    return fetchServerTools(m->serverID);
  }
  if (const auto* k = As<KeyMsg>(msg)) return updateKey(*k, msg);
  if (state_ == 0) return rulesetList_.Update(msg);
  return {};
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
