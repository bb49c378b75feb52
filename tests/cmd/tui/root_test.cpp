// The root: frame and sizes handed to sections, keys with and without an approval shown, the
// approval queue, and the live feed's toasts and refreshes.
#include "cmd/corvd/tui/root.hpp"

#include <gtest/gtest.h>

#include "cmd/corvd/tui/sections/common.hpp"
#include "cmd/corvd/tui/text.hpp"
#include "cmd/tui/tui_helpers.hpp"

namespace corvd::tui {
namespace {

using testing::Plain;

// A section that records what reaches it.
struct FakeSection : Model {
  std::string name;
  WindowSizeMsg size;
  std::vector<std::string> keys;
  int refreshes = 0;
  int others = 0;
  bool capturing = false;
  std::vector<KeyHelp> extraKeys;
  explicit FakeSection(std::string n) : name(std::move(n)) {}
  bool Capturing() const override { return capturing; }
  std::vector<KeyHelp> Keys() const override {
    std::vector<KeyHelp> keys{{"x", "does " + name + "'s thing"}};
    keys.insert(keys.end(), extraKeys.begin(), extraKeys.end());
    return keys;
  }
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& m) override {
    if (auto* w = As<WindowSizeMsg>(m))
      size = *w;
    else if (auto* k = As<KeyMsg>(m))
      keys.push_back(k->text);
    else if (As<sections::HubRefreshMsg>(m))
      ++refreshes;
    else
      ++others;
    return {};
  }
  std::string View() override { return "view of " + name; }
};

struct Root {
  std::array<FakeSection*, 5> s{};
  std::unique_ptr<RootModel> m;
  Root() {
    std::array<std::unique_ptr<Model>, 5> arr;
    for (int i = 0; i < 5; ++i) {
      auto f = std::make_unique<FakeSection>("section " + std::to_string(i));
      s[static_cast<std::size_t>(i)] = f.get();
      arr[static_cast<std::size_t>(i)] = std::move(f);
    }
    m = std::make_unique<RootModel>(std::move(arr));
  }
  Cmd Key(const std::string& k) { return m->Update(KeyMsg{k, k.size() == 1 ? k : ""}); }
};

bool IsQuit(const Cmd& c) {
  return c && As<QuitMsg>(c.run(base::Context::Background()));
}

PendingApproval Approval(const std::string& ref, std::string args = "{}") {
  return {ref, "srv-" + ref, "tool_" + ref, std::move(args)};
}

TEST(TuiRoot, LoadingUntilTheFirstSizeThenTheFrame) {
  Root r;
  EXPECT_EQ(r.m->View(), "Loading...");
  r.m->Update(WindowSizeMsg{80, 24});
  const auto lines = SplitLines(Plain(r.m->View()));
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], PadRight("corvd  [1]MCP Hub  [2]Rulesets  [3]Integrations  [4]Vault  [5]Monitor", 80));
  EXPECT_TRUE(lines[1].starts_with("╭─"));
  EXPECT_TRUE(lines[2].starts_with("│view of section 0"));
  EXPECT_TRUE(lines[22].starts_with("╰─"));
  // The fake section's one key does nothing the footer names: only the keys that work everywhere.
  EXPECT_EQ(lines[23], PadRight("q:quit  ?:help", 80));
  const std::string header = RenderHeader(1, 80);
  EXPECT_NE(header.find("\x1b[1;38;5;212m[2]Rulesets"), std::string::npos);
  EXPECT_NE(header.find("\x1b[38;5;240m[1]MCP Hub"), std::string::npos);
}

TEST(TuiRoot, SectionSizesAtSmallTerminals) {
  struct Case {
    int w, h;
    int sw, sh;
  };
  // The header wraps below 70 columns and the footer below 48; every wrapped line is taken off.
  const std::vector<Case> cases = {
      {120, 40, 118, 36}, {80, 24, 78, 20}, {48, 10, 46, 5}, {40, 10, 38, 4},
      {20, 5, 18, 0},     {20, 4, 18, 0},   {1, 1, 0, 0},    {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Root r;
    r.m->Update(WindowSizeMsg{c.w, c.h});
    for (auto* s : r.s) {
      EXPECT_EQ(s->size.width, c.sw) << c.w << "x" << c.h;
      EXPECT_EQ(s->size.height, c.sh) << c.w << "x" << c.h;
    }
    if (c.w > 0) {
      EXPECT_FALSE(r.m->View().empty());
    }
  }
}

TEST(TuiRoot, KeysWithoutAnApproval) {
  Root r;
  r.m->Update(WindowSizeMsg{80, 24});
  for (int i = 5; i >= 1; --i) {
    r.Key(std::to_string(i));
    EXPECT_EQ(r.m->Active(), i - 1);
  }
  r.Key("h");
  r.Key("x");
  r.Key("enter");
  r.Key("esc");
  // "h" is the section's (a list pages back with it); esc is the section's to leave what is open.
  EXPECT_EQ(r.s[0]->keys, (std::vector<std::string>{"h", "x", "enter", "esc"}));
  EXPECT_TRUE(r.s[1]->keys.empty());
  EXPECT_TRUE(IsQuit(r.Key("q")));
  EXPECT_TRUE(IsQuit(r.Key("ctrl+c")));
  // Other messages reach every section.
  r.m->Update(std::string("some section's reply"));
  for (auto* s : r.s) EXPECT_EQ(s->others, 1);
}

// The footer names only what works in the view shown, as its keys say.
TEST(TuiRoot, FooterShowsOnlyTheKeysThatWork) {
  struct Case {
    std::vector<KeyHelp> keys;
    std::string footer;
  };
  const std::vector<Case> cases = {
      {{}, "q:quit  ?:help"},
      {{{"↑/k  ↓/j", "move up, down"}, {"esc", "quit"}}, "q:quit  ?:help  ↑↓:move  esc:quit"},
      {{{"enter", "open the ruleset"}, {"↑/k  ↓/j", "move up, down"}, {"esc", "clear the filter"}},
       "q:quit  ?:help  ↑↓:move  enter:open  esc:clear"},
      {{{"enter", "next field; save from the value field"}, {"esc", "cancel the form"}},
       "q:quit  ?:help  enter:next  esc:cancel"},
      {{{"y", "delete the secret"}, {"n/esc", "keep it"}}, "q:quit  ?:help  esc:keep"},
  };
  for (const auto& c : cases) EXPECT_EQ(FooterText(c.keys), c.footer);
}

// Esc where it would end the program (a section's top level) asks first: y or q quits, any
// other key stays and reaches nothing. Esc where the section has something open is the section's.
TEST(TuiRoot, EscAtTheTopLevelAsksBeforeQuitting) {
  Root r;
  r.m->Update(WindowSizeMsg{80, 24});
  r.s[0]->extraKeys = {{"esc", "quit"}};
  EXPECT_FALSE(r.Key("esc"));
  EXPECT_TRUE(r.m->AskingToQuit());
  EXPECT_NE(Plain(r.m->View()).find("Quit corvd?  y:quit  n/esc:stay"), std::string::npos) << Plain(r.m->View());
  EXPECT_FALSE(r.Key("n"));
  EXPECT_FALSE(r.m->AskingToQuit());
  EXPECT_FALSE(r.Key("esc"));
  EXPECT_FALSE(r.Key("esc"));  // a second esc answers "stay"
  EXPECT_FALSE(r.m->AskingToQuit());
  EXPECT_TRUE(r.s[0]->keys.empty());  // none of it reached the section
  EXPECT_FALSE(r.Key("esc"));
  EXPECT_TRUE(IsQuit(r.Key("y")));
  r.Key("esc");
  EXPECT_TRUE(IsQuit(r.Key("q")));

  r.s[1]->extraKeys = {{"esc", "back to the rulesets"}};
  r.Key("2");
  EXPECT_FALSE(r.Key("esc"));
  EXPECT_FALSE(r.m->AskingToQuit());
  EXPECT_EQ(r.s[1]->keys, std::vector<std::string>{"esc"});
}

// "?" shows every key of the section shown; esc or "?" closes it, and nothing reaches the section
// meanwhile. q still quits.
TEST(TuiRoot, HelpListsTheSectionsKeysAndEscClosesIt) {
  Root r;
  r.m->Update(WindowSizeMsg{80, 24});
  r.Key("3");
  EXPECT_FALSE(r.Key("?"));
  ASSERT_TRUE(r.m->HelpOpen());
  std::string view = Plain(r.m->View());
  EXPECT_NE(view.find("Integrations"), std::string::npos) << view;
  EXPECT_NE(view.find("does section 2's thing"), std::string::npos) << view;
  for (const char* global : {"switch section", "quit", "show approvals put aside with esc", "every key is text"})
    EXPECT_NE(view.find(global), std::string::npos) << global << "\n" << view;
  for (const char* k : {"x", "1", "enter"}) EXPECT_FALSE(r.Key(k)) << k;
  EXPECT_EQ(r.m->Active(), 2);
  EXPECT_TRUE(r.s[2]->keys.empty());
  EXPECT_FALSE(r.Key("esc"));  // closes the help, does not quit
  EXPECT_FALSE(r.m->HelpOpen());
  EXPECT_NE(Plain(r.m->View()).find("view of section 2"), std::string::npos);
  r.Key("?");
  r.Key("?");
  EXPECT_FALSE(r.m->HelpOpen());
  r.Key("?");
  EXPECT_TRUE(IsQuit(r.Key("q")));
}

// While a section's text field has focus every key is its text: q, h, digits, "?" and esc too.
TEST(TuiRoot, FocusedTextFieldTakesEveryKey) {
  Root r;
  r.m->Update(WindowSizeMsg{80, 24});
  r.Key("4");
  r.s[3]->capturing = true;
  for (const char* k : {"q", "1", " ", "2", "?", "x", "h", "5", "p", "esc"}) EXPECT_FALSE(r.Key(k)) << k;
  EXPECT_EQ(r.s[3]->keys, (std::vector<std::string>{"q", "1", " ", "2", "?", "x", "h", "5", "p", "esc"}));
  EXPECT_EQ(r.m->Active(), 3);
  EXPECT_FALSE(r.m->HelpOpen());
  EXPECT_TRUE(IsQuit(r.Key("ctrl+c")));
  // An approval that arrives while typing waits: its keys stay text, nothing is decided.
  r.m->Update(ApprovalPollMsg{{Approval("a")}, std::nullopt});
  std::string view = Plain(r.m->View());
  EXPECT_EQ(view.find("Approval Required"), std::string::npos) << view;
  EXPECT_NE(view.find("APPROVAL PENDING  (finish or leave the text field to decide)"), std::string::npos) << view;
  for (const char* k : {"y", "n", "!"}) EXPECT_FALSE(r.Key(k)) << k;
  EXPECT_EQ(r.s[3]->keys.back(), "!");
  ASSERT_TRUE(r.m->Approval());
  r.s[3]->capturing = false;
  EXPECT_NE(Plain(r.m->View()).find("Approval Required"), std::string::npos);
  EXPECT_TRUE(r.Key("y"));  // now it decides
  EXPECT_FALSE(r.m->Approval());
  EXPECT_TRUE(IsQuit(r.Key("q")));
}

// esc puts the shown approvals aside: the next polls keep them away while the daemon holds them,
// a new one shows, and "p" brings the others back.
TEST(TuiRoot, EscPutsApprovalsAside) {
  Root r;
  r.m->Update(WindowSizeMsg{100, 24});
  r.m->Update(ApprovalPollMsg{{Approval("a"), Approval("b")}, std::nullopt});
  ASSERT_TRUE(r.m->Approval());
  EXPECT_FALSE(r.Key("esc"));
  EXPECT_FALSE(r.m->Approval());
  EXPECT_NE(Plain(r.m->View()).find("p:2 approval(s) put aside"), std::string::npos) << Plain(r.m->View());
  r.Key("2");
  EXPECT_EQ(r.m->Active(), 1);  // navigation works again
  r.m->Update(ApprovalPollMsg{{Approval("a"), Approval("b")}, std::nullopt});
  EXPECT_FALSE(r.m->Approval());
  r.m->Update(ApprovalPollMsg{{Approval("a"), Approval("c")}, std::nullopt});
  ASSERT_TRUE(r.m->Approval());
  EXPECT_EQ(r.m->Approval()->ref, "c");
  EXPECT_TRUE(r.Key("y"));
  EXPECT_NE(Plain(r.m->View()).find("p:1 approval(s) put aside"), std::string::npos);  // b is no longer held
  r.Key("p");
  r.m->Update(ApprovalPollMsg{{Approval("a")}, std::nullopt});
  ASSERT_TRUE(r.m->Approval());
  EXPECT_EQ(r.m->Approval()->ref, "a");
  EXPECT_TRUE(r.s[1]->keys.empty());
}

TEST(TuiRoot, ApprovalQueueAndDecisions) {
  Root r;
  r.m->Update(WindowSizeMsg{80, 24});
  r.m->Update(ApprovalPollMsg{{Approval("a"), Approval("b"), Approval("c")}, std::nullopt});
  ASSERT_TRUE(r.m->Approval());
  EXPECT_EQ(r.m->Approval()->ref, "a");
  const std::string view = Plain(r.m->View());
  EXPECT_NE(view.find("Approval Required"), std::string::npos);
  EXPECT_NE(view.find("Tool:   tool_a"), std::string::npos);
  EXPECT_NE(view.find("Server: srv-a"), std::string::npos);
  EXPECT_NE(view.find("APPROVAL PENDING  y:approve  n:deny  !:always-allow  esc:decide later"), std::string::npos);
  EXPECT_NE(view.find("┏"), std::string::npos);

  // Navigation is off and nothing reaches a section.
  for (const char* k : {"2", "h", "x", "enter"}) EXPECT_FALSE(r.Key(k)) << k;
  EXPECT_EQ(r.m->Active(), 0);
  EXPECT_TRUE(r.s[0]->keys.empty());

  EXPECT_TRUE(r.Key("n"));
  EXPECT_EQ(r.m->Approval()->ref, "b");
  // A poll in between shows the first of the daemon's list again.
  r.m->Update(ApprovalPollMsg{{Approval("a"), Approval("b"), Approval("c")}, std::nullopt});
  EXPECT_EQ(r.m->Approval()->ref, "a");
  r.Key("n");
  r.Key("!");
  EXPECT_EQ(r.m->Approval()->ref, "c");
  // A failed poll changes nothing; an empty list clears the overlay.
  r.m->Update(ApprovalPollMsg{{}, base::Error("connection refused")});
  EXPECT_EQ(r.m->Approval()->ref, "c");
  EXPECT_TRUE(r.Key("y"));
  EXPECT_FALSE(r.m->Approval());
  EXPECT_TRUE(r.m->PendingQueue().empty());
  r.m->Update(ApprovalPollMsg{{Approval("z")}, std::nullopt});
  r.m->Update(ApprovalPollMsg{{}, std::nullopt});
  EXPECT_FALSE(r.m->Approval());
  r.m->Update(ApprovalPollMsg{{Approval("q")}, std::nullopt});
  EXPECT_TRUE(IsQuit(r.Key("q")));
}

TEST(TuiRoot, ApprovalArgumentsCutAt60Bytes) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string args;
    std::string shown;
  };
  for (const auto& c : std::vector<Case>{{sixty, sixty}, {sixty + "b", sixty + "..."}, {"", "(none)"}}) {
    const std::string text = approvalText(Approval("r", c.args));
    EXPECT_NE(text.find("\nArgs:   " + c.shown + "\n"), std::string::npos) << text;
  }
  EXPECT_EQ(approvalText(Approval("r", "{}")),
            "Approval Required\n─────────────────\nTool:   tool_r\nServer: srv-r\nArgs:   {}\n\n"
            "[y] Approve    [n] Deny    [!] Always Allow");
  // The server's name where the inventory knows it.
  PendingApproval named = Approval("r", "{}");
  named.server_name = "GitHub";
  EXPECT_NE(approvalText(named).find("\nServer: GitHub\n"), std::string::npos);
}

TEST(TuiRoot, LiveFeedToastsAndRefreshes) {
  struct Case {
    hubEvent ev;
    std::string toast;
    int refreshed;  // section slot, -1 for none
  };
  const std::vector<Case> cases = {
      {{"client.connected", R"({"client":"cursor"})", ""}, "Integration connected: cursor", 2},
      {{"client.connected", "{}", ""}, "Integration connected: unknown", 2},
      {{"project.detected", R"({"path":"/w/p"})", ""}, "Project detected: /w/p", 0},
      {{"project.detected", "null", ""}, "Project detected: new project", 0},
      {{"server.registered", R"({"name":"from-data"})", R"({"name":"from-payload"})"},
       "New MCP server detected: from-payload",
       0},
      {{"server.registered", R"({"name":"from-data"})", R"({"id":"x"})"}, "New MCP server detected: unknown", 0},
      {{"server.registered", R"({"name":"from-data"})", ""}, "New MCP server detected: from-data", 0},
      {{"ghost_mcp.detected", "{}", ""}, "New MCP server(s) found in project", 0},
      {{"Client.Connected", "{}", ""}, "", -1},
      {{"", "", ""}, "", -1},
  };
  for (const auto& c : cases) {
    Root r;
    r.m->Update(WindowSizeMsg{80, 24});
    EXPECT_TRUE(r.m->Update(hubEventMsg{c.ev}));  // the next listen at least
    EXPECT_EQ(r.m->Toast(), c.toast) << c.ev.type;
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(r.s[static_cast<std::size_t>(i)]->refreshes, i == c.refreshed ? 1 : 0) << c.ev.type;
    if (!c.toast.empty()) {
      const auto lines = SplitLines(Plain(r.m->View()));
      EXPECT_EQ(lines.size(), 25u);  // the toast line is not counted in the content height
      EXPECT_EQ(lines[23], PadRight("  " + c.toast, 80));
    }
    r.m->Update(toastClearMsg{});
    EXPECT_EQ(r.m->Toast(), "");
  }
}

TEST(TuiRoot, FeedParsing) {
  EXPECT_EQ(extractField(R"({"client":"x"})", "client"), "x");
  EXPECT_EQ(extractField(R"({"client":3})", "client"), "");
  EXPECT_EQ(extractField("not json", "client"), "");
  auto ev = parseHubEvent(R"({"type":"server.registered","payload":{"name":"n"},"data":null})");
  EXPECT_EQ(ev.type, "server.registered");
  EXPECT_EQ(ev.payload, R"({"name":"n"})");
  EXPECT_EQ(parseHubEvent("garbage").type, "");
  auto list = decodePendingApprovals(R"([{"ref":"a","tool_name":"t","server_id":"s","arguments":"x"},7,{"ref":"b"}])");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ref, "a");
  EXPECT_TRUE(decodePendingApprovals(R"({"error":"x"})").empty());
}

}  // namespace
}  // namespace corvd::tui
