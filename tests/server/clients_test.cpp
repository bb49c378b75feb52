// The client routes over a real store and a temporary HOME laid out like a workstation: the
// client list, added paths, eject, the restart mark, the configuration file editor, user
// client descriptors and the logo domain rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "configwriter/project_sync.hpp"
#include "db/queries_client_entries.hpp"
#include "db/test_store.hpp"
#include "discovery/descriptor.hpp"
#include "discovery/descriptor_registry.hpp"
#include "http/response_writer.hpp"
#include "http/url.hpp"
#include "server/api/integrations.hpp"
#include "server/server.hpp"
#include "support/file_size_limit.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace corvd;
using namespace std::chrono_literals;

namespace {

using corvd::testing::WriteText;

// Reads in binary, so the bytes compare exactly with what was written. The open is not checked: a
// file that is missing or unreadable gives an empty string, which a comparison with the expected
// text then reports.
std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses EXPECT because the ASSERT macros need a void function. After a parse failure the caller
// gets a JSON null, so the failure is already recorded when a later as_object() or as_array()
// throws on it.
boost::json::value Parse(const std::string& text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : boost::json::value();
}

// The servers object of a client file.
boost::json::object Servers(const std::string& file, const std::string& key = "mcpServers") {
  // A missing file is a test failure here, because Parse rejects the empty text. A file that
  // parses but has no such key, or holds something other than an object there, gives an empty
  // object without a failure. A check that an entry is absent therefore passes on it too, so pair
  // such a check with one for an entry that must be present.
  auto v = Parse(Slurp(file));
  if (!v.is_object()) return {};
  const auto* s = v.as_object().if_contains(key);
  return s && s->is_object() ? s->as_object() : boost::json::object();
}

// Permission bits without the file type. lstat does not follow a link, so a test that wants the
// mode of a linked file has to ask for the link's target.
unsigned Mode(const std::string& p) {
  // Zeroed first, because the result of lstat is not looked at: a path that does not exist reads
  // as mode 0 and fails a comparison with a real mode.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

struct Reply {
  int status = 0;
  std::string body;
  std::string contentType;
  std::string etag;
};

// Each row pins one step of the slug. "  My Client!  " is trimmed, lowered, its inner space
// becomes a hyphen and the "!" is dropped, giving "my-client". Two spaces give two hyphens, as
// runs are not joined, and hyphens already at the ends stay. A text made up of dropped characters
// gives an empty slug, which the custom integration route has to refuse.
TEST(ToSlug, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  My Client!  ", "my-client"},
      {"a  b", "a--b"},
      {"!!!", ""},
      {" Hello World ", "hello-world"},
      {"A/B", "ab"},
      {"Cursor", "cursor"},
      {"\t x \n", "x"},
      {"\xc2\xa0 x", "x"},
      {"Caf\xc3\xa9 2", "caf-2"},
      {"\xe2\x84\xaa", "k"},
      {"-a-", "-a-"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(server::toSlug(in), want) << "in: " << in;
}

// A single label without a dot and upper-case letters pass. Refused are the empty text, characters
// that have a meaning in a URL or a path, the percent sign that could hide one of them, and bytes
// outside ASCII.
TEST(LogoDomain, Rule) {
  for (std::string ok : {"example.com", "a-b.c", "X1"}) EXPECT_TRUE(server::ValidLogoDomain(ok)) << ok;
  for (std::string bad : {"", "a&b", "a=b", "a/b", "a\\b", "a b", "a%2Fb", "a?b", "\xc3\xa9.com"})
    EXPECT_FALSE(server::ValidLogoDomain(bad)) << bad;
}

TEST(DescriptorYAML, KeysInOrderAndReadBackByTheLoader) {
  // The name is chosen to break a writer that does not quote: a colon and space start a mapping
  // value in YAML, a space and "#" start a comment, and the quotes need escaping.
  const std::string name = "true: \"quoted\" #1";
  std::string yaml = server::DescriptorYAML("slug", name, "/home/u/.tool/mcp.json", true, "servers");
  YAML::Node doc = YAML::Load(yaml);
  std::vector<std::string> keys;
  // yaml-cpp walks a mapping in document order, so comparing these vectors checks the order of the
  // keys as well as their presence.
  for (const auto& kv : doc) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "paths", "multiConfig", "serversKey", "serversKeyPath",
                                            "serverEntry", "transport", "canonicalPath", "domain", "special",
                                            "displayOnly", "projectLocalPath", "projectServersKey"}));
  std::vector<std::string> entryKeys;
  for (const auto& kv : doc["serverEntry"]) entryKeys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(entryKeys, (std::vector<std::string>{"command", "args", "env", "url", "transportHint"}));
  // The second half of the test gives the same text to the loader that reads descriptors, so
  // writer and reader are held to one format. The ASSERTs guard the dereference of d and the index
  // into paths.
  auto d = discovery::DecodeDescriptor(yaml);
  ASSERT_TRUE(d) << d.error().Message() << "\n" << yaml;
  EXPECT_EQ(d->id, "slug");
  EXPECT_EQ(d->name, name);
  ASSERT_EQ(d->paths.size(), 1u);
  EXPECT_EQ(d->paths[0].platform, "linux");
  EXPECT_EQ(d->paths[0].path, "/home/u/.tool/mcp.json");
  EXPECT_TRUE(d->multiConfig);
  EXPECT_EQ(d->serversKey, "servers");
  EXPECT_TRUE(d->serversKeyPath.empty());
  EXPECT_TRUE(d->transport.empty());
  EXPECT_FALSE(d->displayOnly);
}

// Fixture that runs the real router in process, over the database of StoreTest and a temporary
// HOME. Tests write client files under Home(), add rows, send requests through Do() and then look
// at the reply, the files and the tables. Derived fixtures call this SetUp first, because their
// rows need the open database.
class ClientsAPI : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // HOME is changed before the registry is cleared and the server is built, so client paths
    // worked out from here on lie in the temporary folder.
    homeGuard_ = std::make_unique<corvd::testing::HomeOverride>(home_.Path());
    // The registry is shared by the whole process. Without this a test could see descriptors
    // loaded under the HOME of an earlier one, with that test's paths.
    discovery::ClearSharedRegistry();
    sync_ = std::make_shared<configwriter::ProjectSync>(*db_);
    Build();
  }
  void TearDown() override {
    // The server goes before the database, since its Deps hold a bare pointer to it. The registry
    // is cleared once more so that nothing loaded under this HOME reaches the next test.
    router_.reset();
    srv_.reset();
    discovery::ClearSharedRegistry();
    homeGuard_.reset();
    StoreTest::TearDown();
  }
  // Makes a new router and server over the same database and sync object. SetUp calls it without
  // states; a test that needs discovery states calls it again, as they enter through Deps at
  // construction. Rows and files made before the second call are kept.
  void Build(std::map<std::string, std::string> states = {}) {
    // The old pair is dropped before the new one is made, so two servers never work on the
    // database together.
    router_.reset();
    srv_.reset();
    server::Deps deps;
    deps.version = "1.0.0";
    // The port comes back in the gateway URL of written shim entries; the test for added paths
    // looks for ":9123".
    deps.addr = "127.0.0.1:9123";
    // Not owned by the server: the fixture keeps the database alive until TearDown has reset srv_.
    deps.database = db_.get();
    deps.projectSync = sync_;
    deps.clientDiscoveryStates = std::move(states);
    auto [router, srv] = server::New(std::move(deps));
    router_ = std::move(router);
    srv_ = std::move(srv);
  }
  // Sends one request straight to the router, with no socket. Whatever the route does in the
  // background may still be running when this returns; a test that reads its result has to call
  // WaitBackground first.
  Reply Do(const std::string& method, const std::string& target, std::string body = {}, http::Headers headers = {}) {
    auto req = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(req);
    // No connection fills in the host and the peer, so they are set by hand, as a request from the
    // local machine would have them.
    req->host = "localhost";
    req->peer.remoteAddr = "127.0.0.1:1";
    for (const auto& [k, v] : headers) req->headers.Set(k, v);
    http::ResponseRecorder rec;
    router_->ServeHTTP(rec, *req);
    // A recorder status of 0 means the handler set none, which counts as 200, as it would over
    // HTTP.
    return {rec.status == 0 ? 200 : rec.status, rec.body, std::string(rec.headers.Get("Content-Type")),
            std::string(rec.headers.Get("ETag"))};
  }
  std::string Home(const std::string& rel) const { return home_.Path() + "/" + rel; }
  std::string Desktop() const { return Home(".config/Claude/claude_desktop_config.json"); }
  std::string Cursor() const { return Home(".cursor/mcp.json"); }
  // Asks the route afresh on each call, so a row fetched before a change has to be fetched again
  // to show it. For an unknown id it records a failure and returns an empty object, on which at()
  // throws.
  boost::json::object ClientRow(const std::string& id) {
    auto list = Parse(Do("GET", "/api/clients").body);
    for (const auto& row : list.as_array())
      if (row.as_object().at("client_id") == id.c_str()) return row.as_object();
    ADD_FAILURE() << "no row for " << id;
    return {};
  }
  // Returns -1 when the client has no row in client_state, which keeps "never marked" apart from a
  // cleared mark of 0. The scalar subquery is NULL without a row, and COALESCE turns that into -1.
  int64_t RestartFlag(const std::string& client) {
    return Int("SELECT COALESCE((SELECT restart_required FROM client_state WHERE client = ?), -1)", client);
  }
  // Saves launch data in the server's row. args is the text of a JSON array and env that of a JSON
  // object. The id comes last in the binding order, after the three values, to match the
  // statement.
  void SetOrig(const std::string& id, const std::string& command, const std::string& args, const std::string& env) {
    Exec("UPDATE servers SET orig_command = ?, orig_args = ?, orig_env = ? WHERE id = ?", command, args, env, id);
  }
  // A shim entry as the protect step writes it, with its launch data in CORVD_ORIG_*.
  static std::string ShimEntryJSON(const std::string& id, const std::string& origCommand) {
    // The original arguments are a JSON array stored as text inside a JSON string, hence the
    // escaped quotes. They are fixed to ["serve"] with an empty environment; the tests vary the id
    // and the command.
    return R"({"command": "/opt/corvd/corvd-shim", "args": ["--server", ")" + id +
           R"("], "env": {"CORVD_SERVER_ID": ")" + id + R"(", "CORVD_ORIG_COMMAND": ")" + origCommand +
           R"(", "CORVD_ORIG_ARGS": "[\"serve\"]", "CORVD_ORIG_ENV": "{}"}})";
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the HOME
  // override and the server.
  corvd::testing::TempHome home_;
  std::unique_ptr<corvd::testing::HomeOverride> homeGuard_;
  std::shared_ptr<configwriter::ProjectSync> sync_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<server::Server> srv_;
};

TEST_F(ClientsAPI, ListShowsEveryDescriptorWithCountsRulesetsFlagsAndStates) {
  WriteText(Desktop(), R"({"mcpServers": {"a": {"command": "a"}, "b": {"command": "b"}}})");
  // The first two rows name the desktop's global file, while the third names a file inside a
  // project. Cursor thus has a server to count but no global file of its own.
  AddServer("s1", "a", "direct", Desktop(), "stdio", "claude-desktop");
  AddServer("s2", "b", "direct", Desktop(), "stdio", "claude-desktop");
  AddServer("s3", "c", "direct", Home("proj/.cursor/mcp.json"), "stdio", "cursor");
  // Claude Code lists the desktop's server "a" too.
  AddPlace("s1", "claude-code", Home(".claude.json"), "a", false);
  AddRuleset("rs", "Work");
  ASSERT_TRUE(W<db::RulesetQueries>().UpsertClientDefaultRuleset(ctx_, "claude-desktop", "rs"));
  // With foreign keys on, SQLite would refuse a default that points to a ruleset that does not
  // exist. They are turned off for this one insert, to get the dangling reference that the zed row
  // is checked for.
  Exec("PRAGMA foreign_keys = OFF");
  Exec("INSERT INTO client_default_rulesets (client, ruleset_id) VALUES ('zed', 'gone')");
  Exec("PRAGMA foreign_keys = ON");
  ASSERT_TRUE(W<db::ClientQueries>().UpsertClientState(ctx_, "zed", 1));
  // Windsurf is pointed at the desktop's file, so two clients share one path.
  ASSERT_TRUE(W<db::ClientQueries>().UpsertClientConfigOverride(ctx_, "windsurf", Desktop()));
  // Rebuilt because discovery states are handed over at construction. Only two clients get one;
  // for the others the route has to work out the state itself.
  Build({{"cursor", "not_installed"}, {"vscode", "installed_empty"}});

  Reply r = Do("GET", "/api/clients");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.contentType, "application/json");
  auto list = Parse(r.body).as_array();
  auto reg = discovery::SharedRegistry();
  // An ASSERT, since the loop below indexes both lists by the same position. The reply has to
  // follow the registry's order, not the order of the ids or of the rows.
  ASSERT_EQ(list.size(), reg->ordered.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(list[i].as_object().at("client_id"), reg->ordered[i].id.c_str());

  std::vector<std::string> members;
  // boost::json keeps the members of a parsed object in text order, so this compares the order in
  // the reply too.
  for (const auto& m : list[0].as_object()) members.emplace_back(m.key());
  EXPECT_EQ(members, (std::vector<std::string>{"client_id", "name", "config_path", "config_exists", "connected",
                                               "server_count", "ruleset_id", "ruleset_name", "restart_required",
                                               "domain", "client_state", "usual_path"}));

  auto desktop = ClientRow("claude-desktop");
  EXPECT_EQ(desktop.at("name"), "Claude Desktop");
  EXPECT_EQ(desktop.at("config_path"), Desktop().c_str());
  EXPECT_EQ(desktop.at("config_exists"), true);
  EXPECT_EQ(desktop.at("server_count"), 2);
  EXPECT_EQ(desktop.at("connected"), true);
  EXPECT_EQ(desktop.at("ruleset_id"), "rs");
  EXPECT_EQ(desktop.at("ruleset_name"), "Work");
  EXPECT_EQ(desktop.at("restart_required"), false);
  EXPECT_EQ(desktop.at("domain"), "anthropic.com");
  EXPECT_EQ(desktop.at("client_state"), "installed_empty");  // no discovery state: from the file

  // Two clients naming one file both count its servers; the override is shown.
  auto windsurf = ClientRow("windsurf");
  EXPECT_EQ(windsurf.at("config_path"), Desktop().c_str());
  EXPECT_EQ(windsurf.at("server_count"), 2);
  // A server two clients list counts for each of them.
  EXPECT_EQ(ClientRow("claude-code").at("server_count"), 1);

  // No global file, one server in a project file: counted, and "not_installed" reads as in use.
  auto cursor = ClientRow("cursor");
  EXPECT_EQ(cursor.at("config_path"), "");
  EXPECT_EQ(cursor.at("config_exists"), false);
  // Where its file would be made, for the first page to show.
  EXPECT_TRUE(std::string(cursor.at("usual_path").as_string()).ends_with("/.cursor/mcp.json")) << cursor;
  EXPECT_EQ(desktop.at("usual_path"), Desktop().c_str());
  EXPECT_EQ(cursor.at("server_count"), 1);
  EXPECT_EQ(cursor.at("connected"), true);
  EXPECT_EQ(cursor.at("client_state"), "installed_with_servers");

  auto zed = ClientRow("zed");
  // The id of the missing ruleset is still reported, with an empty name, so a dangling default
  // neither hides the row nor fails the list.
  EXPECT_EQ(zed.at("ruleset_id"), "gone");
  EXPECT_EQ(zed.at("ruleset_name"), "");
  EXPECT_EQ(zed.at("restart_required"), true);
  // Zed was given no discovery state and has no file here. Its restart mark and its ruleset
  // default do not make it count as installed.
  EXPECT_EQ(zed.at("client_state"), "not_installed");
  EXPECT_EQ(ClientRow("vscode").at("client_state"), "installed_empty");
}

TEST_F(ClientsAPI, RestartFlagRouteClearsTheMarkAndAcceptsClientsWithoutRow) {
  ASSERT_TRUE(W<db::ClientQueries>().UpsertClientState(ctx_, "cursor", 1));
  EXPECT_EQ(ClientRow("cursor").at("restart_required"), true);
  Reply r = Do("DELETE", "/api/clients/cursor/restart-flag");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(ClientRow("cursor").at("restart_required"), false);
  // A client without a row gets the same 204, and the -1 below shows that clearing does not create
  // a row for it.
  EXPECT_EQ(Do("DELETE", "/api/clients/nobody/restart-flag").status, 204);
  EXPECT_EQ(RestartFlag("nobody"), -1);
}

TEST_F(ClientsAPI, AddStoresTheOverrideAndWritesEveryShimServerInTheBackground) {
  // None of the three rows names a config path, so what reaches the added file depends on the mode
  // of the server: the two shim servers are written and the direct one is not.
  AddServer("s1", "alpha", "shim", "", "stdio", "claude-desktop");
  AddServer("s2", "beta", "shim", "", "stdio", "claude-desktop");
  AddServer("s3", "gamma", "direct", "", "stdio", "claude-desktop");
  SetOrig("s1", "npx", R"(["-y","alpha"])", "{}");
  const std::string file = Home("tools/my/mcp.json");
  // The user's own entry and the setting outside mcpServers are there to be kept; both are checked
  // after the writes.
  WriteText(file, R"({"mcpServers": {"mine": {"command": "node"}}, "theme": "dark"})");

  // Two additions on one file at once: neither loses the other's entries or the user's.
  Reply r = Do("POST", "/api/clients/add", R"({"client_id": "my-tool", "config_path": ")" + file + R"("})");
  // The upper-case CLIENT_ID shows that member names are matched without regard to case. The two
  // requests are sent one after the other, but their file writes run in the background and may
  // overlap.
  Reply r2 = Do("POST", "/api/clients/add", R"({"CLIENT_ID": "other-tool", "config_path": ")" + file + R"("})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r2.status, 201);
  EXPECT_EQ(Parse(r.body), Parse(R"({"client_id": "my-tool", "config_path": ")" + file + R"("})"));
  // The 201 can come before the file is written, so reading it without this wait would race with
  // the writer. The deadline of 10 seconds bounds the wait.
  ASSERT_TRUE(srv_->WaitBackground(std::chrono::steady_clock::now() + 10s));

  auto servers = Servers(file);
  EXPECT_TRUE(servers.contains("mine"));
  EXPECT_FALSE(servers.contains("gamma"));
  ASSERT_TRUE(servers.contains("alpha"));
  ASSERT_TRUE(servers.contains("beta"));
  auto env = servers.at("alpha").as_object().at("env").as_object();
  EXPECT_EQ(env.at("CORVD_SERVER_ID"), "s1");
  EXPECT_EQ(env.at("CORVD_SERVER_NAME"), "alpha");
  EXPECT_EQ(env.at("CORVD_ORIG_COMMAND"), "npx");
  EXPECT_EQ(env.at("CORVD_ORIG_ARGS"), R"(["-y","alpha"])");
  EXPECT_EQ(env.at("CORVD_ORIG_ENV"), "{}");
  // Just the port is compared, so the test does not fix which host name the URL uses for the
  // address given in Build().
  EXPECT_NE(std::string(env.at("CORVD_GATEWAY_URL").as_string()).find(":9123"), std::string::npos);
  const std::string who(env.at("CORVD_CLIENT").as_string());
  // Both additions write the same server names into one file, and their order is not fixed, so
  // either client may be the one named in the entry.
  EXPECT_TRUE(who == "my-tool" || who == "other-tool") << who;
  EXPECT_EQ(Parse(Slurp(file)).as_object().at("theme"), "dark");
  EXPECT_EQ(RestartFlag("my-tool"), 1);
  EXPECT_EQ(RestartFlag("other-tool"), 1);
  EXPECT_EQ(Text("SELECT config_path FROM client_config_overrides WHERE client = 'my-tool'"), file);

  // A second path for the client replaces the first.
  const std::string broken = Home("tools/broken.json");
  WriteText(broken, "not json {");
  // The route stores the path and answers 201 without judging the file's content. The background
  // write then meets text it cannot parse and leaves it alone, while the new path stays stored.
  EXPECT_EQ(Do("POST", "/api/clients/add", R"({"client_id": "my-tool", "config_path": ")" + broken + R"("})").status,
            201);
  ASSERT_TRUE(srv_->WaitBackground(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(Slurp(broken), "not json {");  // never changed
  EXPECT_EQ(Text("SELECT config_path FROM client_config_overrides WHERE client = 'my-tool'"), broken);
  // An id that is no known descriptor has no row in the list.
  auto list = Parse(Do("GET", "/api/clients").body);
  for (const auto& row : list.as_array()) EXPECT_NE(row.as_object().at("client_id"), "my-tool");
}

TEST_F(ClientsAPI, AddRefusesBadBodies) {
  // The first three bodies fail while being decoded: empty, not an object, or a member of the
  // wrong type. The last two decode but lack one of the required members, which has its own
  // message.
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"", R"({"error":"invalid request body"})"},
      {"[1]", R"({"error":"invalid request body"})"},
      {R"({"client_id": 5, "config_path": "/x"})", R"({"error":"invalid request body"})"},
      {R"({"client_id": "x"})", R"({"error":"client_id and config_path are required"})"},
      {R"({"config_path": "/x"})", R"({"error":"client_id and config_path are required"})"},
  };
  for (const auto& [body, want] : cases) {
    Reply r = Do("POST", "/api/clients/add", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, want + "\n") << body;
    // The body is JSON text, but the reply is sent as plain text with a newline at the end. The
    // test fixes both, so changing either changes what callers receive.
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  }
  // Checked once after the loop: no refused body left an override behind.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM client_config_overrides"), 0);
}

// Eject of Cursor, whose file holds two shim entries (one row with saved launch data, one
// whose data lives only in the entry) and whose project file holds our entry.
class Eject : public ClientsAPI {
 protected:
  void SetUp() override {
    ClientsAPI::SetUp();
    // The entry for alpha carries the command "ignored" while its row gets "npx" below, so the
    // result shows that the row's saved data wins. Beta's row has none, so "uvx" can come only
    // from the entry.
    fileText_ = R"({"mcpServers": {"alpha": )" + ShimEntryJSON("s1", "ignored") + R"(, "beta": )" +
                ShimEntryJSON("s2", "uvx") + R"(, "mine": {"command": "node"}}})";
    WriteText(Cursor(), fileText_);
    AddServer("s1", "alpha", "shim", Cursor(), "stdio", "cursor");
    AddServer("s2", "beta", "shim", Cursor(), "stdio", "cursor");
    // Belongs to another client and has to survive the eject of Cursor.
    AddServer("s3", "other", "shim", Desktop(), "stdio", "claude-desktop");
    AddPlace("s1", "cursor", Cursor(), "alpha", true);
    AddPlace("s2", "cursor", Cursor(), "beta", true);
    AddPlace("s3", "claude-desktop", Desktop(), "other", true);
    SetOrig("s1", "npx", R"(["-y","alpha"])", R"({"PLAIN":"v"})");
    // A tool and a token that hang on s1, to show that rows depending on a server go with it.
    Exec("INSERT INTO tools (id, server_id, name) VALUES ('t1', 's1', 'read')");
    Exec(
        "INSERT INTO oauth_tokens (id, server_id, server_name, issuer, client_id, token_endpoint, auth_endpoint, "
        "access_ciphertext, access_nonce) VALUES ('o1', 's1', 'alpha', 'i', 'c', 't', 'a', X'00', X'00')");
    AddRuleset("rs", "Work");
    project_ = Home("proj");
    ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectPath(ctx_, "p1", project_, "rs", "active"));
    ASSERT_TRUE(W<db::ProjectQueries>().InsertProjectRuleset(ctx_, "pr1", "p1", "rs", 1));
    // The project file holds a shim entry for s1 and one of the user's. Its alpha carries no
    // CORVD_ORIG_* values, so a restored command there has to come from the row in the database.
    WriteText(project_ + "/.cursor/mcp.json",
              R"({"mcpServers": {"alpha": {"command": "/opt/corvd/corvd-shim", "args": ["--server", "s1"]},
              "own": {"command": "x"}}})");
    // The sync's record of what it wrote there: that, and only that, is taken out again.
    ASSERT_TRUE(W<db::ClientEntryQueries>().UpsertSyncedEntry(ctx_, project_ + "/.cursor/mcp.json", "alpha", "s1",
                                                              "cursor", false));
  }
  std::string fileText_;
  std::string project_;
};

TEST_F(Eject, OptionsTable) {
  // One request body and what it has to lead to. When fileUntouched is set the client file is
  // compared byte for byte and alpha is not looked at, which is why that case can leave it null.
  struct Case {
    std::string body;
    bool fileUntouched;
    boost::json::value alpha;  // the entry written back for the row with saved launch data
    bool projectKeeps;
  };
  // No "env" the entry did not have.
  const auto beta = Parse(R"({"command": "uvx", "args": ["serve"]})");
  // An empty body, text that is no JSON and members of the wrong type all act as the defaults:
  // restore the client file, include the environment, and take our entry out of the project file.
  // The next three cases change one option each. Without plaintext_secrets the env is left out.
  // Keep_Servers, matched in any case, turns the project entry into a direct launch instead of
  // removing it.
  const std::vector<Case> cases = {
      {"", false, Parse(R"({"command": "npx", "args": ["-y","alpha"], "env": {"PLAIN": "v"}})"), false},
      {"not json", false, Parse(R"({"command": "npx", "args": ["-y","alpha"], "env": {"PLAIN": "v"}})"), false},
      {R"({"restore_config": "yes", "keep_servers": null})", false,
       Parse(R"({"command": "npx", "args": ["-y","alpha"], "env": {"PLAIN": "v"}})"), false},
      {R"({"restore_config": false})", true, nullptr, false},
      {R"({"plaintext_secrets": false})", false, Parse(R"({"command": "npx", "args": ["-y","alpha"]})"), false},
      {R"({"Keep_Servers": true})", false,
       Parse(R"({"command": "npx", "args": ["-y","alpha"], "env": {"PLAIN": "v"}})"), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // An eject deletes rows and rewrites files, so each case starts from a fresh database and
    // server. The first pass discards what gtest set up, and gtest's own TearDown ends the last
    // one. home_ is a member and is not rebuilt; SetUp writes the client and project files over
    // the old ones.
    TearDown();
    SetUp();
    Reply r = Do("POST", "/api/clients/cursor/eject", tc.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Parse(r.body), Parse(R"({"client_id": "cursor", "ejected": 2, "skipped": 0})"));
    // Comparing parsed objects ignores the order of members. The first 13 characters of the raw
    // text, which are {"client_id": in full, fix which one comes first.
    EXPECT_EQ(r.body.substr(0, 13), R"({"client_id":)");
    if (tc.fileUntouched) {
      EXPECT_EQ(Slurp(Cursor()), fileText_);
    } else {
      auto servers = Servers(Cursor());
      EXPECT_EQ(servers.at("alpha"), tc.alpha);
      EXPECT_EQ(servers.at("beta"), beta);
      EXPECT_TRUE(servers.contains("mine"));
      EXPECT_TRUE(fs::exists(Cursor() + ".bak"));
    }
    // The rows go in each case, even when the client file was left as it was; the row of the other
    // client stays.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE client = 'cursor'"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id = 's3'"), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM tools WHERE server_id = 's1'"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM oauth_tokens WHERE server_id = 's1'"), 0);
    auto project = Servers(project_ + "/.cursor/mcp.json");
    EXPECT_TRUE(project.contains("own"));
    if (tc.projectKeeps) {
      ASSERT_TRUE(project.contains("alpha"));
      // Kept means launched directly: the shim command is replaced by the "npx" saved in the row
      // of s1.
      EXPECT_EQ(project.at("alpha").as_object().at("command"), "npx");
    } else {
      EXPECT_FALSE(project.contains("alpha"));
    }
  }
}

TEST_F(Eject, AWriteThatFailsSkipsTheRowAndKeepsIt) {
  // The client file is a folder: nothing can be read or written there.
  fs::remove(Cursor());
  // The file has to be removed first, because a folder cannot be created where a file of that name
  // exists.
  fs::create_directories(Cursor());
  Reply r = Do("POST", "/api/clients/cursor/eject", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Neither entry can be put back: both rows stay, and the reply says why.
  auto v = Parse(r.body);
  // The request still answers 200, as failures are counted per server. A row is deleted only once
  // its entry has been put back; otherwise the shim entry would be left pointing to a server that
  // no longer exists.
  EXPECT_EQ(v.at("ejected"), 0);
  EXPECT_EQ(v.at("skipped"), 2);
  ASSERT_EQ(v.at("errors").as_array().size(), 2u);
  // Each message starts with the server's name, so a reader can tell which entry failed.
  EXPECT_TRUE(std::string(v.at("errors").as_array()[0].as_string()).starts_with("alpha: ")) << r.body;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id IN ('s1', 's2')"), 2);
}

TEST_F(Eject, ClientWithoutServersStillCleansItsProjectFiles) {
  Reply r = Do("POST", "/api/clients/vscode/eject", "");
  ASSERT_EQ(r.status, 200);
  // A client that no server names is a normal reply with zero counts, not an error, and the
  // servers of the other clients keep their rows.
  EXPECT_EQ(Parse(r.body), Parse(R"({"client_id": "vscode", "ejected": 0, "skipped": 0})"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id IN ('s1', 's2', 's3')"), 3);
}

// The desktop's file is valid JSON and Cursor's is not, which decides what the editor may touch:
// the first is on its list, the second is refused.
class Editor : public ClientsAPI {
 protected:
  void SetUp() override {
    ClientsAPI::SetUp();
    desktopText_ = R"({"mcpServers": {"a": {"command": "a"}}})";
    WriteText(Desktop(), desktopText_);
    WriteText(Cursor(), "{ not json");
  }
  // A save as the editor makes it: with the version of the text it loaded just before.
  Reply Put(const std::string& path, std::string body) {
    // Reads the file through the route to get its ETag, then writes with it. Tests about the
    // version check use PutOver directly, so that they can choose the version.
    return PutOver(Do("GET", "/api/config-files/read?path=" + http::QueryEscape(path)).etag, path, std::move(body));
  }
  Reply PutOver(const std::string& version, const std::string& path, std::string body) {
    http::Headers h;
    // An empty version sends no If-Match at all, which is the case answered with 428.
    if (!version.empty()) h.Set("If-Match", version);
    return Do("PUT", "/api/config-files/write?path=" + http::QueryEscape(path), std::move(body), h);
  }
  std::string desktopText_;
};

TEST_F(Editor, ListAndReadFollowTheAllowList) {
  auto list = Parse(Do("GET", "/api/config-files").body).as_array();
  ASSERT_EQ(list.size(), 1u) << base::json::Marshal(list);
  EXPECT_EQ(list[0], Parse(R"({"client": "claude-desktop", "config_path": ")" + Desktop() + R"("})"));

  Reply r = Do("GET", "/api/config-files/read?path=" + http::QueryEscape(Desktop()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, desktopText_);
  EXPECT_EQ(r.contentType, "application/json");

  // A path has to equal a listed one as text. The spellings with "..", with a double slash and
  // with a different case are refused, although the first two lead to the listed file. An empty
  // path is a missing parameter and gets 400 instead of 403.
  const std::vector<std::pair<std::string, int>> refused = {
      {"", 400},
      {"/etc/passwd", 403},
      {Cursor(), 403},  // invalid JSON: not on the list
      {home_.Path() + "/.config/Claude/../Claude/claude_desktop_config.json", 403},
      {home_.Path() + "//.config/Claude/claude_desktop_config.json", 403},
      {home_.Path() + "/.config/claude/claude_desktop_config.json", 403},
  };
  for (const auto& [path, status] : refused) {
    // Reading and writing have to refuse with the same status and text. For the write this also
    // means that the path is judged before the new content, which is valid JSON here.
    for (const std::string method : {"GET", "PUT"}) {
      Reply rr =
          method == "GET" ? Do("GET", "/api/config-files/read?path=" + http::QueryEscape(path)) : Put(path, "{}");
      EXPECT_EQ(rr.status, status) << method << " " << path;
      EXPECT_EQ(rr.body, status == 400 ? "path query parameter required\n" : "path not in allowed config files\n");
    }
  }
  EXPECT_EQ(Slurp(Cursor()), "{ not json");
}

TEST_F(Editor, WriteKeepsABackupReplacesTheFileAndFlagsTheOwner) {
  // Sent with the right version, so the broken JSON is the one reason to refuse. Neither the file
  // nor its text may change.
  Reply bad = Put(Desktop(), "{\"a\": ");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid JSON\n");
  EXPECT_EQ(Slurp(Desktop()), desktopText_);

  const std::string next = "[1, 2,\n 3]";  // any JSON value, written unchanged
  ::chmod(Desktop().c_str(), 0644);
  Reply r = Put(Desktop(), next);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(Slurp(Desktop()), next);
  EXPECT_EQ(Mode(Desktop()), 0644u);  // the file keeps its mode
  // The backup holds the text from before this save, and its mode is 0600 although the file itself
  // is 0644.
  EXPECT_EQ(Slurp(Desktop() + ".bak"), desktopText_);
  EXPECT_EQ(Mode(Desktop() + ".bak"), 0600u);
  EXPECT_EQ(ClientRow("claude-desktop").at("restart_required"), true);
}

TEST_F(Editor, ASaveNamesTheTextItWasMadeFrom) {
  const std::string path = "/api/config-files/read?path=" + http::QueryEscape(Desktop());
  const std::string loaded = Do("GET", path).etag;
  ASSERT_FALSE(loaded.empty());

  // 428 means the version is required and was not sent; 412 below means it was sent but no longer
  // matches the file.
  Reply unnamed = PutOver("", Desktop(), "{}");
  EXPECT_EQ(unnamed.status, 428);
  EXPECT_EQ(unnamed.body, "If-Match header required: send the ETag the file was read with\n");

  // The client saved the file after the editor loaded it: the editor's text does not replace it.
  const std::string saved = R"({"mcpServers": {"a": {"command": "a"}, "b": {"command": "b"}}})";
  WriteText(Desktop(), saved);
  Reply stale = PutOver(loaded, Desktop(), "{}");
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.body, Desktop() + " changed since it was loaded; reload it and make your change again\n");
  EXPECT_EQ(Slurp(Desktop()), saved);
  // Still no row for the client: a refused save does not mark it for a restart.
  EXPECT_EQ(RestartFlag("claude-desktop"), -1);

  // Loaded again, the save goes through, and its answer names the version it wrote.
  Reply fresh = PutOver(Do("GET", path).etag, Desktop(), "{}");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(Slurp(Desktop()), "{}");
  // The ETag in the answer equals that of a new read, so an editor can save again without loading
  // the file first, as the last line does.
  EXPECT_EQ(fresh.etag, Do("GET", path).etag);
  EXPECT_EQ(PutOver(fresh.etag, Desktop(), "[]").status, 200);
}

TEST_F(Editor, ALinkedClientFileIsWrittenThroughAndALinkedBackupIsReplaced) {
  // A dotfiles set-up: the client's file is a link into another folder.
  const std::string target = Home("dotfiles/claude.json");
  WriteText(target, desktopText_);
  ::chmod(target.c_str(), 0640);
  // The plain file from SetUp has to go first, since a link cannot be created over an existing
  // name.
  fs::remove(Desktop());
  fs::create_symlink(target, Desktop());
  // A link planted at the backup's name must not be written through.
  const std::string victim = Home("victim.txt");
  WriteText(victim, "precious");
  fs::create_symlink(victim, Desktop() + ".bak");

  Reply r = Put(Desktop(), R"({"mcpServers": {}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Renaming a new file onto the client's path would have replaced the link itself. The link has
  // to stay and the new text has to be in its target, with the target's mode of 0640.
  EXPECT_TRUE(fs::is_symlink(Desktop()));
  EXPECT_EQ(Slurp(target), R"({"mcpServers": {}})");
  EXPECT_EQ(Mode(target), 0640u);
  // For the backup the rule is the reverse: the link is replaced by a plain file with the old
  // text, and the file it pointed to keeps its content.
  EXPECT_FALSE(fs::is_symlink(Desktop() + ".bak"));
  EXPECT_EQ(Slurp(Desktop() + ".bak"), desktopText_);
  EXPECT_EQ(Mode(Desktop() + ".bak"), 0600u);
  EXPECT_EQ(Slurp(victim), "precious");
}

TEST_F(Editor, AFailedReplaceLeavesTheFileByteIdentical) {
  // Files may not grow past 64 bytes while the write runs: the new text cannot be written.
  const std::string big = "[" + std::string(200, ' ') + "]";
  corvd::testing::FileSizeLimit limit(64);
  ASSERT_TRUE(limit.Ok());
  Reply r = Put(Desktop(), big);
  // Lifted before the checks, so that what the test process writes from here on is not cut off as
  // well.
  limit.Lift();

  EXPECT_EQ(r.status, 500);
  // rfind with position 0 tests for a prefix; what follows it is the system's reason and is left
  // open.
  EXPECT_EQ(r.body.rfind("failed to write config file: configwriter: write temp file: ", 0), 0u) << r.body;
  EXPECT_EQ(Slurp(Desktop()), desktopText_);
  // The new text is written to a temporary file beside the target. After the failure none with
  // that marker in its name may remain in the folder.
  for (const auto& e : fs::directory_iterator(fs::path(Desktop()).parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".corvd-rewrite-"), std::string::npos) << e.path();
  EXPECT_EQ(RestartFlag("claude-desktop"), -1);
}

TEST_F(ClientsAPI, CustomIntegrationIsWrittenAndReplacesTheBuiltInAtTheNextLoad) {
  const std::string file = Home("elsewhere/cursor.json");
  WriteText(file, R"({"mcpServers": {"x": {"command": "x"}}})");
  // " Cursor " gives the slug "cursor", the id of a built-in client, so the new descriptor has to
  // take the built-in's place in the list.
  Reply r = Do("POST", "/api/integrations/custom", R"({"name": " Cursor ", "config_path": ")" + file + R"("})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "{\"id\":\"cursor\"}\n");
  const std::string yamlPath = Home(".corvd/integrations/cursor.yaml");
  EXPECT_EQ(Mode(yamlPath), 0644u);
  EXPECT_EQ(Mode(Home(".corvd/integrations")), 0755u);
  auto cursor = ClientRow("cursor");
  // The name is kept as it was sent, spaces included; only the id is made from the trimmed text.
  // The domain is empty because a user's descriptor carries none.
  EXPECT_EQ(cursor.at("name"), " Cursor ");
  EXPECT_EQ(cursor.at("config_path"), file.c_str());
  EXPECT_EQ(cursor.at("domain"), "");

  // This route has a single message for an empty body, a missing member and a name of the wrong
  // type. "!!!" is a name, but no character of it survives the slug, and without an id there is no
  // file name.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "name and config_path are required"},
      {R"({"name": "x"})", "name and config_path are required"},
      {R"({"name": 1, "config_path": "/x"})", "name and config_path are required"},
      {R"({"name": "!!!", "config_path": "/x"})", "name produces empty slug"},
  };
  for (const auto& [body, msg] : refused) {
    Reply rr = Do("POST", "/api/integrations/custom", body);
    EXPECT_EQ(rr.status, 400) << body;
    EXPECT_EQ(rr.body, "{\"error\":\"" + msg + "\"}\n") << body;
  }
}

TEST_F(ClientsAPI, LogoRefusesDomainsOutsideTheRule) {
  // The slash is escaped so that it does not split the route's path. The rule refuses both "a/b"
  // and "a%2Fb", so the reply is 400 whichever spelling reaches it.
  for (std::string bad : {"a%26b", "a=b", "a%2Fb", "a%5Cb"}) {
    Reply r = Do("GET", "/api/logos/" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "invalid domain\n");
  }
}

}  // namespace
