// Discovery over a temporary HOME holding the clients' fixture files.
#include "discovery/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fixtures/clients/client_home.hpp"

using namespace corvd::discovery;
using corvd::testing::ClientHome;

namespace {

struct Captured {
  std::vector<std::string> lines;
  Logger Log() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
  bool Has(const std::string& text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }
};

const DiscoveredServer* Find(const DiscoveryResult& r, const std::string& client, const std::string& name) {
  for (const auto& s : r.Servers)
    if (s.Client == client && s.Name == name) return &s;
  return nullptr;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearSharedRegistry(); }
  void TearDown() override { ClearSharedRegistry(); }
  DiscoveryResult Run() {
    auto r = RunDiscovery(log_.Log());
    EXPECT_TRUE(r);
    return *r;
  }
  ClientHome home_;
  Captured log_;
};

TEST_F(DiscoveryTest, EveryClientFoundWithItsState) {
  home_.Place("amazon-q", "amazon-q/mcp.json");
  home_.Place("claude-code", "claude-code/mcp.json");
  home_.Place("claude-code-2", "claude-code/claude.json");
  home_.Place("claude-desktop", "claude-desktop/claude_desktop_config.json");
  home_.Place("cline", "cline/cline_mcp_settings.json");
  home_.Place("continue", "continue/config.yaml");
  home_.Place("continue-2", "continue/config.json");
  home_.Place("cursor", "cursor/mcp.json");
  home_.Place("gemini-cli", "gemini-cli/settings.json");
  home_.Place("goose", "goose/config.yaml");
  home_.Place("openclaw", "openclaw/openclaw.json");
  home_.Place("roocode", "roocode/mcp_settings.json");
  home_.Place("vscode", "vscode/mcp.json");
  home_.Place("windsurf", "windsurf/mcp_config.json");
  home_.Place("zed", "zed/settings.json");

  auto r = Run();
  std::map<std::string, std::string> want = {{"amazon-q", kStateInstalledWithServers},
                                             {"claude-code", kStateInstalledWithServers},
                                             {"claude-desktop", kStateInstalledWithServers},
                                             {"cline", kStateInstalledWithServers},
                                             {"continue", kStateInstalledWithServers},
                                             {"cursor", kStateInstalledWithServers},
                                             {"gemini-cli", kStateInstalledWithServers},
                                             {"goose", kStateNotInstalled},
                                             {"openclaw", kStateInstalledWithServers},
                                             {"roocode", kStateInstalledWithServers},
                                             {"vscode", kStateInstalledWithServers},
                                             {"windsurf", kStateInstalledWithServers},
                                             {"zed", kStateInstalledWithServers}};
  EXPECT_EQ(r.ClientStates, want);
  EXPECT_TRUE(r.Warnings.empty()) << r.Warnings.front();

  // Claude Code reads both files; the first file's path is the client's path.
  int everything = 0;
  for (const auto& s : r.Servers)
    if (s.Client == "claude-code" && s.Name == "everything") ++everything;
  EXPECT_EQ(everything, 2);
  EXPECT_TRUE(log_.Has("discovery: Claude Code: found config at " + home_.ClientFile("claude-code") + " (3 servers)"));
  const auto* linear = Find(r, "claude-code", "linear");
  ASSERT_TRUE(linear);
  EXPECT_EQ(linear->Transport, "sse");  // its "type" says SSE
  EXPECT_EQ(linear->ConfigPath, home_.ClientFile("claude-code-2"));

  const auto* fs = Find(r, "claude-desktop", "filesystem");
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->Transport, "stdio");
  EXPECT_EQ(fs->Command, "npx");
  EXPECT_EQ(fs->Args,
            (std::vector<std::string>{"-y", "@modelcontextprotocol/server-filesystem", "/home/dev/Documents", ""}));
  EXPECT_EQ(fs->Env->at("DEBUG"), "");
  EXPECT_EQ(fs->Env->at("GITHUB_PERSONAL_ACCESS_TOKEN"), "ghp_exampleexampleexampleexample01");
  EXPECT_EQ(Find(r, "claude-desktop", "stringy"), nullptr);
  const auto* argsText = Find(r, "claude-desktop", "argsAsText");
  ASSERT_TRUE(argsText);
  EXPECT_FALSE(argsText->Args.has_value());
  EXPECT_FALSE(argsText->Env.has_value());

  // Cursor knows only "url"; VS Code reads "type" first.
  EXPECT_EQ(Find(r, "cursor", "sse-server")->Transport, "http");
  EXPECT_EQ(Find(r, "cursor", "context7")->URL, "https://mcp.context7.com/mcp");
  EXPECT_EQ(Find(r, "vscode", "legacy-sse")->Transport, "sse");
  EXPECT_EQ(Find(r, "vscode", "github")->Transport, "http");
  EXPECT_EQ(Find(r, "vscode", "playwright")->Transport, "stdio");
  EXPECT_EQ(Find(r, "vscode", "bare")->Transport, "stdio");
  // Windsurf's "serverUrl" is its remote server's address.
  const auto* remote = Find(r, "windsurf", "remote");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->Transport, "http");
  EXPECT_EQ(remote->URL, "https://example.com/mcp");

  EXPECT_TRUE(Find(r, "continue", "sqlite"));  // config.json is strict JSON; config.yaml does not qualify
  EXPECT_TRUE(Find(r, "openclaw", "memory"));
  EXPECT_TRUE(
      log_.Has("openclaw: matched flat mcp.servers format in " + home_.ClientFile("openclaw") + " (1 servers)"));
  EXPECT_TRUE(Find(r, "gemini-cli", "pythonTools"));

  // Clients in registry order.
  EXPECT_EQ(r.Servers.front().Client, "amazon-q");
  EXPECT_EQ(r.Servers.back().Client, "zed");  // read as Zed reads it: comments and all
  EXPECT_TRUE(
      log_.Has("discovery: complete — " + std::to_string(r.Servers.size()) + " servers from 12 client configs"));
}

TEST_F(DiscoveryTest, NoClientFilesGiveTheOneWarning) {
  auto r = Run();
  EXPECT_TRUE(r.Servers.empty());
  ASSERT_EQ(r.Warnings.size(), 1u);
  EXPECT_EQ(r.Warnings[0],
            "No AI client configurations found. Supported clients: Amazon Q, Claude Code, Claude Desktop, Cline, "
            "Continue.dev, Cursor, Gemini CLI, Goose, OpenClaw, Roo Code, VS Code, Windsurf, Zed. Add MCP servers to "
            "a supported client or register them manually.");
  EXPECT_EQ(r.ClientStates.size(), 13u);
  for (const auto& [id, state] : r.ClientStates) EXPECT_EQ(state, kStateNotInstalled) << id;
  EXPECT_TRUE(log_.Has("discovery: Cursor: no config found"));
  EXPECT_EQ(log_.lines.back(), "discovery: complete — 0 servers from 0 client configs");
}

struct BadFileCase {
  const char* fixture;
  const char* state;
  const char* warningStart;  // nullptr: no warning about the client
};

TEST_F(DiscoveryTest, FilesThatDoNotQualifyOrHaveABadServersMember) {
  const BadFileCase cases[] = {
      // A strict client's file with comments: left unread, and named.
      {"claude-desktop/with_comments.json", kStateInstalledEmpty, "Claude Desktop: "},
      {"claude-desktop/servers_array.json", kStateInstalledEmpty, "Claude Desktop: error parsing config at "},
      {"claude-desktop/servers_null.json", kStateInstalledEmpty, "Claude Desktop: config found at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string path = home_.Place("claude-desktop", c.fixture);
    log_.lines.clear();
    auto r = Run();
    EXPECT_EQ(r.ClientStates["claude-desktop"], c.state);
    std::vector<std::string> about;
    for (const auto& w : r.Warnings)
      if (w.rfind("Claude Desktop", 0) == 0) about.push_back(w);
    if (c.warningStart == nullptr) {
      EXPECT_TRUE(about.empty());
      continue;
    }
    ASSERT_EQ(about.size(), 1u);
    EXPECT_EQ(about[0].rfind(c.warningStart + path, 0), 0u) << about[0];
  }
  // The array case names the reader's error as its cause.
  home_.Place("claude-desktop", "claude-desktop/servers_array.json");
  auto r = Run();
  std::string path = home_.ClientFile("claude-desktop");
  EXPECT_TRUE(std::find(r.Warnings.begin(), r.Warnings.end(),
                        "Claude Desktop: error parsing config at " + path + ": claude-desktop: parse servers map in " +
                            path + ": json: cannot unmarshal array into an object") != r.Warnings.end());

  home_.Write(".config/Claude/claude_desktop_config.json", "{}");
  r = Run();
  EXPECT_TRUE(std::find(r.Warnings.begin(), r.Warnings.end(),
                        "Claude Desktop: config found at " + path +
                            " but contains no MCP servers — add servers to this client or register them manually in "
                            "Corvendal") != r.Warnings.end());

  // A top level that is not an object is a parse error of the file itself.
  home_.Write(".config/Claude/claude_desktop_config.json", "[1, 2]");
  r = Run();
  EXPECT_EQ(r.ClientStates["claude-desktop"], kStateInstalledEmpty);
  EXPECT_TRUE(log_.Has("discovery: Claude Desktop: parse error: claude-desktop: parse " + path +
                       ": json: cannot unmarshal array into an object"));
}

// Read as each client reads its files: VS Code's may hold comments and trailing commas,
// Cursor's may not.
TEST_F(DiscoveryTest, CommentsCountWhereTheClientReadsThem) {
  const std::string text = R"(// mine
{
  "servers": {
    /* the notes server */ "notes": {"command": "notes-mcp", "args": ["--dir", "/n"],},
    "web": {"type": "sse", "url": "https://example.com/sse"}, // remote
  },
})";
  const std::string vscode = home_.Write(".config/Code/User/mcp.json", text);
  std::string cursorText = text;
  cursorText.replace(cursorText.find("\"servers\""), 9, "\"mcpServers\"");
  home_.Write(".cursor/mcp.json", cursorText);
  auto r = Run();
  EXPECT_EQ(r.ClientStates["vscode"], kStateInstalledWithServers);
  // Cursor's file is there, only not as Cursor reads it: named, never "not installed".
  EXPECT_EQ(r.ClientStates["cursor"], kStateInstalledEmpty);
  EXPECT_NE(std::find(r.Warnings.begin(), r.Warnings.end(),
                      "Cursor: " + home_.Path() +
                          "/.cursor/mcp.json was not read, and its servers are not listed: it holds comments or "
                          "trailing commas, which this client's files may not"),
            r.Warnings.end());
  std::vector<std::string> names;
  for (const auto& s : r.Servers) {
    if (s.Client != "vscode") continue;
    names.push_back(s.Name + ":" + s.Transport + ":" + s.ConfigPath);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"notes:stdio:" + vscode, "web:sse:" + vscode}));
  EXPECT_EQ(ClientConfigPath("vscode", log_.Log()), vscode);
  // A comment that never ends is no JSON at all.
  home_.Write(".config/Code/User/mcp.json", "{\"servers\": {}} /* open");
  r = Run();
  EXPECT_EQ(r.ClientStates["vscode"], kStateInstalledEmpty);
  EXPECT_NE(
      std::find(r.Warnings.begin(), r.Warnings.end(),
                "VS Code: " + vscode +
                    " was not read, and its servers are not listed: it is not JSON: json: a comment does not end"),
      r.Warnings.end());
}

// Gemini CLI strips comments from its settings before it reads them.
TEST_F(DiscoveryTest, GeminiSettingsWithCommentsAreRead) {
  home_.Write(".gemini/settings.json",
              "{\n  // my servers\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    /* local */ \"notes\": "
              "{\"command\": \"notes-mcp\"}\n  }\n}\n");
  auto r = Run();
  EXPECT_EQ(r.ClientStates["gemini-cli"], kStateInstalledWithServers);
  EXPECT_TRUE(Find(r, "gemini-cli", "notes"));
}

// What a strict client's file holds that corvd cannot read, each named with why.
TEST_F(DiscoveryTest, UnreadableStrictFilesAreNamedWithWhy) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "it is empty"},
      {" \n", "it is empty"},
      {"\xEF\xBB\xBF{\"mcpServers\": {}}", "it begins with a byte order mark, which this client's files may not"},
      {"{\"mcpServers\": {}} // mine", "it holds comments or trailing commas, which this client's files may not"},
      {"mcpServers = 1", "it is not JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = home_.Write(".cursor/mcp.json", c.text);
    auto r = Run();
    EXPECT_EQ(r.ClientStates["cursor"], kStateInstalledEmpty);
    const std::string start = "Cursor: " + path + " was not read, and its servers are not listed: " + c.why;
    EXPECT_EQ(
        std::count_if(r.Warnings.begin(), r.Warnings.end(), [&](const std::string& w) { return w.starts_with(start); }),
        1);
  }
}

// One file of a client that cannot be read never hides the servers of its others.
TEST_F(DiscoveryTest, MultiConfigBadFileHidesNoOtherFile) {
  home_.Place("claude-code", "claude-code/mcp.json");
  home_.Write(".claude.json", "{\"mcpServers\": \"oops\"}");
  auto r = Run();
  EXPECT_EQ(r.ClientStates["claude-code"], kStateInstalledWithServers);
  EXPECT_GT(std::count_if(r.Servers.begin(), r.Servers.end(), [](auto& s) { return s.Client == "claude-code"; }), 0);
  EXPECT_EQ(ClientConfigPath("claude-code", log_.Log()), home_.Path() + "/.claude/mcp.json");
  const std::string bad = home_.Path() + "/.claude.json";
  EXPECT_NE(std::find(r.Warnings.begin(), r.Warnings.end(),
                      "Claude Code: " + bad +
                          " was not read, and its servers are not listed: claude-code: parse servers map in " + bad +
                          ": json: cannot unmarshal string into an object"),
            r.Warnings.end());
  // Both files bad: the client's error, as before.
  home_.Write(".claude/mcp.json", "{\"mcpServers\": [1]}");
  r = Run();
  EXPECT_EQ(r.ClientStates["claude-code"], kStateInstalledEmpty);
}

TEST_F(DiscoveryTest, OpenClawForms) {
  home_.Place("openclaw", "openclaw/per_agent.json");
  auto r = Run();
  const auto* time = Find(r, "openclaw", "time");
  ASSERT_TRUE(time);
  EXPECT_EQ(time->Command, "uvx");
  EXPECT_TRUE(
      log_.Has("openclaw: matched per-agent mcp.servers format in " + home_.ClientFile("openclaw") + " (1 servers)"));

  home_.Place("openclaw", "openclaw/unsupported.json");
  log_.lines.clear();
  r = Run();
  EXPECT_EQ(r.ClientStates["openclaw"], kStateInstalledEmpty);
  EXPECT_TRUE(log_.Has("openclaw: WARNING: config found at " + home_.ClientFile("openclaw") +
                       " but neither mcp.servers nor agents[*].mcp.servers matched — file may use an unsupported "
                       "format"));
}

TEST_F(DiscoveryTest, ZedIsReadOnlyWhenItsFileIsStrictJson) {
  home_.Place("zed", "zed/settings_strict.json");
  auto r = Run();
  EXPECT_EQ(r.ClientStates["zed"], kStateInstalledWithServers);
  EXPECT_TRUE(Find(r, "zed", "mcp-server-git"));
}

// Each client's address members, read as the client reads them: never a stdio server without a
// command.
TEST_F(DiscoveryTest, RemoteEntriesAreReadByEachClientsAddressMembers) {
  struct Case {
    std::string client, entry, url, transport;
  };
  const Case cases[] = {
      {"gemini-cli", R"({"httpUrl": "http://h/mcp", "headers": {"a": "b"}})", "http://h/mcp", "http"},
      {"gemini-cli", R"({"url": "http://h/sse"})", "http://h/sse", "sse"},
      {"gemini-cli", R"({"httpUrl": "http://h/mcp", "url": "http://h/sse"})", "http://h/mcp", "http"},
      {"gemini-cli", R"({"command": "/bin/x"})", "", "stdio"},
      {"windsurf", R"({"serverUrl": "http://w/mcp"})", "http://w/mcp", "http"},
      {"windsurf", R"({"url": "http://w/mcp"})", "http://w/mcp", "http"},
      {"claude-code", R"({"type": "sse", "url": "http://c/sse"})", "http://c/sse", "sse"},
      {"claude-code", R"({"type": "http", "url": "http://c/mcp"})", "http://c/mcp", "http"},
      {"cursor", R"({"url": "http://u/mcp"})", "http://u/mcp", "http"},
      {"vscode", R"({"type": "sse", "url": "http://v/sse"})", "http://v/sse", "sse"},
  };
  auto reg = SharedRegistry();
  for (const auto& c : cases) {
    const ClientDescriptor* d = reg->Find(c.client);
    ASSERT_NE(d, nullptr) << c.client;
    const std::string key = d->ServersKeyOrDefault();
    auto servers = parseServersFromData(*d, R"({")" + key + R"(": {"s": )" + c.entry + "}}", "/f");
    ASSERT_TRUE(servers) << c.client << " " << c.entry;
    ASSERT_EQ(servers->size(), 1u);
    EXPECT_EQ((*servers)[0].URL, c.url) << c.client << " " << c.entry;
    EXPECT_EQ((*servers)[0].Transport, c.transport) << c.client << " " << c.entry;
  }
}

TEST(EvalCondition, Grammar) {
  ServerEntryMap plain;
  boost::json::object entry{{"type", "sse"}, {"url", "http://x/sse"}, {"n", 5}, {"nul", nullptr}};
  struct Case {
    TransportCondition c;
    bool want;
  };
  const Case cases[] = {
      {{"always", "", "", ""}, true},
      {{"field_exists", "url", "", ""}, true},
      {{"field_exists", "command", "", ""}, false},
      {{"field_exists", "n", "", ""}, false},  // only strings count
      {{"field_equals", "type", "sse", ""}, true},
      {{"field_equals", "type", "SSE", ""}, false},
      {{"field_equals", "command", "", ""}, true},  // empty value matches an absent member
      {{"field_equals", "nul", "", ""}, true},
      {{"field_match", "url", "", "/sse$"}, true},
      {{"field_match", "url", "", "^/sse"}, false},
      {{"field_match", "url", "", ""}, false},
      {{"field_match", "url", "", "(unclosed"}, false},
      {{"field_match", "url", "", "(?i)HTTP://X"}, true},
      {{"field_match", "url", "", "\\bsse\\b"}, true},
      {{"field_match", "url", "", "(?=sse)"}, false},  // look-ahead is outside RE2's syntax: never holds
      {{"something_else", "url", "", ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(evalCondition(entry, c.c, plain), c.want) << c.c.type << " " << c.c.field;

  ServerEntryMap mapped{.url = "endpoint", .transportHint = "kind"};
  boost::json::object other{{"endpoint", "http://y"}, {"kind", "http"}};
  EXPECT_TRUE(evalCondition(other, {"field_exists", "url", "", ""}, mapped));
  EXPECT_TRUE(evalCondition(other, {"field_equals", "type", "http", ""}, mapped));
}

class ProjectFilesTest : public DiscoveryTest {};

TEST_F(ProjectFilesTest, OwnersOfProjectFiles) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/p/.mcp.json", "claude-code"},   {".mcp.json", "claude-code"}, {"/p/.cursor/mcp.json", "cursor"},
      {"/p/.vscode/mcp.json", "vscode"}, {"/p/other/mcp.json", ""},    {"/p/mcp.json", ""},
      {"/p/.cursor/settings.json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientIDForProjectConfig(c.path), c.want) << c.path;
}

TEST_F(ProjectFilesTest, ScanReadsEachProjectFileUnderItsOwnersRules) {
  std::string project = home_.Path() + "/work/app";
  corvd::testing::WriteText(project + "/.mcp.json",
                            corvd::testing::Slurp(corvd::testing::ClientFixture("project/mcp.json")));
  corvd::testing::WriteText(project + "/.cursor/mcp.json",
                            corvd::testing::Slurp(corvd::testing::ClientFixture("project/cursor_mcp.json")));
  corvd::testing::WriteText(project + "/.vscode/mcp.json", "{ // comment\n}");
  auto servers = ScanProjectLocalConfigs(project);
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].Name, "my-own");
  EXPECT_EQ((*servers)[0].Client, "project-local");
  EXPECT_EQ((*servers)[0].ConfigPath, project + "/.mcp.json");
  EXPECT_EQ((*servers)[1].Name, "cursor-local");

  corvd::testing::WriteText(project + "/.vscode/mcp.json",
                            corvd::testing::Slurp(corvd::testing::ClientFixture("project/vscode_mcp.json")));
  servers = ScanProjectLocalConfigs(project);
  ASSERT_EQ(servers->size(), 3u);
  EXPECT_EQ((*servers)[2].Transport, "sse");
}

TEST_F(DiscoveryTest, GlobalCandidatesAreAbsoluteResolvedAndUnique) {
  std::filesystem::create_directories(home_.Path() + "/real-cursor");
  std::filesystem::create_symlink(home_.Path() + "/real-cursor", home_.Path() + "/.cursor");
  home_.Write(".corvd/integrations/dup.yaml",
              "id: dup\npaths:\n  - {platform: linux, path: \"$HOME/.cursor/mcp.json\"}\n");
  auto entries = ResolveGlobalConfigPaths(log_.Log());
  int cursorEntries = 0;
  for (const auto& e : entries) {
    EXPECT_EQ(e.Path.front(), '/');
    if (e.Base == "mcp.json" && e.Dir == std::filesystem::canonical(home_.Path() + "/real-cursor").string()) {
      ++cursorEntries;
      EXPECT_EQ(e.Descriptor.id, "cursor");
    }
  }
  EXPECT_EQ(cursorEntries, 1);
  auto [dirs, byDir] = ResolveGlobalConfigDirs(log_.Log());
  EXPECT_EQ(dirs.size(), byDir.size());
  EXPECT_TRUE(IsGlobalConfigDir(home_.Path()));
  EXPECT_FALSE(IsGlobalConfigDir(home_.Path() + "/nothing"));
}

}  // namespace
