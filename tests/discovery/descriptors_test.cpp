// Client descriptors: the built-in set, user descriptors, candidate paths.
#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/descriptor_registry.hpp"
#include "discovery/embedded.hpp"
#include "fixtures/clients/client_home.hpp"

using namespace corvd::discovery;
using corvd::testing::ClientHome;

namespace {

// Checks how client descriptors become a registry and how a registry answers path questions.
// Built-in descriptors load first, and files under .corvd/integrations in a temporary home then
// replace or extend them, with the loader's messages captured line by line. Other tests decode
// YAML text directly, or expand candidate paths with chosen environment variables. The shared
// registry is cached for the whole process, so the fixture clears it around each test, and a test
// that adds a file after the first lookup must clear it again.
struct Captured {
  std::vector<std::string> lines;
  Logger Log() {
    // The returned logger points back at this object, so the object must outlive the logger and
    // must not be moved while it is in use.
    return [this](const std::string& l) { lines.push_back(l); };
  }
  bool Has(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l == text; });
  }
};

std::vector<std::string> Ids(const DescriptorRegistry& reg) {
  std::vector<std::string> ids;
  for (const auto& d : reg.ordered) ids.push_back(d.id);
  return ids;
}

class DescriptorsTest : public ::testing::Test {
 protected:
  // Cleared before and after, because a registry cached under one test's home would otherwise
  // answer for the next.
  void SetUp() override { ClearSharedRegistry(); }
  void TearDown() override { ClearSharedRegistry(); }
  ClientHome home_;
};

// Thirteen ids in file-name order. Positions matter to the override test: cursor is at index 5,
// and the first appended client lands at index 13.
const std::vector<std::string> kBuiltInIds = {
    "amazon-q", "claude-code", "claude-desktop", "cline",  "continue", "cursor", "gemini-cli",
    "goose",    "openclaw",    "roocode",        "vscode", "windsurf", "zed"};

TEST_F(DescriptorsTest, BuiltInClientsInFileNameOrder) {
  Captured log;
  auto reg = loadRegistry(log.Log());
  EXPECT_EQ(Ids(reg), kBuiltInIds);
  EXPECT_TRUE(log.lines.empty());
  for (const auto& d : reg.ordered) {
    EXPECT_FALSE(d.name.empty()) << d.id;
    EXPECT_FALSE(d.domain.empty()) << d.id;
    EXPECT_FALSE(platformPaths(d).empty()) << d.id << " has no Linux candidate";
    // All built-in clients are writable except continue, goose and zed.
    EXPECT_EQ(d.IsWritable(), d.id != "continue" && d.id != "goose" && d.id != "zed") << d.id;
  }
  EXPECT_EQ(reg.Find("claude-code")->projectLocalPath, ".mcp.json");
  EXPECT_TRUE(reg.Find("claude-code")->multiConfig);
  EXPECT_EQ(reg.Find("cursor")->projectLocalPath, ".cursor/mcp.json");
  // What each client runs from a project it opens: its hooks and server lists, folders ending in "/".
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{{"cursor", ".cursor/hooks.json"},
                                                                                 {"roocode", ".roo/mcp.json"},
                                                                                 {"amazon-q", ".amazonq/mcp.json"},
                                                                                 {"zed", ".zed/settings.json"},
                                                                                 {"continue", ".continue/mcpServers/"},
                                                                                 {"cline", ".clinerules/hooks/"},
                                                                                 {"claude-code", ".mcp.json"}}) {
    const auto& names = reg.Find(id)->projectCommandFiles;
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << id << " " << name;
  }
  EXPECT_EQ(reg.Find("vscode")->ProjectServersKey(), "servers");
  EXPECT_EQ(reg.Find("zed")->serversKey, "context_servers");
  EXPECT_EQ(reg.Find("openclaw")->serversKeyPath, (std::vector<std::string>{"mcp", "servers"}));
  EXPECT_EQ(reg.Find("openclaw")->special, "openclaw_dual");
  // Asserted, not expected, because the next line indexes into the list.
  ASSERT_EQ(reg.Find("vscode")->transport.size(), 4u);
  EXPECT_EQ(reg.Find("vscode")->transport[1].condition.value, "sse");
  ASSERT_EQ(reg.Find("cursor")->transport.size(), 2u);
  EXPECT_EQ(reg.Find("cursor")->transport[0].condition.type, "field_exists");
  // These three list 14 candidates over all platforms, of which platformPaths leaves the 8 for
  // Linux.
  for (const char* id : {"vscode", "roocode", "cline"}) {
    EXPECT_EQ(reg.Find(id)->paths.size(), 14u) << id;
    EXPECT_EQ(platformPaths(*reg.Find(id)).size(), 8u) << id;
  }
}

TEST_F(DescriptorsTest, UserDescriptorsOverrideInPlaceAndAppend) {
  // The letter prefixes fix the loading order, so e_new.yaml comes after b_new.yaml and its name
  // replaces the earlier one.
  home_.Write(".corvd/integrations/a_cursor.yaml", "id: cursor\nname: My Cursor\nserversKey: servers\n");
  home_.Write(".corvd/integrations/b_new.yaml", "id: newclient\nname: New Client\n");
  home_.Write(".corvd/integrations/c_noid.yaml", "name: Nameless\n");
  home_.Write(".corvd/integrations/d_bad.yaml", "id: [not, text]\n");
  home_.Write(".corvd/integrations/e_new.yaml", "id: newclient\nname: Newer Client\n");
  // The extension is matched by case, so this file is passed over like the .txt one, without a
  // message.
  home_.Write(".corvd/integrations/ignored.YAML", "id: shouting\n");
  home_.Write(".corvd/integrations/notes.txt", "id: text\n");
  Captured log;
  auto reg = loadRegistry(log.Log());
  auto ids = Ids(reg);
  // 13 built-in clients plus one: the cursor file replaces an entry in place, and the two
  // newclient files share a single new one.
  ASSERT_EQ(ids.size(), 14u);
  EXPECT_EQ(ids[5], "cursor");
  EXPECT_EQ(reg.ordered[5].name, "My Cursor");
  EXPECT_EQ(ids[13], "newclient");
  EXPECT_EQ(reg.Find("newclient")->name, "Newer Client");
  EXPECT_TRUE(log.Has("discovery: integrations/c_noid.yaml: missing id field — skipped"));
  EXPECT_TRUE(log.Has("discovery: loaded user descriptor \"cursor\" from integrations/a_cursor.yaml"));
  EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& l) {
    return l.rfind("discovery: integrations/d_bad.yaml: parse error: ", 0) == 0;
  }));
  for (const auto& l : log.lines) {
    EXPECT_EQ(l.find("ignored.YAML"), std::string::npos);
    EXPECT_EQ(l.find("notes.txt"), std::string::npos);
  }
}

TEST_F(DescriptorsTest, BrokenEmbeddedDescriptorsAreSkipped) {
  // One good descriptor, one without an id, one with a word where a boolean belongs, and one with
  // another extension. The last leaves no message, which is why only two lines are expected.
  static const corvd::base::EmbeddedFile files[] = {
      {"descriptors/a.yaml", "id: a\nname: A\n"},
      {"descriptors/b.yaml", "name: no id\n"},
      {"descriptors/c.yaml", "id: c\nmultiConfig: perhaps\n"},
      {"descriptors/d.txt", "id: d\n"},
  };
  Captured log;
  auto reg = loadRegistryFrom(log.Log(), corvd::base::EmbeddedFS(files), std::nullopt);
  EXPECT_EQ(Ids(reg), std::vector<std::string>{"a"});
  EXPECT_TRUE(log.Has("discovery: embedded descriptor descriptors/b.yaml: missing id field"));
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1].rfind("discovery: embedded descriptor descriptors/c.yaml: parse error: ", 0), 0u);
}

TEST(DescriptorDecode, EmptyValuesMeanAbsentAndWrongTypesFail) {
  // Each empty value must act as if its key were absent: the servers key falls back to mcpServers,
  // entry fields keep their own names, and the client stays writable. An unknown key is no error.
  auto d = DecodeDescriptor(
      "id: custom\nname: \"\"\npaths: []\nmultiConfig: false\nserversKey: \"\"\nserversKeyPath: []\n"
      "serverEntry: {}\ntransport: []\ndisplayOnly: false\nprojectLocalPath: \"\"\nprojectServersKey: \"\"\n"
      "special: \"\"\nunknownKey: whatever\n");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ServersKeyOrDefault(), "mcpServers");
  EXPECT_TRUE(d->IsWritable());
  EXPECT_EQ(d->serverEntry.field("command"), "command");

  // Types are not converted: a quoted "true" is text, not a boolean, and a word is no priority.
  const char* bad[] = {"id: x\npaths: notalist\n", "id: x\nmultiConfig: \"true\"\n",
                       "id: x\npaths:\n  - platform: linux\n    priority: high\n", "id: [x]\n",
                       "id: x\n  : : bad\n- y"};
  for (const char* text : bad) EXPECT_FALSE(DecodeDescriptor(text)) << text;

  auto mapped = DecodeDescriptor("id: m\nserverEntry:\n  command: cmd\n  transportHint: kind\n");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->serverEntry.field("command"), "cmd");
  // The "type" field takes its name from transportHint; a field with no mapping, known or not,
  // comes back under its own name.
  EXPECT_EQ(mapped->serverEntry.field("type"), "kind");
  EXPECT_EQ(mapped->serverEntry.field("url"), "url");
  EXPECT_EQ(mapped->serverEntry.field("other"), "other");
}

TEST_F(DescriptorsTest, CandidateOrderAndExpansion) {
  // Listed out of order on purpose: priorities 2, 0 and 1 must come back as 0, 1, 2, with the
  // Windows entry dropped.
  auto d = DecodeDescriptor(
      "id: p\npaths:\n"
      "  - {platform: linux, path: \"$HOME/second\", priority: 2}\n"
      "  - {platform: linux, path: \"$HOME/zero\", priority: 0}\n"
      "  - {platform: windows, path: \"C:/x\"}\n"
      "  - {platform: linux, path: \"$XDG_CONFIG_HOME/Code/User/mcp.json\", priority: 1}\n");
  ASSERT_TRUE(d);
  auto paths = expandPaths(platformPaths(*d));
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], home_.Path() + "/zero");
  EXPECT_EQ(paths[1], home_.Path() + "/.config/Code/User/mcp.json");
  EXPECT_EQ(paths[2], home_.Path() + "/second");

  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  ::unsetenv("APPDATA");
  // expandPaths does not filter by platform, so Windows entries are expanded here too. An unset
  // variable becomes empty text and the rest of the path stays: "%USERPROFILE%/$HOME" yields a
  // slash followed by the home path.
  auto more = expandPaths({{"linux", "$XDG_CONFIG_HOME/a", 1},
                           {"windows", "$APPDATA\\Claude\\claude_desktop_config.json", 1},
                           {"windows", "%USERPROFILE%/$HOME", 1}});
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(more[0], "/xdg/a");
  EXPECT_EQ(more[1], "\\Claude\\claude_desktop_config.json");
  EXPECT_EQ(more[2], "/" + home_.Path());
}

TEST_F(DescriptorsTest, GlobalConfigPathPrefersAnExistingCandidate) {
  // With no file present, the first candidate is the answer, so a caller still gets a path at
  // which to create one.
  EXPECT_EQ(GlobalConfigPath("claude-code"), home_.Path() + "/.claude/mcp.json");
  home_.Write(".claude.json", "{}");
  // The later candidate wins while it is the only one that exists.
  EXPECT_EQ(GlobalConfigPath("claude-code"), home_.Path() + "/.claude.json");
  // Now both exist and the order decides again. Only presence counts: the content is not JSON, yet
  // the path is chosen.
  home_.Write(".claude/mcp.json", "not even json");
  EXPECT_EQ(GlobalConfigPath("claude-code"), home_.Path() + "/.claude/mcp.json");
  EXPECT_EQ(GlobalConfigPath("no-such-client"), "");

  home_.Write(".corvd/integrations/mac.yaml", "id: maconly\npaths:\n  - {platform: darwin, path: \"$HOME/x.json\"}\n");
  // The lookups above have already filled the cache, so the new file would go unseen without this.
  ClearSharedRegistry();
  EXPECT_TRUE(GetDescriptor("maconly").has_value());
  // The descriptor is known but has no Linux candidate, which gives the same empty path as an
  // unknown client.
  EXPECT_EQ(GlobalConfigPath("maconly"), "");
}

TEST_F(DescriptorsTest, SharedRegistryIsKeptUntilCleared) {
  auto first = SharedRegistry();
  home_.Write(".corvd/integrations/late.yaml", "id: late\n");
  // The same registry is handed out again, so a file written in between stays invisible until the
  // cache is cleared.
  EXPECT_EQ(SharedRegistry(), first);
  EXPECT_FALSE(GetDescriptor("late"));
  ClearSharedRegistry();
  EXPECT_TRUE(GetDescriptor("late"));
}

}  // namespace
