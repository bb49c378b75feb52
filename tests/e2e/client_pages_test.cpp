// What corvd says and writes follows the files while it runs: the dashboard's editor saves only
// over the text it loaded, a stale save by any other writer gets its protection back, and the
// clients page names a file broken while the daemon runs and stops naming it once mended.
#include <chrono>

#include "http/url.hpp"
#include "servers_harness.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDefaultRuleset = "00000000-0000-0000-0000-000000000000";

const std::string kClaude = R"({
  "numStartups": 3,
  "mcpServers": {
    "c1": {"command": "/nonexistent/c1", "args": ["--stdio"]},
    "mine": {"command": "/nonexistent/m"}
  },
  "theme": "dark"
}
)";

class ClientPages : public ServersE2E {
 protected:
  Reply Read(const std::string& file) {
    return Call(port_, "GET", "/api/config-files/read?path=" + http::QueryEscape(file));
  }
  Reply Save(const std::string& file, const std::string& text, const std::string& version) {
    http::Headers h;
    if (!version.empty()) h.Set("If-Match", version);
    return Call(port_, "PUT", "/api/config-files/write?path=" + http::QueryEscape(file), h, text);
  }
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    auto w = ApiJSON("GET", "/api/clients/warnings");
    if (w.is_array())
      for (const auto& x : w.as_array()) out.push_back(Text(x));
    return out;
  }
  bool Named(const std::string& file) {
    for (const auto& w : Warnings())
      if (w.find(file + " was not read") != std::string::npos) return true;
    return false;
  }
  void Restart() {
    daemon_->Signal(SIGTERM);
    ASSERT_EQ(daemon_->WaitExit(30s), 0) << daemon_->Stderr();
    Start();
  }
  // An active project at folder bound to the default ruleset and to "work".
  std::string BindProject(const std::string& folder) {
    auto r = Api("POST", "/api/projects", R"({"path":")" + folder + R"(","ruleset_id":")" + kDefaultRuleset + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string id = Text(ParseJSON(r.body).at("id"));
    EXPECT_EQ(Api("POST", "/api/projects/" + id + "/rulesets", R"({"ruleset_id":"work"})").status, 201);
    return id;
  }
  boost::json::object Card(const std::string& client) {
    auto list = ApiJSON("GET", "/api/clients");
    for (const auto& c : list.as_array())
      if (Text(c.at("client_id")) == client) return c.as_object();
    return {};
  }
};

TEST_F(ClientPages, TheEditorsStaleSaveIsRefusedAndNamesTheChange) {
  const std::string claude = Home() + "/.claude.json";
  WriteText(claude, kClaude);
  Start();
  auto loaded = Read(claude);
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(loaded.body, kClaude);
  const std::string version(loaded.headers.Get("ETag"));
  ASSERT_FALSE(version.empty());

  // A protection lands while the text is open in the editor.
  const std::string id = IdOf("c1");
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  const std::string protectedText = Slurp(claude);
  std::string edited = kClaude;
  edited.replace(edited.find("\"dark\""), 6, "\"light\"");

  auto unnamed = Save(claude, edited, "");
  EXPECT_EQ(unnamed.status, 428) << unnamed.body;
  auto stale = Save(claude, edited, version);
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(stale.body, claude +
                            " changed since it was loaded (corvd now routes \"c1\" through its gateway); reload it and "
                            "make your change again\n");
  EXPECT_EQ(Slurp(claude), protectedText);

  // Loaded again, the user's change goes in and the protection stays.
  auto again = Read(claude);
  std::string fresh = again.body;
  fresh.replace(fresh.find("\"dark\""), 6, "\"light\"");
  auto saved = Save(claude, fresh, std::string(again.headers.Get("ETag")));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Slurp(claude), fresh);
  EXPECT_EQ(Text(Entries(claude).at("c1").at("command")), ShimLink());
}

TEST_F(ClientPages, AStaleSaveByAnotherWriterGetsItsProtectionBack) {
  const std::string claude = Home() + "/.claude.json";
  WriteText(claude, kClaude);
  Start();
  const std::string id = IdOf("c1");
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);

  // A script writes a text it read before the protection, with a change of its own ("jq … > tmp && mv").
  std::string stale = kClaude;
  stale.replace(stale.find("\"dark\""), 6, "\"light\"");
  WriteText(claude + ".tmp", stale);
  fs::rename(claude + ".tmp", claude);
  ASSERT_TRUE(Eventually([&] { return Text(Entries(claude).at("c1").at("command")) == ShimLink(); }, 30s))
      << Slurp(claude) << daemon_->Stderr();
  EXPECT_NE(Slurp(claude).find("\"theme\": \"light\""), std::string::npos) << Slurp(claude);
  EXPECT_EQ(Text(Entries(claude).at("mine").at("command")), "/nonexistent/m");
  EXPECT_EQ(Query("SELECT routed FROM client_entries WHERE name='c1'"), "1");

  // The Restore gives the user's own entry back, with the script's change.
  auto r = ApiJSON("POST", "/api/clients/claude-code/eject");
  EXPECT_EQ(r.at("ejected"), 1) << r;
  EXPECT_EQ(ParseJSON(Slurp(claude)), ParseJSON(stale)) << Slurp(claude);
}

TEST_F(ClientPages, AFileBrokenAndMendedWhileRunningIsNamedThenNot) {
  const std::string cursor = Home() + "/.cursor/mcp.json";
  const std::string good = R"({"mcpServers": {"cur": {"command": "/nonexistent/cur"}}})";
  WriteText(cursor, good);
  Start();
  EXPECT_FALSE(Named(cursor));
  EXPECT_EQ(Card("cursor").at("config_exists"), true);

  WriteText(cursor, R"({"mcpServers": {"cur": {"command": "/nonexistent/cur"},}})");
  EXPECT_TRUE(Named(cursor)) << base::json::Marshal(boost::json::value_from(Warnings()));
  auto card = Card("cursor");
  EXPECT_EQ(card.at("config_exists"), true) << card;
  EXPECT_EQ(Text(card.at("config_path")), cursor) << card;
  EXPECT_NE(Text(card.at("client_state")), "not_installed") << card;

  WriteText(cursor, good);
  EXPECT_FALSE(Named(cursor)) << base::json::Marshal(boost::json::value_from(Warnings()));
  EXPECT_EQ(Text(Card("cursor").at("client_state")), "installed_with_servers");

  // A file removed: the card says so.
  fs::remove(cursor);
  card = Card("cursor");
  EXPECT_EQ(card.at("config_exists"), false) << card;
  EXPECT_EQ(Text(card.at("config_path")), "") << card;
}

// A VS Code file whose only entry has trailing commas after and inside it, moved into a project by
// a ruleset: its Restore and the project's deletion give every separator back as the user wrote it.
TEST_F(ClientPages, VSCodesTrailingCommasSurviveAMoveAndItsReturn) {
  const std::string code = Home() + "/.config/Code/User/mcp.json";
  const std::string project = Home() + "/work";
  fs::create_directories(project);
  const std::string text = R"({
	"servers": {
		"v1": {"command": "/nonexistent/v1", "args": ["--stdio",],},
	},
}
)";
  WriteText(code, text);
  Start();
  const std::string id = IdOf("v1");
  ASSERT_FALSE(id.empty()) << daemon_->Stderr();
  ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  const std::string protectedText = Slurp(code);
  ASSERT_NE(protectedText.find(id), std::string::npos) << protectedText;
  ASSERT_TRUE(ExecSQL("INSERT INTO rulesets (id, name) VALUES ('work', 'Work')"));
  auto mode = Api("PUT", "/api/rulesets/work/servers/" + id + "/bulk-mode", R"({"mode":"approval"})");
  ASSERT_EQ(mode.status, 200) << mode.body;
  const std::string pid = BindProject(project);
  auto moved = [&] { return Slurp(code).find("\"v1\"") == std::string::npos; };

  // Moved at the next start; the project deleted: the protected entry is back in its place.
  Restart();
  ASSERT_TRUE(Eventually(moved, 30s)) << Slurp(code) << daemon_->Stderr();
  ASSERT_EQ(Api("DELETE", "/api/projects/" + pid).status, 204);
  EXPECT_TRUE(Eventually([&] { return Slurp(code) == protectedText; }, 30s)) << Slurp(code);

  // Moved again; VS Code's Restore gives the user's own entry back, byte for byte.
  BindProject(project);
  Restart();
  ASSERT_TRUE(Eventually(moved, 30s)) << Slurp(code) << daemon_->Stderr();
  EXPECT_EQ(ApiJSON("POST", "/api/clients/vscode/eject").at("ejected"), 1);
  EXPECT_EQ(Slurp(code), text);
}

}  // namespace
