/*
 * Holds the five sections behind a tab bar and decides who gets each message. The approval poll
 * and the hub connection keep themselves going: handling the result of one step returns the
 * command for the next. Keys pass through a fixed order of claims, from a focused text field over
 * the approval overlay, the help and the quit question to the active section. Other messages that
 * the root does not know go to all sections, since the result of a command may belong to one that
 * is not on screen.
 */
#include "cmd/corvd/tui/root.hpp"

#include <algorithm>

#include "cmd/corvd/tui/sections/activity.hpp"
#include "cmd/corvd/tui/sections/common.hpp"
#include "cmd/corvd/tui/sections/hub.hpp"
#include "cmd/corvd/tui/sections/integrations.hpp"
#include "cmd/corvd/tui/sections/rulesets.hpp"
#include "cmd/corvd/tui/sections/vault.hpp"
#include "cmd/corvd/tui/style.hpp"
#include "cmd/corvd/tui/text.hpp"

namespace corvd::tui {

namespace {

// The order must match NewSections and the digit keys. The tag in front is three characters long,
// which RenderHelp relies on when it cuts it off.
constexpr std::array<std::string_view, 5> kTabs = {"[1]MCP Hub", "[2]Rulesets", "[3]Integrations", "[4]Vault",
                                                   "[5]Monitor"};
// The keys that work in every view; the rest of the footer comes from the view's own keys.
constexpr std::string_view kFooter = "q:quit  ?:help";
constexpr std::string_view kQuitQuestion = "Quit corvd?  y:quit  n/esc:stay";
constexpr std::string_view kApprovalFooter = "APPROVAL PENDING  y:approve  n:deny  !:always-allow  esc:decide later";
constexpr std::string_view kApprovalWaitsFooter = "APPROVAL PENDING  (finish or leave the text field to decide)";
constexpr std::size_t kArgumentsShown = 60;

// One less than the number of rows, so a one-line header counts as 0; the size sums below allow
// for that.
int LineBreaks(std::string_view s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// The positions matter beyond the tabs: onHubEvent addresses sections 0 and 2 by number.
std::array<std::unique_ptr<Model>, 5> NewSections() {
  return {std::make_unique<sections::MCPHubSection>(0, 0), std::make_unique<sections::RulesetsSection>(0, 0),
          std::make_unique<sections::ClientsSection>(0, 0), std::make_unique<sections::VaultSection>(0, 0),
          std::make_unique<sections::ActivitySection>(0, 0)};
}

}  // namespace

std::string RenderHeader(int active, int width) {
  std::string line = "corvd  ";
  for (std::size_t i = 0; i < kTabs.size(); ++i) {
    if (i) line += "  ";
    line += static_cast<int>(i) == active ? Style{}.Bold().Foreground(212).Render(kTabs[i])
                                          : Style{}.Foreground(240).Render(kTabs[i]);
  }
  return Style{}.Bold().Foreground(99).Width(width).Render(line);
}

std::string RenderFooter(int width) {
  // The room the sections are sized for: as wide as the widest footer a view makes, so that
  // moving between views never changes the sections' sizes.
  constexpr std::string_view kRoom = "q:quit  ?:help  ↑↓:move  enter:open  esc:quit";
  return Style{}.Foreground(240).Width(width).Render(kRoom);
}

namespace {

std::string FirstWord(std::string_view s) {
  // Without a separator find_first_of gives npos, and substr then takes the whole text: "quit"
  // stays "quit", "clear the filter" becomes "clear".
  return std::string(s.substr(0, s.find_first_of(" ;,")));
}

// True when esc would end the program from this view (a list with nothing open).
bool EscQuits(const std::vector<KeyHelp>& keys) {
  return std::any_of(keys.begin(), keys.end(), [](const KeyHelp& k) { return k.keys == "esc" && k.does == "quit"; });
}

}  // namespace

// Picks movement, enter and esc out of the view's keys, the first entry winning. An unfiltered
// list gives "q:quit  ?:help  ↑↓:move  esc:quit".
std::string FooterText(const std::vector<KeyHelp>& sectionKeys) {
  std::string text(kFooter);
  bool moves = false;
  std::string enter, esc;
  for (const auto& k : sectionKeys) {
    if (k.keys.find("↑") != std::string::npos) moves = true;
    if (k.keys == "enter" && enter.empty()) enter = FirstWord(k.does);
    if ((k.keys == "esc" || k.keys == "n/esc") && esc.empty()) esc = FirstWord(k.does);
  }
  if (moves) text += "  ↑↓:move";
  if (!enter.empty()) text += "  enter:" + enter;
  if (!esc.empty()) text += "  esc:" + esc;
  return text;
}

namespace {

std::string FooterWithHidden(int width, const std::vector<KeyHelp>& keys, std::size_t hidden) {
  std::string text = FooterText(keys);
  if (hidden > 0) text.append("  p:").append(std::to_string(hidden)).append(" approval(s) put aside");
  return Style{}.Foreground(240).Width(width).Render(text);
}

}  // namespace

std::string RenderHelp(int active, const std::vector<KeyHelp>& sectionKeys) {
  const std::vector<KeyHelp> global{{"1-5", "switch section"},
                                    {"?", "this help (? or esc closes it)"},
                                    {"q  ctrl+c", "quit"},
                                    {"p", "show approvals put aside with esc"},
                                    {"in a text field", "every key is text; esc leaves the field"}};
  int width = 0;
  // Both lists share one key column. It is measured in columns rather than bytes, because an arrow
  // takes several bytes.
  for (const auto* list : {&global, &sectionKeys})
    for (const auto& k : *list) width = std::max(width, LineWidth(k.keys));
  auto lines = [width](const std::vector<KeyHelp>& keys) {
    std::string out;
    for (const auto& k : keys)
      out += "  " + k.keys + std::string(static_cast<std::size_t>(width + 2 - LineWidth(k.keys)), ' ') + k.does + "\n";
    return out;
  };
  const std::string label(kTabs[static_cast<std::size_t>(std::clamp(active, 0, 4))].substr(3));
  return Style{}.Bold().Render("Keys") + "\n" + lines(global) + "\n" + Style{}.Bold().Render(label) + "\n" +
         lines(sectionKeys);
}

std::string approvalText(const PendingApproval& a) {
  std::string args = a.arguments;
  if (args.empty()) {
    args = "(none)";
  } else if (args.size() > kArgumentsShown) {
    args.resize(kArgumentsShown);
    args.append("...");
  }
  std::string out = "Approval Required\n";
  // As many strokes as "Approval Required" has characters.
  for (int i = 0; i < 17; ++i) out += "─";
  out += "\nTool:   ";
  out += a.tool_name;
  out += "\nServer: ";
  out += a.server_name.empty() ? a.server_id : a.server_name;
  out += "\nArgs:   ";
  out += args;
  out += "\n\n[y] Approve    [n] Deny    [!] Always Allow";
  return out;
}

RootModel::RootModel() : RootModel(NewSections()) {}

RootModel::RootModel(std::array<std::unique_ptr<Model>, 5> sections) : sections_(std::move(sections)) {}

Cmd RootModel::Init() {
  std::vector<Cmd> cmds{scheduleApprovalPoll(), connectHubWS()};
  for (auto& s : sections_) cmds.push_back(s->Init());
  return Batch(std::move(cmds));
}

Cmd RootModel::toSections(const Msg& msg) {
  std::vector<Cmd> cmds;
  cmds.reserve(sections_.size());
  for (auto& s : sections_) cmds.push_back(s->Update(msg));
  return Batch(std::move(cmds));
}

// Messages the root owns are answered first; what is left over goes to all sections.
Cmd RootModel::Update(const Msg& msg) {
  if (const auto* m = As<hubConnectedMsg>(msg)) {
    wsConn_ = m->conn;
    // Starts the first read on the new connection; onHubEvent asks for each one after that.
    return listenHubWS(wsConn_);
  }
  if (As<toastClearMsg>(msg)) {
    toast_.clear();
    return {};
  }
  if (As<hubDisconnectedMsg>(msg)) {
    wsConn_.reset();
    return scheduleWSReconnect();
  }
  if (As<ApprovalDecisionSentMsg>(msg)) return {};
  if (const auto* m = As<hubEventMsg>(msg)) return onHubEvent(m->event);
  if (const auto* m = As<ApprovalPollMsg>(msg)) {
    // A failed poll leaves the queue and the overlay as they were.
    if (!m->err) {
      // What was put aside stays aside while the daemon holds it; the rest is shown.
      std::set<std::string> stillHeld;
      // The queue is rebuilt from the daemon's answer each time, so approvals settled elsewhere
      // vanish. With a and b put aside and b and c reported, c is shown, b stays aside and a is
      // forgotten.
      pendingQueue_.clear();
      for (const auto& a : m->approvals) {
        if (dismissed_.contains(a.ref))
          stillHeld.insert(a.ref);
        else
          pendingQueue_.push_back(a);
      }
      dismissed_ = std::move(stillHeld);
      hiddenPending_ = dismissed_.size();
      if (pendingQueue_.empty())
        approval_.reset();
      else
        approval_ = pendingQueue_.front();
    }
    // Scheduled after a failure too, or one error would end the polling.
    return scheduleApprovalPoll();
  }
  if (const auto* k = As<KeyMsg>(msg)) return updateKey(*k, msg);
  if (const auto* ws = As<WindowSizeMsg>(msg)) {
    width_ = ws->width;
    height_ = ws->height;
    const int h = LineBreaks(RenderHeader(active_, width_));
    const int f = LineBreaks(RenderFooter(width_));
    // The border takes two rows and two columns, and LineBreaks leaves out one row each for header
    // and footer, hence 2 and 4. At 80 by 24 with one-line header and footer, each section gets 78
    // by 20, the same inner height View works out.
    const WindowSizeMsg inner{std::max(width_ - 2, 0), std::max(height_ - h - f - 4, 0)};
    // All sections are sized, not just the active one, so that switching tabs needs no new size
    // message.
    for (auto& s : sections_) (void)s->Update(inner);
    return {};
  }
  return toSections(msg);
}

// Needs approval_ to be set, and it is the front of pendingQueue_. The ref is read before the
// queue moves on, so the decision goes to the approval on screen.
Cmd RootModel::decide(const std::string& kind) {
  Cmd c = sendApprovalDecision(approval_->ref, kind);
  // The next one is shown at once instead of after the next poll.
  if (pendingQueue_.size() >= 2) {
    pendingQueue_.erase(pendingQueue_.begin());
    approval_ = pendingQueue_.front();
  } else {
    pendingQueue_.clear();
    approval_.reset();
  }
  return c;
}

Cmd RootModel::updateKey(const KeyMsg& k, const Msg& msg) {
  const std::string& t = k.text;
  // Stands above the text field check, so that ctrl+c ends the program from any state.
  if (t == "ctrl+c") return Quit();
  Model& section = *sections_[static_cast<std::size_t>(active_)];
  // A focused text field keeps its keys even when an approval arrives: a "y" typed as text
  // must never decide a call the user has not seen. The overlay waits until the field is left.
  if (section.Capturing()) return section.Update(msg);
  if (approval_) {
    if (t == "q") return Quit();
    if (t == "y") return decide("approve");
    if (t == "n") return decide("deny");
    if (t == "!") return decide("always-allow");
    if (t == "esc") {
      // Decide later: the shown approvals are put aside until "p" brings them back.
      for (const auto& a : pendingQueue_) dismissed_.insert(a.ref);
      hiddenPending_ = dismissed_.size();
      pendingQueue_.clear();
      approval_.reset();
    }
    // While the overlay is up, keys it does not know are swallowed rather than passed to a section
    // hidden behind it.
    return {};
  }
  if (helpOpen_) {
    if (t == "q") return Quit();
    if (t == "?" || t == "esc") helpOpen_ = false;
    return {};
  }
  if (askQuit_) {
    // The question lasts for one key: "y" or "q" quits, and any other just withdraws it without
    // acting further.
    askQuit_ = false;
    if (t == "y" || t == "q") return Quit();
    return {};
  }
  if (t == "q") return Quit();
  // Esc at a section's top level would end the program: a slip of the key is asked about.
  if (t == "esc" && EscQuits(section.Keys())) {
    askQuit_ = true;
    return {};
  }
  // The length check comes first, so t[0] exists and named keys fail it. "3" gives '3' - '1' = 2,
  // the third tab.
  if (t.size() == 1 && t[0] >= '1' && t[0] <= '5') {
    active_ = t[0] - '1';
    return {};
  }
  if (t == "?") {
    helpOpen_ = true;
    return {};
  }
  if (t == "p" && !dismissed_.empty()) {
    // Forgetting the refs is enough: the next poll no longer finds them in dismissed_ and puts
    // them in the queue, so the overlay returns with that poll.
    dismissed_.clear();
    hiddenPending_ = 0;
    return {};
  }
  return section.Update(msg);
}

Cmd RootModel::onHubEvent(const hubEvent& ev) {
  // Each read yields one message, so the next read is requested whatever the event is; without it
  // the feed would stop here.
  std::vector<Cmd> cmds{listenHubWS(wsConn_)};
  // Serves as flag and index: -1 means an event without a toast, otherwise it is the section to
  // refresh.
  int target = -1;
  if (ev.type == "client.connected") {
    const std::string c = extractField(ev.data, "client");
    toast_ = "Integration connected: " + (c.empty() ? std::string("unknown") : c);
    target = 2;
  } else if (ev.type == "project.detected") {
    const std::string p = extractField(ev.data, "path");
    toast_ = "Project detected: " + (p.empty() ? std::string("new project") : p);
    target = 0;
  } else if (ev.type == "server.registered") {
    // The name is looked up in the payload when there is one, and in data otherwise.
    const std::string n = extractField(!ev.payload.empty() ? ev.payload : ev.data, "name");
    toast_ = "New MCP server detected: " + (n.empty() ? std::string("unknown") : n);
    target = 0;
  } else if (ev.type == "ghost_mcp.detected") {
    toast_ = "New MCP server(s) found in project";
    target = 0;
  }
  if (target >= 0) {
    cmds.push_back(scheduleToastClear());
    cmds.push_back(sections_[static_cast<std::size_t>(target)]->Update(sections::HubRefreshMsg{}));
  }
  return Batch(std::move(cmds));
}

std::string RootModel::View() {
  // No size message has come yet, so there is no width to lay anything out in.
  if (width_ == 0) return "Loading...";
  const std::string header = RenderHeader(active_, width_);
  const bool typing = sections_[static_cast<std::size_t>(active_)]->Capturing();
  // Mirrors updateKey: while a text field has the keys, the overlay stays hidden and the footer
  // says that an approval waits. Showing it would invite a "y" that goes into the field.
  const bool overlayShown = approval_ && !typing;
  Model& shown = *sections_[static_cast<std::size_t>(active_)];
  std::string footer;
  if (approval_)
    footer = Style{}.Bold().Foreground(226).Width(width_).Render(typing ? kApprovalWaitsFooter : kApprovalFooter);
  else if (askQuit_)
    footer = Style{}.Bold().Foreground(226).Width(width_).Render(kQuitQuestion);
  else if (helpOpen_)
    footer = Style{}.Foreground(240).Width(width_).Render(std::string(kFooter).append("  esc:close"));
  else
    footer = FooterWithHidden(width_, shown.Keys(), hiddenPending_);
  // The rows between header and footer, border included. At 24 rows with one-line header and
  // footer c is 22, and the box below gets 20 inside its border.
  const int c = std::max(height_ - LineBreaks(header) - LineBreaks(footer) - 2, 0);
  std::string content;
  if (overlayShown) {
    // Multiplied before dividing, as 60 / 100 would be 0 in integers; 80 columns give 48.
    Style overlay = Style{}.WithBorder(Border::Thick, 196).Padding(1, 2).Width(width_ * 60 / 100);
    content = Place(width_, c, overlay.Render(approvalText(*approval_)));
  } else {
    content = Style{}
                  .WithBorder(Border::Rounded, 99)
                  .Width(std::max(width_ - 2, 0))
                  .Height(std::max(c - 2, 0))
                  .MaxHeight(std::max(c - 2, 0))
                  .Render(helpOpen_ ? RenderHelp(active_, sections_[static_cast<std::size_t>(active_)]->Keys())
                                    : sections_[static_cast<std::size_t>(active_)]->View());
  }
  std::vector<std::string> blocks{header, content};
  if (!toast_.empty()) blocks.push_back(Style{}.Foreground(226).Width(width_).Render("  " + toast_));
  blocks.push_back(footer);
  return JoinVertical(blocks);
}

}  // namespace corvd::tui
