// The server inventory over a real store.
#include "registry/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "db/typed.hpp"
#include "fixtures/clients/log_capture.hpp"
#include "migrate/migrate.hpp"
#include "secrets/store.hpp"
#include "support/store.hpp"

using namespace corvd;
using namespace corvd::registry;

namespace {

// Builds an entry as a scan of a client's file would give it. A stdio server has a command and
// arguments, any other transport only an address.
discovery::DiscoveredServer Found(const std::string& name, const std::string& client, const std::string& path,
                                  const std::string& transport = "stdio") {
  discovery::DiscoveredServer s;
  s.Name = name;
  s.Client = client;
  s.ConfigPath = path;
  s.Transport = transport;
  s.Command = transport == "stdio" ? "npx" : "";
  s.URL = transport == "stdio" ? "" : "https://example.com/mcp";
  if (transport == "stdio") s.Args = std::vector<std::string>{"-y", "pkg"};
  // Set but empty, which differs from not set in the type yet ends the same in the store: the
  // "remote" server below has NULL in its env column.
  s.Env = std::map<std::string, std::string>{};
  return s;
}

// The text must be a JSON object, as the parsed value is used without a further check.
mcp::Tool MakeTool(const std::string& json) {
  auto v = base::json::Parse(json);
  EXPECT_TRUE(v);
  return mcp::Tool(v->as_object());
}

class RegistryTest : public corvd::testing::StoreTest {
 protected:
  // The base class opens the store first, since the vault writes through its connection. The
  // default vault row has to exist before a test moves credentials into it.
  void SetUp() override {
    StoreTest::SetUp();
    secrets::Key key;
    // The refusal test further down fills its own key with the same byte, so its store differs
    // from this one only in the connection.
    key.fill(0x42);
    vault_ = std::make_unique<secrets::SecretStore>(db_->Write(), key);
    ASSERT_TRUE(W<db::VaultQueries>().EnsureDefaultVault(ctx_));
  }
  // The vault holds a connection of the store, so it has to go before the base class closes it.
  void TearDown() override {
    vault_.reset();
    StoreTest::TearDown();
  }
  // Reads one column of the server with this name. The column is joined into the statement because
  // SQL cannot bind identifiers; the name is bound. NULL comes back as "<NULL>", so a test can
  // tell it from an empty string, and a missing row fails the test as well.
  std::string Col(const std::string& col, const std::string& name) {
    auto v = db::typed::One<db::NullString>(db_->Read(), ctx_, "SELECT " + col + " FROM servers WHERE name = ?", name);
    EXPECT_TRUE(v) << col << " " << name;
    return v && v->Valid ? v->String : "<NULL>";
  }
  std::string Id(const std::string& name) { return Col("id", name); }

  std::unique_ptr<secrets::SecretStore> vault_;
  corvd::testing::LogCapture log_;
};

// Four entries go in at once: two that agree in name and program, one with the same name but other
// arguments, and a remote one. What makes two entries one server is the program they start
// together with the name.
TEST_F(RegistryTest, DiscoveredServersOneRowPerNameOneLinkPerClient) {
  Registry reg(*db_, nullptr);
  auto a = Found("everything", "claude-code", "/home/u/.claude.json");
  a.Env = std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}};
  auto b = Found("everything", "cursor", "/home/u/.cursor/mcp.json");
  b.Env = a.Env;
  auto other = Found("everything", "vscode", "/home/u/.config/Code/User/mcp.json");
  other.Args = std::vector<std::string>{"changed"};
  auto remote = Found("remote", "vscode", "/home/u/.config/Code/User/mcp.json", "sse");
  remote.Args.reset();
  ASSERT_TRUE(reg.SaveDiscoveredServers(ctx_, {a, b, other, remote}));

  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name = 'everything'"), 1);
  // The first entry of the list gives the row its client and path; the one from "cursor" adds only
  // a place in client_entries.
  EXPECT_EQ(Col("client", "everything"), "claude-code");
  EXPECT_EQ(Col("config_path", "everything"), "/home/u/.claude.json");
  EXPECT_EQ(Col("args", "everything"), "[\"-y\",\"pkg\"]");
  // The map sorts its keys, so the stored text does not depend on the order in the client's file:
  // B was given before A.
  EXPECT_EQ(Col("env", "everything"), "{\"A\":\"1\",\"B\":\"2\"}");
  EXPECT_EQ(Col("route_status", "everything"), "direct");
  EXPECT_EQ(Col("conn_status", "everything"), "unknown");
  EXPECT_TRUE(base::IsUUID(Id("everything")));
  // The same server in two files: two places of one row.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM client_entries WHERE server_id = ?", Id("everything")), 2);
  // The same name starting another program: a server of its own, in its own place.
  EXPECT_EQ(Col("args", "everything (VS Code)"), "[\"changed\"]");
  EXPECT_EQ(
      Text("SELECT client || '|' || config_path FROM client_entries WHERE server_id = ?", Id("everything (VS Code)")),
      "vscode|/home/u/.config/Code/User/mcp.json");
  EXPECT_TRUE(log_.Contains("registry: \"everything\" in /home/u/.config/Code/User/mcp.json starts another program"));
  EXPECT_EQ(Col("route_status", "remote"), "direct");  // its client still calls it directly
  EXPECT_EQ(Col("args", "remote"), "<NULL>");
  EXPECT_EQ(Col("env", "remote"), "<NULL>");
  EXPECT_EQ(Col("command", "remote"), "<NULL>");
  EXPECT_EQ(Col("url", "remote"), "https://example.com/mcp");

  // Seen again in another file of the same client: one more place, the row stays.
  auto again = a;
  // Only the path changes. A place is told apart by client and path together, so claude-code now
  // has two of them for one server.
  again.ConfigPath = "/home/u/.claude/mcp.json";
  ASSERT_TRUE(reg.SaveDiscoveredServers(ctx_, {again}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name LIKE 'everything%'"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM client_entries WHERE server_id = ? AND client = 'claude-code'", Id("everything")),
            2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM client_entries WHERE server_id = ? AND config_path = ?", Id("everything"),
                "/home/u/.claude/mcp.json"),
            1);
  // The entry of an unprotected server listed only there, edited by the user: the row follows.
  other.Args = std::vector<std::string>{"--new"};
  // The entry is still called "everything", but its place belongs to "everything (VS Code)", and
  // that row is updated. A search by name alone would have found the wrong server or added a
  // third.
  ASSERT_TRUE(reg.SaveDiscoveredServers(ctx_, {other}));
  EXPECT_EQ(Col("args", "everything (VS Code)"), "[\"--new\"]");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name LIKE 'everything%'"), 2);
}

// A client's shim entry stands for the server it launches: linked when the store knows it,
// found again (protected, under its id) from its original command when the store does not, and
// otherwise listed as unknown while its file still holds it.
TEST_F(RegistryTest, ShimEntriesStandForTheServersTheyLaunch) {
  Registry reg(*db_, nullptr);
  ASSERT_TRUE(reg.SaveDiscoveredServers(ctx_, {Found("known", "cursor", "/c")}));
  const std::string known = Id("known");
  // A real file is needed, because the list of unknown entries is checked against what the file
  // holds. The UUID keeps parallel runs apart.
  const std::string file = ::testing::TempDir() + "claude-" + base::NewUUIDv4() + ".json";
  // Builds the entry a client's file holds once a server is protected: the shim as command, the
  // server's id as argument, and the original command in the environment.
  auto shim = [&](const std::string& name, const std::string& id, std::map<std::string, std::string> env) {
    auto s = Found(name, "claude-code", file);
    s.Command = "/opt/corvd/corvd-shim";
    s.Args = std::vector<std::string>{"--server", id};
    s.Env = std::move(env);
    return s;
  };
  // Enough to rebuild a server the store has lost: its id, its command, and its arguments and
  // environment as JSON text.
  const std::map<std::string, std::string> orig = {{"CORVD_SERVER_ID", "id-lost"},
                                                   {"CORVD_ORIG_COMMAND", "node"},
                                                   {"CORVD_ORIG_ARGS", R"(["srv.js","stdio"])"},
                                                   {"CORVD_ORIG_ENV", "{}"}};
  {
    // The inner block closes the stream, so the text is complete on disk before the registry looks
    // at it. Only "gone" is written there; the other entries reach the registry through the call
    // alone.
    std::ofstream out(file);
    out << R"({"mcpServers":{"gone":{"command":"/opt/corvd/corvd-shim","args":["--server","id-gone"]}}})";
  }
  // The same entry in a project's file (which a cloned repository may bring) brings nothing back.
  auto planted = shim("planted", "id-planted", orig);
  planted.Client = "project-local";
  // One whose name another server holds by now is found again under a free name.
  auto taken = orig;
  // The id changes here and in the arguments alike, so that the entry speaks of one server
  // throughout.
  taken["CORVD_SERVER_ID"] = "id-taken";
  // Five entries for five outcomes: linked to a known id, brought back, listed as unknown,
  // ignored, and brought back under another name.
  ASSERT_TRUE(
      reg.SaveDiscoveredServers(ctx_, {shim("known-alias", known, {}), shim("lost", "id-lost", orig),
                                       shim("gone", "id-gone", {}), planted, shim("known", "id-taken", taken)}));

  // The shim must not be stored as a server's own command, or launching that server would start
  // the shim again.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE command LIKE '%corvd-shim'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name = 'known-alias'"), 0);
  // "known-alias" is matched by its id and not by its name, so it becomes a second place of
  // "known" instead of a row.
  EXPECT_EQ(Text("SELECT config_path FROM client_entries WHERE server_id = ? AND client = 'claude-code'", known), file);
  // The row comes back under the id in the client's file. With a new id the shim entry there would
  // point to nothing.
  EXPECT_EQ(Id("lost"), "id-lost");
  // The client already goes through the shim, so the server counts as protected at once; the
  // original command is kept beside the current one.
  EXPECT_EQ(Col("route_status", "lost"), "shim");
  EXPECT_EQ(Col("command", "lost"), "node");
  EXPECT_EQ(Col("orig_command", "lost"), "node");
  EXPECT_EQ(Col("orig_args", "lost"), R"(["srv.js","stdio"])");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name IN ('gone', 'planted')"), 0);
  EXPECT_EQ(Id("known (Claude Code)"), "id-taken");
  // The row is renamed but the place keeps "known", the name under which the entry stands in the
  // client's file.
  EXPECT_EQ(Text("SELECT name FROM client_entries WHERE server_id = ?", std::string("id-taken")), "known");
  auto unknown = reg.UnknownShimEntries(ctx_);
  // Only "gone" is left: "planted" brings no server back and is not listed as unknown either.
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].name, "gone");
  EXPECT_EQ(unknown[0].server_id, "id-gone");
  // Taken out of its file, it is no longer news.
  { std::ofstream(file) << R"({"mcpServers":{}})"; }
  // The file is read again by this call: nothing has been saved in between, and the entry is gone
  // from the answer.
  EXPECT_TRUE(reg.UnknownShimEntries(ctx_).empty());
  std::filesystem::remove(file);
}

TEST_F(RegistryTest, ProbeResultsAndTools) {
  Registry reg(*db_, nullptr);
  ASSERT_TRUE(reg.SaveDiscoveredServers(ctx_, {Found("alpha", "cursor", "/c"), Found("beta", "cursor", "/c")}));
  std::string alpha = Id("alpha"), beta = Id("beta");
  // The tool list holds "list_items" twice on purpose, to see that one refused insert does not
  // lose the others.
  probe::ProbeOutput ok{alpha,
                        {MakeTool(R"({"name":"get_user","description":"Reads","inputSchema":{"type":"object"},
                                     "annotations":{"readOnlyHint":false,"destructiveHint":true}})"),
                         MakeTool(R"({"name":"list_items"})"), MakeTool(R"({"name":"list_items"})")},
                        true,
                        std::nullopt};
  // The second output names a server the store does not have. It is passed over, and the whole
  // save still succeeds.
  ASSERT_TRUE(reg.SaveProbeResults(ctx_, {ok, {"no-such-id", {}, true, std::nullopt}}));
  EXPECT_EQ(Col("conn_status", "alpha"), "connected");
  ASSERT_TRUE(base::ParseRFC3339(Col("last_seen_at", "alpha")));
  // The time is stored in UTC, which the closing Z stands for.
  EXPECT_EQ(Col("last_seen_at", "alpha").back(), 'Z');
  auto tools = reg.GetServerTools(ctx_, alpha);
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);  // the duplicate insert was logged and passed over
  EXPECT_TRUE(log_.Contains("registry: insert tool \"list_items\" for server \"" + alpha + "\": "));
  EXPECT_EQ((*tools)[0].name, "get_user");
  // The prefix "get_" alone would give read; the annotation readOnlyHint false comes first and
  // makes it write.
  EXPECT_EQ((*tools)[0].classification, "write");
  EXPECT_EQ((*tools)[0].class_source, "annotation");
  // This tool was sent without a description, and the JSON has no such member rather than an empty
  // one.
  EXPECT_EQ(
      base::json::Marshal(ToJson((*tools)[1])),
      R"({"id":")" + (*tools)[1].id + R"(","name":"list_items","classification":"read","class_source":"heuristic"})");
  // A hint sent as false is stored as 0, while a hint that was not sent stays NULL, as the check
  // on "list_items" shows. The two must not be mixed up, since only a sent hint outranks the name.
  EXPECT_EQ(Int("SELECT readonly_hint FROM tools WHERE name = 'get_user'"), 0);
  EXPECT_EQ(Int("SELECT destructive_hint FROM tools WHERE name = 'get_user'"), 1);
  EXPECT_EQ(Int("SELECT readonly_hint IS NULL FROM tools WHERE name = 'list_items'"), 1);
  EXPECT_EQ(Text("SELECT input_schema FROM tools WHERE name = 'get_user'"), "{\"type\":\"object\"}");

  // Disconnected: the state changes, the last time it was seen and its tools stay.
  const std::string seenAt = Col("last_seen_at", "alpha");
  // The tool list is empty here too, but the probe did not connect, so it says nothing about the
  // tools and the two stored ones remain.
  ASSERT_TRUE(reg.SaveProbeResults(ctx_, {{alpha, {}, false, base::Error("probe: start client: x")}}));
  EXPECT_EQ(Col("conn_status", "alpha"), "disconnected");
  EXPECT_EQ(Col("last_seen_at", "alpha"), seenAt);
  EXPECT_EQ(reg.GetServerTools(ctx_, alpha)->size(), 2u);
  // Connected without tools: the tools go.
  ASSERT_TRUE(reg.SaveProbeResults(ctx_, {{alpha, {}, true, std::nullopt}}));
  // The same empty list from a connected server is an answer, and it replaces the stored tools.
  EXPECT_TRUE(reg.GetServerTools(ctx_, alpha)->empty());
  // No output named "beta", so saving the results of another server has left it alone.
  EXPECT_EQ(Col("conn_status", "beta"), "unknown");
}

TEST_F(RegistryTest, ListServersDerivedMembers) {
  Registry reg(*db_, nullptr);
  ASSERT_TRUE(reg.SaveDiscoveredServers(ctx_, {Found("alpha", "cursor", "/c"), Found("beta", "cursor", "/c")}));
  std::string alpha = Id("alpha"), beta = Id("beta");
  // The JSON text null parses but is no list; alpha's expected output below has no args member.
  Exec("UPDATE servers SET args = 'null' WHERE id = ?", alpha);
  // Text that does not parse must not make the whole listing fail: beta is still listed, only
  // without its args.
  Exec(
      "UPDATE servers SET args = 'not json', server_type = 'guard', registry_id = 'io.x/beta', "
      "installed_version = '1.2.0', probe_status = 'missing_credentials', probe_missing_secrets = '[\"API_KEY\"]' "
      "WHERE id = ?",
      beta);
  Exec("INSERT INTO guard_config (id, server_id, upstream_url, listen_port) VALUES ('g1', ?, 'http://up', 9901)", beta);
  // The source address is not a column set on the server: it is found through registry_id, which
  // has to equal the id of this cached row.
  Exec(
      "INSERT INTO registry_cache (id, name, description, version, source_url) VALUES ('io.x/beta', 'beta', '', "
      "'1.2.0', 'https://github.com/x/beta')");
  // One row with status pending is what makes integrity_pending_count 1 below.
  Exec("INSERT INTO tool_integrity (id, server_id, tool_name, hash, status) VALUES ('i1', ?, 't', 'h', 'pending')",
       beta);
  auto list = reg.ListServers(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);  // with the control-plane row of the schema
  // The schema's own row comes first, so alpha stands at index 1 and beta at index 2.
  EXPECT_EQ((*list)[0].name, "Corvendal Control Plane");
  auto a = ToJson((*list)[1]);
  // Comparing the whole text fixes the order of the members and also what is missing: empty values
  // such as the address are left out, while a tool_count of 0 is written.
  EXPECT_EQ(base::json::Marshal(a), R"({"id":")" + alpha +
                                        R"(","name":"alpha","client":"cursor","config_path":"/c","transport":"stdio",)"
                                        R"("conn_status":"unknown","route_status":"direct","tool_count":0,)"
                                        R"("access_mode":"full-access","auth_status":"configured",)"
                                        R"("activation_status":"active","command":"npx",)"
                                        R"("places":[{"client":"cursor","config_path":"/c","name":"alpha",)"
                                        R"("routed":false,"moved":false}]})");
  auto b = ToJson((*list)[2]);
  EXPECT_FALSE(b.contains("args"));
  EXPECT_EQ(b.at("server_type"), "guard");
  EXPECT_EQ(b.at("guard_endpoint_url"), "http://localhost:9901");
  EXPECT_EQ(b.at("registry_id"), "io.x/beta");
  EXPECT_EQ(b.at("installed_version"), "1.2.0");
  EXPECT_EQ(b.at("source_url"), "https://github.com/x/beta");
  EXPECT_EQ(b.at("integrity_pending_count"), 1);
  // The column holds JSON text, and it comes out as an array and not as a quoted string.
  EXPECT_EQ(base::json::Marshal(b.at("probe_missing_secrets")), "[\"API_KEY\"]");
}

TEST_F(RegistryTest, LookupsAndAccessMode) {
  Registry reg(*db_, nullptr);
  ASSERT_TRUE(reg.SaveDiscoveredServers(ctx_, {Found("alpha", "cursor", "/c")}));
  auto ids = reg.GetServerIDMap(ctx_);
  ASSERT_TRUE(ids);
  // The map leads from a server's name to its id.
  EXPECT_EQ(ids->at("alpha"), Id("alpha"));
  auto missing = reg.GetServerTools(ctx_, "nope");
  ASSERT_FALSE(missing);
  // An unknown id is an error, unlike a known server without tools, which answers with an empty
  // list.
  EXPECT_EQ(missing.error().Message(), "registry: server \"nope\" not found");
  EXPECT_EQ(reg.SetAccessMode(ctx_, "nope", "read-only").error().Message(), "registry: server \"nope\" not found");
  // The mode is set by id; the name "alpha" would be as unknown here as "nope".
  ASSERT_TRUE(reg.SetAccessMode(ctx_, Id("alpha"), "no-access"));
  EXPECT_EQ(Col("access_mode", "alpha"), "no-access");
  auto raw = reg.ListServersRaw(ctx_);
  ASSERT_TRUE(raw);
  // Index 0 is again the control-plane row of the schema.
  EXPECT_EQ(raw->at(1).name, "alpha");
}

TEST_F(RegistryTest, RegisterServerByHand) {
  Registry reg(*db_, vault_.get());
  // An empty request has no name and is refused before anything is stored.
  EXPECT_EQ(reg.RegisterServer(ctx_, {}).error().Message(), "registry: server name is required");
  // No transport is given, and stdio is filled in.
  ASSERT_TRUE(reg.RegisterServer(ctx_, {.name = "plain", .command = "uvx", .args = {"mcp-server-time"}}));
  EXPECT_EQ(Col("transport", "plain"), "stdio");
  EXPECT_EQ(Col("route_status", "plain"), "direct");
  EXPECT_EQ(Col("client", "plain"), "manual");
  // The path is an empty string and not NULL, which Col would show as "<NULL>".
  EXPECT_EQ(Col("config_path", "plain"), "");
  ASSERT_TRUE(reg.RegisterServer(ctx_, {.name = "remote", .transport = "sse", .url = "http://h/sse"}));
  EXPECT_EQ(Col("route_status", "remote"), "proxied");  // no client file: reached only through the gateway
  // Registering a name again succeeds but changes nothing: the command stays "uvx". Callers cannot
  // use it to update a server.
  ASSERT_TRUE(reg.RegisterServer(ctx_, {.name = "plain", .command = "other"}));
  EXPECT_EQ(Col("command", "plain"), "uvx");

  ASSERT_TRUE(reg.RegisterServer(
      ctx_, {.name = "gh", .command = "npx", .env = {{"GITHUB_API_KEY", "ghp_aaaaaaaaaaaaaaaaaaaa"}, {"LOG", "1"}}}));
  // Only the credential moves. Its variable name in small letters becomes the secret's name, the
  // row keeps a reference to it, and LOG stays as it was.
  EXPECT_EQ(Col("env", "gh"), R"({"GITHUB_API_KEY":"$CORVD_SECRET:github_api_key","LOG":"1"})");
  EXPECT_EQ(vault_->Get(ctx_, "github_api_key")->Value, "ghp_aaaaaaaaaaaaaaaaaaaa");
  EXPECT_TRUE(log_.Has("registry: credential extracted to vault for server \"gh\" (secret: \"github_api_key\")"));

  // Another server's credential of the same name never replaces the first one's.
  ASSERT_TRUE(reg.RegisterServer(ctx_, {.name = "gh two",
                                        .command = "npx",
                                        .args = {"--api-key=other-secret-value-123"},
                                        .env = {{"GITHUB_API_KEY", "ghp_bbbbbbbbbbbbbbbbbbbb"}}}));
  EXPECT_EQ(vault_->Get(ctx_, "github_api_key")->Value, "ghp_aaaaaaaaaaaaaaaaaaaa");
  // "github_api_key" is taken by another value, so the server's name is added, with its space
  // turned into an underscore: "gh two" gives "github_api_key_gh_two".
  EXPECT_EQ(vault_->Get(ctx_, "github_api_key_gh_two")->Value, "ghp_bbbbbbbbbbbbbbbbbbbb");
  EXPECT_EQ(Col("env", "gh two"), R"({"GITHUB_API_KEY":"$CORVD_SECRET:github_api_key_gh_two"})");
  // Arguments are searched as well. The option's name without its dashes in front gives "api_key",
  // which is still free and needs no suffix; the part up to the equals sign stays in place.
  EXPECT_EQ(Col("args", "gh two"), R"(["--api-key=$CORVD_SECRET:api_key"])");
  EXPECT_EQ(vault_->Get(ctx_, "api_key")->Value, "other-secret-value-123");
}

// A registration whose credentials cannot all move is refused: the row would hold them in
// clear, or name secrets the vault does not hold.
TEST_F(RegistryTest, RegistrationIsRefusedWhenItsCredentialsCannotMove) {
  secrets::Key key;
  key.fill(0x42);
  // This vault is built on the read connection, so storing a secret fails while the registry
  // itself can still write. That separates a failing vault from a failing store.
  secrets::SecretStore readOnly(db_->Read(), key);
  Registry reg(*db_, &readOnly);
  auto st = reg.RegisterServer(
      ctx_, {.name = "gh", .command = "npx", .env = {{"GITHUB_API_KEY", "ghp_aaaaaaaaaaaaaaaaaaaa"}, {"LOG", "1"}}});
  ASSERT_FALSE(st);
  // Only the start is compared, because what follows the colon is the error of the store below.
  EXPECT_TRUE(st.error().Message().starts_with("registry: vault credential \"github_api_key\" of server \"gh\": "))
      << st.error().Message();
  // The credential is moved before the row is written, so a failure leaves no server behind, not
  // even one without its environment.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name = 'gh'"), 0);
  EXPECT_TRUE(log_.Contains("registry: ERROR: failed to vault credential \"github_api_key\" for server \"gh\": "));
  EXPECT_TRUE(log_.Contains("— storing plaintext blocked"));
}

TEST_F(RegistryTest, CredentialsWithoutAVaultRefuseTheRegistration) {
  Registry reg(*db_, nullptr);
  // One credential is in the arguments and one in the environment; the message counts both
  // together.
  auto st = reg.RegisterServer(ctx_, {.name = "gh",
                                      .command = "npx",
                                      .args = {"--token=abcdefghijklmnop1234"},
                                      .env = {{"GITHUB_API_KEY", "ghp_aaaaaaaaaaaaaaaaaaaa"}}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "registry: server \"gh\" has 2 plaintext credential(s) and no vault to store them");
  // Neither the plain values nor references to secrets that do not exist are stored.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name = 'gh'"), 0);
  EXPECT_TRUE(log_.Has("registry: ERROR: server \"gh\" has 2 plaintext credential(s) but vault is not initialized"));
  // Without credentials a server is registered without a vault.
  ASSERT_TRUE(reg.RegisterServer(ctx_, {.name = "plain", .command = "npx", .env = {{"LOG", "1"}}}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name = 'plain'"), 1);
}

TEST(RegistryEncoders, RouteStatusAndMarshal) {
  EXPECT_EQ(RouteStatusForTransport("http"), "proxied");
  EXPECT_EQ(RouteStatusForTransport("streamable_http"), "proxied");
  EXPECT_EQ(RouteStatusForTransport("stdio"), "direct");
  // An unknown transport is treated like stdio and not refused.
  EXPECT_EQ(RouteStatusForTransport("weird"), "direct");
  // An empty list gives an empty string and not "[]"; the map below does the same with "{}".
  EXPECT_EQ(*marshalStringSlice({}), "");
  EXPECT_EQ(*marshalStringSlice({"<a>"}), "[\"\\u003ca\\u003e\"]");
  EXPECT_EQ(*marshalStringMap({}), "");
  // The unknown member "extra" is ignored, but a known one of the wrong type is refused: a single
  // string for args fails below and is not wrapped into a list.
  auto req = ParseRegisterServerRequest(*base::json::Parse(R"({"name":"x","args":["a"],"env":{"K":"v"},"extra":1})"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->args, std::vector<std::string>{"a"});
  EXPECT_FALSE(ParseRegisterServerRequest(*base::json::Parse(R"({"name":"x","args":"a"})")));
}

}  // namespace
