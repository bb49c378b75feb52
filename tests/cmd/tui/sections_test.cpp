// The sections fed with replies as messages: what they build and draw, and how their keys act.
#include <gtest/gtest.h>

#include "cmd/corvd/tui/sections/activity.hpp"
#include "cmd/corvd/tui/sections/common.hpp"
#include "cmd/corvd/tui/sections/hub.hpp"
#include "cmd/corvd/tui/sections/integrations.hpp"
#include "cmd/corvd/tui/sections/rulesets.hpp"
#include "cmd/corvd/tui/sections/vault.hpp"
#include "cmd/corvd/tui/text.hpp"
#include "cmd/tui/tui_helpers.hpp"

namespace corvd::tui::sections {
namespace {

using tui::testing::Plain;
// Wraps the shared helper so a key can be passed straight to Update as a Msg. A one-character text
// also carries itself as typed text, while "enter" or "esc" carries none, so a word has to be
// typed into a field one message per character.
Msg Key(const std::string& text) {
  return tui::testing::KeyOf(text);
}

// Checks the rendered rows first, as plain text and as raw colour codes, then the section around
// them: its loading text, its height limit and what it keeps when a fetch fails.
TEST(TuiActivity, RowsColouredByDecision) {
  EXPECT_EQ(renderEntries({}), "No activity yet.");
  const std::string rows = renderEntries({{"1", "srv", "read", "", "deny", "", "", "2026-01-01T00:00:00Z"},
                                          {"2", "srv", "write", "", "ALWAYS_ALLOW", "", "", "t2"},
                                          {"3", "srv", "ls", "", "ALLOW", "", "", "t3"}});
  // Splitting three rows that each end in a line break gives a fourth, empty piece, hence the
  // count of four.
  const auto lines = SplitLines(rows);
  ASSERT_EQ(lines.size(), 4u);  // each row ends with a line break
  // The full string with its codes is compared here because Plain would hide them. The lower-case
  // "deny" must still be given the red of 196, so the colour cannot depend on upper case.
  EXPECT_EQ(lines[0], "\x1b[38;5;196m2026-01-01T00:00:00Z        deny    srv  read\x1b[0m");
  // A decision wider than its column is kept whole and followed by two spaces, so the server moves
  // right. The short "deny" above is padded to four spaces instead.
  EXPECT_EQ(Plain(lines[1]), "t2                          ALWAYS_ALLOW  srv  write");
  EXPECT_TRUE(lines[1].starts_with("\x1b[38;5;214m"));
  EXPECT_TRUE(lines[2].starts_with("\x1b[38;5;240m"));

  ActivitySection a(0, 0);
  EXPECT_EQ(a.View(), "Loading activity...");
  // A window of one row leaves nothing for the viewport, and its height has to stop at 0 instead
  // of going negative.
  a.Update(WindowSizeMsg{60, 1});
  EXPECT_EQ(a.viewport().Height(), 0);
  a.Update(activityLoadedMsg{{}, std::nullopt});
  // With a viewport of no rows, the heading and its line break are all that is drawn; the "No
  // activity yet." text has no row to appear on.
  EXPECT_EQ(Plain(a.View()), "Activity  (last 0 entries, live)\n");
  a.Update(WindowSizeMsg{60, 10});
  a.Update(activityLoadedMsg{{{"1", "s", "t", "", "DENY", "", "", "c"}}, std::nullopt});
  // The failed reply carries an empty list, which must not replace the entry loaded before. The
  // heading therefore still counts 1 entry while the error is shown beside it.
  a.Update(activityLoadedMsg{{}, base::Error("unexpected status 500")});
  const std::string v = Plain(a.View());
  EXPECT_NE(v.find("Activity  (last 1 entries, live)"), std::string::npos);
  EXPECT_NE(v.find("Error fetching activity: unexpected status 500"), std::string::npos);
  EXPECT_TRUE(a.Update(activityTickMsg{}));  // the next fetch and timer
}

// The limit counts the ellipsis as one, so a limit of 24 leaves room for 23 bytes of the path.
TEST(TuiHub, ShortenPath) {
  struct Case {
    std::string path;
    // The widest result allowed; 0 means no limit and gives the path back as it is.
    int max;
    std::string out;
  };
  const std::string win = "C:\\Users\\someone\\work\\projects\\alpha-bet";  // 40 bytes, no "/"
  // Guards the arithmetic of the expected value below: with 40 bytes and a limit of 24, the kept
  // tail starts at byte 40 - 23 = 17.
  ASSERT_EQ(win.size(), 40u);
  // A long path keeps its last two components when they fit: "/work/projects/alpha" would fit in
  // 24 as well, yet "/projects/alpha" is expected. Where those two are too long, as in the last
  // case with a limit of 20, the last 19 bytes are taken, even from inside a name. A backslash is
  // no separator, so the Windows path is cut by bytes too.
  for (const auto& c : std::vector<Case>{
           {"/home/user/work/projects/alpha", 24, "…/projects/alpha"},
           {"/home/user/work/projects/alpha", 0, "/home/user/work/projects/alpha"},
           {"/short", 24, "/short"},
           {win, 24, "…" + win.substr(40 - 23)},
           {"/a/very-long-folder-name/another-long-name", 20, "…e/another-long-name"},
       })
    EXPECT_EQ(shortenPath(c.path, c.max), c.out) << c.path;
}

// Feeds the three replies in two different orders, since they may arrive in any, and checks that
// the list waits for the last of them.
TEST(TuiHub, ItemsBuiltOnceAllThreeRepliesArrived) {
  MCPHubSection h(0, 0);
  h.Update(WindowSizeMsg{30, 20});
  // The empty status of s1 is to be shown as "unknown". The fourth field decides between protected
  // ("proxied") and unprotected ("direct").
  h.Update(
      hubServersMsg{{{"s1", "files", "", "proxied", 3}, {"s2", "git", "disconnected", "direct", 1}}, std::nullopt});
  // p0 is active but has no path, so it gets no row. p2 names rulesets that the later reply does
  // not know, and the two drafts are to be counted together instead of listed.
  h.Update(hubProjectsMsg{{{"p0", "", {}, "active"},
                           {"p1", "/home/user/work/projects/alpha", {{"r-alpha", false}, {"r-beta", true}}, "active"},
                           {"p2", "/b", {{"abcdefghijk", false}, {"short", false}}, "active"},
                           {"p3", "/d1", {}, "draft"},
                           {"p4", "/d2", {}, "draft"}},
                          std::nullopt});
  // Two of the three replies are in, and nothing of them is shown yet, because project rows need
  // the ruleset names from the third.
  EXPECT_EQ(h.View(), "Loading MCP Hub...");
  h.Update(hubRulesetsMsg{{{"r-alpha", "alpha"}, {"r-beta", "beta"}}, std::nullopt});
  ASSERT_FALSE(h.loading());
  std::vector<std::string> got;
  for (const auto& it : h.list().Items()) got.push_back(Plain(it.title) + " | " + Plain(it.description));
  // Ruleset ids are replaced by their names, and the one flagged as default is marked. An id
  // without a known name is shown by its first eight characters, so "abcdefghijk" becomes
  // "abcdefgh" and "short" stays whole.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "── Project Rulesets ── | ",
                     "▌ …/projects/alpha |   → alpha, beta (default)",
                     "▌ /b |   → abcdefgh, short",
                     "  2 draft project(s) pending confirmation | Use web UI to confirm",
                     "── MCP Servers ── | ",
                     "files | unknown     protected  3 tools",
                     "git | disconnected  unprotected  1 tools",
                 }));
  // A refresh goes back to loading; failed fetches keep the earlier lists.
  EXPECT_TRUE(h.Update(HubRefreshMsg{}));
  EXPECT_EQ(h.View(), "Loading MCP Hub...");
  // All three error replies carry empty lists. Were these stored, the rows would shrink to
  // headings and placeholders.
  h.Update(hubProjectsMsg{{}, base::Error("down")});
  h.Update(hubRulesetsMsg{{}, base::Error("down")});
  h.Update(hubServersMsg{{}, base::Error("down")});
  // Seven as before: two headings, two projects, the draft count and two servers.
  EXPECT_EQ(h.list().Items().size(), 7u);

  MCPHubSection empty(0, 0);
  empty.Update(hubProjectsMsg{{{"d", "/x", {}, "draft"}}, std::nullopt});
  empty.Update(hubRulesetsMsg{{}, std::nullopt});
  empty.Update(hubServersMsg{{}, std::nullopt});
  std::vector<std::string> titles;
  for (const auto& it : empty.list().Items()) titles.push_back(Plain(it.title));
  // A draft is a project waiting: no "No projects detected yet" beside it.
  EXPECT_EQ(titles, (std::vector<std::string>{"── Project Rulesets ──", "  1 draft project(s) pending confirmation",
                                              "── MCP Servers ──", "  No servers installed yet"}));
  MCPHubSection none(0, 0);
  none.Update(hubProjectsMsg{{}, std::nullopt});
  none.Update(hubRulesetsMsg{{}, std::nullopt});
  none.Update(hubServersMsg{{}, std::nullopt});
  // Index 1 is the row right after the projects heading, where the placeholder stands when there
  // are neither active projects nor drafts.
  EXPECT_EQ(Plain(none.list().Items()[1].title), "  No projects detected yet");
}

// Covers the split into the two groups, with a placeholder in whichever is empty, and then the
// section's title and loading state.
TEST(TuiIntegrations, ActiveThenAvailable) {
  // Joins the title and a non-empty description into one string, so a single comparison covers
  // order, grouping and the restart notice.
  auto names = [](const std::vector<ListItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.title + (i.description.empty() ? "" : " (" + i.description + ")"));
    return out;
  };
  // Claude has the restart flag set but is not active, and so is listed without the notice. The
  // flag matters only for an active client, as the next check shows.
  EXPECT_EQ(
      names(buildIntegrationItems({{"Claude", false, true}, {"Cursor", false, false}})),
      (std::vector<std::string>{"── Active ──", "  No active integrations", "── Available ──", "Claude", "Cursor"}));
  EXPECT_EQ(names(buildIntegrationItems({{"Claude", true, true}, {"Cursor", true, false}})),
            (std::vector<std::string>{"── Active ──", "Claude (restart required to apply changes)", "Cursor",
                                      "── Available ──", "  No available integrations"}));
  ClientsSection c(0, 0);
  c.Update(WindowSizeMsg{60, 20});
  EXPECT_EQ(c.View(), "Loading integrations...");
  // A failed fetch also ends the loading state and is reported in the title; the next good reply
  // has to take that mark away again.
  c.Update(clientsLoadedMsg{{}, base::Error("down")});
  EXPECT_EQ(c.list().title, "Integrations  [fetch error]");
  c.Update(clientsLoadedMsg{{{"Claude", true, false}}, std::nullopt});
  EXPECT_EQ(c.list().title, "Integrations");
  // Headers are muted text, two rows high with no blank between items.
  const std::string v = Plain(c.View());
  // A heading has an empty second row, while Claude's missing description still draws its
  // two-space indent. That is why one gap is "\n\n" and the other "\n  \n".
  EXPECT_NE(v.find("  ── Active ──\n\n  Claude\n  \n  ── Available ──\n\n    No available integrations"),
            std::string::npos)
      << "[" << v << "]";
  EXPECT_TRUE(c.Update(HubRefreshMsg{}));
  EXPECT_EQ(c.View(), "Loading integrations...");
}

// Three servers, two of them sharing the name "files" and one with no name. The modes include one
// for a tool that s1 does not list ("gone") and one with an unknown value ("weird"), so the tests
// can see how both are treated.
rulesetResponse TwoServerRuleset() {
  return {
      "rs1",
      "Team",
      {{"s1", "files", "full-access"}, {"s2", "", "full-access"}, {"s3", "files", "full-access"}},
      {{"s1", "write", "approval"}, {"s2", "push", "disabled"}, {"s1", "gone", "disabled"}, {"s3", "odd", "weird"}}};
}

// Checks the lines built from a ruleset and its tool lists, then their drawing with headings,
// padded labels and cursor.
TEST(TuiRulesets, ToolLinesGroupsAndLabels) {
  std::map<std::string, std::vector<serverToolItem>> tools = {
      {"s1", {{"1", "read"}, {"2", "write"}}}, {"s2", {{"3", "push"}}}, {"s3", {{"4", "odd"}}}};
  auto lines = buildToolLines(TwoServerRuleset(), tools);
  // Lines come from the tool lists: two for s1, one for s2 and one for s3. The mode for "gone"
  // adds none, because s1 has no such tool.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].mode, "approval");
  // A server without a name is shown by its id.
  EXPECT_EQ(lines[2].serverName, "s2");
  // An unknown mode is passed through as it is, not turned into a default.
  EXPECT_EQ(lines[3].mode, "weird");
  const std::string out = Plain(renderToolLines(lines, 1));
  // "read" has no mode of its own and counts as enabled. The two servers named "files" keep
  // separate headings. Known labels are padded after the bracket and an unknown one inside it, so
  // all take the same width.
  EXPECT_EQ(out,
            "  files\n"
            "    read                                     [enabled]  \n"
            "    write                                    [approval] \n"
            "\n  s2\n"
            "    push                                     [disabled] \n"
            "\n  files\n"
            "    odd                                      [weird    ]\n");
  // Plain removed the reverse video above, so the cursor is looked for in the raw text; the
  // highlight starts at the row's indent.
  EXPECT_NE(renderToolLines(lines, 1).find("\x1b[7m    write"), std::string::npos);
  EXPECT_EQ(renderToolLines({}, 0), "  No tools found.");
  // A server without stored tools gives no line.
  tools.erase("s2");
  // s2 has a mode for "push", yet that does not bring the tool back: s2 is listed in the ruleset
  // itself, and modes stand in only for a server that nothing but the modes names.
  EXPECT_EQ(buildToolLines(TwoServerRuleset(), tools).size(), 3u);
}

// A ruleset governs every server: those of the inventory follow its own, named by their names;
// a server only its tool modes name shows those tools when its own list cannot be had.
TEST(TuiRulesets, ToolLinesCoverTheInventoryAndServersNamedByModes) {
  rulesetResponse rs{
      "default", "default", {}, {{"corvendal", "list_servers", "enabled"}, {"corvendal", "add_server", "approval"}}};
  std::vector<hubServerItem> inventory{{"uuid-1", "GitHub", "", "", 2}, {"uuid-2", "", "", "", 0}};
  // The inventory comes first in its own order, then the servers known only from modes.
  // "corvendal" has two modes but appears once.
  EXPECT_EQ(rulesetServerIDs(rs, inventory), (std::vector<std::string>{"uuid-1", "uuid-2", "corvendal"}));
  std::map<std::string, std::vector<serverToolItem>> tools = {{"uuid-1", {{"1", "create_issue"}, {"2", "list_prs"}}}};
  auto lines = buildToolLines(rs, tools, inventory);
  std::vector<std::string> shown;
  for (const auto& l : lines) shown.push_back(l.serverName + "/" + l.toolName + "=" + l.mode);
  // uuid-2 has no stored tools and no modes, so it gives no line. "corvendal" has no list either,
  // but its two modes supply the tools.
  EXPECT_EQ(shown, (std::vector<std::string>{"GitHub/create_issue=enabled", "GitHub/list_prs=enabled",
                                             "corvendal/list_servers=enabled", "corvendal/add_server=approval"}));
  // With the control plane's own list, that list decides.
  tools["corvendal"] = {{"x", "run_doctor"}};
  lines = buildToolLines(rs, tools, inventory);
  // Two GitHub tools and the one from the stored list. The modes for "list_servers" and
  // "add_server" no longer add lines, since that list does not contain them.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].toolName, "run_doctor");
}

// Walks one section through its states in order: 0 is the list, 1 the opened ruleset and 2 the
// server picker. Later steps rely on the lines and cursor left by earlier ones.
TEST(TuiRulesets, OpenChangeModeAndAddServer) {
  RulesetsSection r(0, 0);
  r.Update(WindowSizeMsg{70, 20});
  EXPECT_EQ(r.View(), "Loading rulesets...");
  rulesetResponse empty{"rs0", "Empty", {}, {}};
  r.Update(rulesetListMsg{{{"ruleset", "rs0", "Empty", "0 server(s), 0 tool override(s)", "Empty"},
                           {"ruleset", "rs1", "Team", "3 server(s), 4 tool override(s)", "Team"}},
                          {empty, TwoServerRuleset()},
                          std::nullopt});
  // A ruleset without servers, in an empty inventory, opens on "No tools found.".
  EXPECT_TRUE(r.Update(Key("enter")));  // the inventory first
  // With no servers there are no tool lists to wait for, so this reply opens the ruleset at once
  // and returns no command.
  EXPECT_FALSE(r.Update(rulesetServersMsg{"rs0", {}, std::nullopt}));
  EXPECT_EQ(r.state(), 1);
  EXPECT_NE(Plain(r.View()).find("Ruleset: Empty\n  No tools found."), std::string::npos);
  EXPECT_FALSE(r.Update(Key("e")));  // no lines: nothing to change
  r.Update(Key("esc"));
  EXPECT_EQ(r.state(), 0);

  r.Update(Key("j"));
  EXPECT_TRUE(r.Update(Key("enter")));
  // Without the inventory the ruleset's own three servers are still fetched, so the failure does
  // not stop the opening.
  EXPECT_TRUE(r.Update(rulesetServersMsg{"rs1", {}, base::Error("down")}));  // three tool fetches
  EXPECT_EQ(r.state(), 0);
  // A failed tool fetch counts as an answer; otherwise the ruleset would wait for s2 for ever. The
  // replies also come in another order than the servers.
  r.Update(serverToolsLoadedMsg{"s2", {}, base::Error("down")});
  r.Update(serverToolsLoadedMsg{"s1", {{"1", "read"}, {"2", "write"}}, std::nullopt});
  EXPECT_EQ(r.state(), 0);
  r.Update(serverToolsLoadedMsg{"s3", {{"4", "odd"}}, std::nullopt});
  ASSERT_EQ(r.state(), 1);
  // "read" and "write" of s1 and "odd" of s3. The failed s2 gives no line.
  EXPECT_EQ(r.toolLines().size(), 3u);
  r.Update(Key("k"));
  EXPECT_EQ(r.cursorLine(), 0);
  r.Update(Key("down"));
  r.Update(Key("j"));
  r.Update(Key("j"));
  // Three steps down from 0 stop at the last line, 2, just as the step up from 0 stayed there.
  EXPECT_EQ(r.cursorLine(), 2);
  r.Update(Key("k"));
  EXPECT_TRUE(r.Update(Key("d")));
  // The line changes only with the reply, and not on a failed one.
  EXPECT_EQ(r.toolLines()[1].mode, "approval");
  r.Update(modeChangedMsg{"rs1", "s1", "write", "disabled", base::Error("unexpected status 500")});
  EXPECT_EQ(r.toolLines()[1].mode, "approval");
  r.Update(modeChangedMsg{"rs1", "s1", "write", "disabled", std::nullopt});
  EXPECT_EQ(r.toolLines()[1].mode, "disabled");
  EXPECT_NE(Plain(r.View()).find("  ↑↓/j/k: navigate  e:enable  a:approval  d:disable  +:add server  esc:back"),
            std::string::npos);

  EXPECT_TRUE(r.Update(Key("+")));
  EXPECT_EQ(r.state(), 2);
  // s1 is already in the ruleset and must be left out, so one of the two servers remains to
  // choose.
  r.Update(serversForPickerMsg{{{"s1", "files", "", "", 0}, {"s9", "nine", "", "", 0}}, std::nullopt});
  ASSERT_EQ(r.serverPickerList().Items().size(), 1u);
  EXPECT_EQ(r.serverPickerList().Items()[0].id, "s9");
  EXPECT_TRUE(r.Update(Key("enter")));
  EXPECT_EQ(r.state(), 2);
  // The reply closes the picker and asks for the new server's tools; the picker had stayed open
  // until then, so a choice is not taken as done before it is.
  EXPECT_TRUE(r.Update(serverAddedToRulesetMsg{"s9", std::nullopt}));
  EXPECT_EQ(r.state(), 1);
  r.Update(serverToolsLoadedMsg{"s9", {{"9", "nine_tool"}}, std::nullopt});
  EXPECT_EQ(r.cursorLine(), 0);
  // The three earlier lines are kept without fetching their servers again, and the new tool
  // follows them, enabled because no mode names it.
  ASSERT_EQ(r.toolLines().size(), 4u);
  EXPECT_EQ(r.toolLines()[3].serverName, "s9");
  EXPECT_EQ(r.toolLines()[3].mode, "enabled");
  // The picker no longer offers the added server.
  r.Update(Key("+"));
  r.Update(serversForPickerMsg{{{"s1", "files", "", "", 0}, {"s9", "nine", "", "", 0}}, std::nullopt});
  EXPECT_TRUE(r.serverPickerList().Items().empty());
  r.Update(Key("esc"));
  // Leaving the picker goes back to the opened ruleset, not to the list as esc does from the
  // ruleset itself.
  EXPECT_EQ(r.state(), 1);

  RulesetsSection failed(0, 0);
  failed.Update(rulesetListMsg{{}, {}, base::Error("down")});
  EXPECT_EQ(failed.rulesetList().title, "Rulesets  [fetch error]");
}

// The cursor counts tool lines but the viewport counts rows, headings and blanks included, so
// scrolling has to convert one into the other.
TEST(TuiRulesets, ScrollKeepsTheCursorVisible) {
  RulesetsSection r(0, 0);
  r.Update(WindowSizeMsg{70, 6});  // viewport of 4 rows
  rulesetResponse rs{"rs", "Big", {{"s1", "a", ""}, {"s2", "b", ""}}, {}};
  r.Update(rulesetListMsg{{{"ruleset", "rs", "Big", "", "Big"}}, {rs}, std::nullopt});
  r.Update(Key("enter"));
  r.Update(rulesetServersMsg{"rs", {}, std::nullopt});
  r.Update(serverToolsLoadedMsg{"s1", {{"1", "t1"}, {"2", "t2"}, {"3", "t3"}}, std::nullopt});
  r.Update(serverToolsLoadedMsg{"s2", {{"4", "t4"}}, std::nullopt});
  ASSERT_EQ(r.state(), 1);
  // Rows: heading, t1, t2, t3, blank, heading, t4: the cursor on t4 is row 6.
  for (int i = 0; i < 3; ++i) r.Update(Key("j"));
  // Row 6 has to be the last of 4 visible rows, so the offset is 6 - 4 + 1 = 3.
  EXPECT_EQ(r.detailViewport().YOffset(), 3);
  for (int i = 0; i < 3; ++i) r.Update(Key("k"));
  // Going up, the offset follows the cursor to t1, which is row 1. The heading in row 0 stays out
  // of view.
  EXPECT_EQ(r.detailViewport().YOffset(), 1);
}

// Follows one section through the empty list, the question before a deletion, the form, and the
// two meanings of esc. The steps share their state, so their order matters.
TEST(TuiVault, AddAndDeleteFlow) {
  VaultSection v(0, 0);
  v.Update(WindowSizeMsg{60, 20});
  EXPECT_EQ(v.View(), "Loading secrets...");
  v.Update(secretsLoadedMsg{{}, std::nullopt});
  EXPECT_EQ(v.secretList().title, "Secrets Vault  (empty — press n to add)");
  // With nothing selected there is nothing to delete, so the key must not open a question about an
  // empty name.
  EXPECT_FALSE(v.Update(Key("backspace")));
  EXPECT_EQ(v.confirmDelete(), "");

  // The quote in the name is there for the prompt below, which has to show it escaped.
  v.Update(secretsLoadedMsg{{{"secret", "A\"B", "A\"B", "••••••••", "A\"B"}}, std::nullopt});
  EXPECT_EQ(v.secretList().title, "Secrets Vault");
  EXPECT_NE(Plain(v.View()).find("••••••••"), std::string::npos);
  v.Update(Key("delete"));
  EXPECT_EQ(v.confirmDelete(), "A\"B");
  EXPECT_NE(Plain(v.View()).find(R"(  Press 'y' to delete "A\"B"  or  'esc' to cancel)"), std::string::npos);
  // "n" cancels the deletion and does not open the form.
  v.Update(Key("n"));
  EXPECT_EQ(v.confirmDelete(), "");
  EXPECT_EQ(v.state(), 0);
  v.Update(Key("backspace"));
  EXPECT_TRUE(v.Update(Key("y")));
  // The question is closed by a failed reply as well, so the section does not stay stuck in it.
  v.Update(secretDeletedMsg{"A\"B", base::Error("down")});
  EXPECT_EQ(v.confirmDelete(), "");

  v.Update(Key("n"));
  ASSERT_EQ(v.state(), 1);
  EXPECT_TRUE(v.nameInput().Focused());
  EXPECT_FALSE(v.Update(Key("enter")));  // to the value field
  EXPECT_TRUE(v.valueInput().Focused());
  // The focus stays on the value field here, which is why a single tab next leads back to the name
  // field.
  EXPECT_FALSE(v.Update(Key("enter")));  // empty name: nothing happens
  v.Update(Key("tab"));
  for (char c : std::string("API_KEY")) v.Update(Key(std::string(1, c)));
  v.Update(Key("tab"));
  for (char c : std::string("hunter2")) v.Update(Key(std::string(1, c)));
  const std::string form = Plain(v.View());
  EXPECT_EQ(form.find("hunter2"), std::string::npos);
  // The value is drawn as one star for each of its seven characters, while the name stays
  // readable.
  EXPECT_NE(form.find("> *******"), std::string::npos);
  EXPECT_NE(form.find("> API_KEY"), std::string::npos);
  EXPECT_NE(form.find("tab:next field  enter:save  esc:cancel"), std::string::npos);
  EXPECT_TRUE(v.Update(Key("enter")));
  EXPECT_EQ(v.state(), 1);  // open until the reply
  // A failed addition closes the form and empties both fields without fetching again.
  EXPECT_FALSE(v.Update(secretAddedMsg{base::Error("unexpected status 503")}));
  EXPECT_EQ(v.state(), 0);
  EXPECT_EQ(v.nameInput().Value(), "");
  EXPECT_EQ(v.valueInput().Value(), "");
  v.Update(Key("n"));
  // True while the form is open and false after it closes, so "n" or "esc" can mean something else
  // while text is being typed.
  EXPECT_TRUE(v.Capturing());
  v.Update(Key("esc"));
  EXPECT_EQ(v.state(), 0);
  EXPECT_FALSE(v.Capturing());
  // esc in the list with nothing open ends the program.
  EXPECT_TRUE(v.Update(Key("esc")));
}

}  // namespace
}  // namespace corvd::tui::sections
