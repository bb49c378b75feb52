#pragma once
// The terminal UI's root: a header of five section tabs, the active section in a rounded box,
// a footer of keys; the approval overlay fed by a 2 s poll, and toasts from the live feed.
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/corvd/tui/feed.hpp"
#include "cmd/corvd/tui/model.hpp"

namespace corvd::tui {

std::string RenderHeader(int active, int width);
// The room kept for the footer at width (the sections are sized without it).
std::string RenderFooter(int width);
// The footer for a view whose keys are sectionKeys: only the keys that do something there.
std::string FooterText(const std::vector<KeyHelp>& sectionKeys);
// The help screen: the keys that work everywhere, then those of the section shown.
std::string RenderHelp(int active, const std::vector<KeyHelp>& sectionKeys);
// The overlay's text: tool, server and the arguments cut at 60 bytes.
std::string approvalText(const PendingApproval& a);

class RootModel : public Model {
 public:
  // NewRootModel: the five sections with size 0, the first one active.
  RootModel();
  // For tests: sections of one's own choosing.
  explicit RootModel(std::array<std::unique_ptr<Model>, 5> sections);

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  int Active() const { return active_; }
  const std::optional<PendingApproval>& Approval() const { return approval_; }
  const std::vector<PendingApproval>& PendingQueue() const { return pendingQueue_; }
  const std::string& Toast() const { return toast_; }
  bool HelpOpen() const { return helpOpen_; }
  // Esc in a section's top level asks before the program ends.
  bool AskingToQuit() const { return askQuit_; }
  Model& Section(int i) { return *sections_[static_cast<std::size_t>(i)]; }

 private:
  Cmd updateKey(const KeyMsg& k, const Msg& msg);
  Cmd decide(const std::string& kind);
  Cmd onHubEvent(const hubEvent& ev);
  Cmd toSections(const Msg& msg);

  std::array<std::unique_ptr<Model>, 5> sections_;
  int active_ = 0;
  std::optional<PendingApproval> approval_;
  std::vector<PendingApproval> pendingQueue_;
  int width_ = 0, height_ = 0;
  std::shared_ptr<http::WebSocketClient> wsConn_;
  std::string toast_;
  bool helpOpen_ = false;
  bool askQuit_ = false;
  // Approvals put aside with esc: not shown again until "p", while the daemon still holds them.
  std::set<std::string> dismissed_;
  // Pending approvals the daemon holds that are put aside.
  std::size_t hiddenPending_ = 0;
};

}  // namespace corvd::tui
