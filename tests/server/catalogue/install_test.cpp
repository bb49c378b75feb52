// Catalogue install: secrets and placeholders, one binding, the shim entry, the restart flag,
// the registry info, the quarantine of known tools, the hand-over to the running gateway and
// the failure replies.
#include <thread>

#include "db/queries_servers.hpp"
#include "fixture.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::CatalogueRoutes;
using corvd::testing::ReadFile;

namespace {

// Index 0 is an npm package with a required secret and a plain variable; index 1 is a pypi package
// with no variables. The tests rely on this order when they pass package_index.
const char* kPackages =
    R"([{"registryType":"npm","identifier":"@acme/server","version":"2.1.0","environmentVariables":[)"
    R"({"name":"API_TOKEN","isSecret":true,"isRequired":true},{"name":"REGION"}]},)"
    R"({"registryType":"pypi","identifier":"mcp-server-x","version":"0.3"}])";

// Each test starts with one catalogue entry and an npx that really starts an MCP server, so the
// gateway can bring up what was installed.
class Install : public CatalogueRoutes {
 protected:
  void SetUp() override {
    CatalogueRoutes::SetUp();
    AddEntry("io.github.acme/server", "Acme", 5000, kPackages);
    // The package manager's launcher starts the fixture MCP server.
    FakeProgram("npx", std::string("exec '") + CORVD_MCP_FIXTURE_SERVER + "' stdio\n");
  }
};

TEST_F(Install, WiresTheServerThroughTheShimIntoTheDefaultClients) {
  // The request names no targets, so the file must exist beforehand for install to find this
  // client.
  std::string cursor = MakeCursorFile();
  auto r =
      Do("POST", "/api/registry/install",
         R"({"registry_id":"io.github.acme/server","server_name":"my.server","credentials":{"API_TOKEN":"tok-1"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = r.Json();
  std::string id(v.at("server_id").as_string());
  // Stops the test unless there is exactly one result, because the next lines index into the
  // array.
  ASSERT_EQ(v.at("results").as_array().size(), 1u);
  EXPECT_EQ(v.at("results").as_array()[0].at("client").as_string(), "cursor");
  EXPECT_TRUE(v.at("results").as_array()[0].at("success").as_bool());

  // The vault: the given credential and an empty placeholder; one binding.
  EXPECT_EQ(Secret("my_server_API_TOKEN"), "tok-1");
  EXPECT_EQ(Secret("my_server_REGION"), "");
  // Two names are in the vault but only API_TOKEN is bound, since the placeholder has no value to
  // pass on.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM credential_bindings WHERE server_id = ?", id), 1);
  EXPECT_EQ(Text("SELECT secret_ref FROM credential_bindings WHERE server_id = ? AND env_var = 'API_TOKEN'", id),
            "$CORVD_SECRET:my_server_API_TOKEN");

  // The client file: the shim entry under the name as given.
  auto file = base::json::Parse(ReadFile(cursor));
  ASSERT_TRUE(file);
  const auto& entry = file->at("mcpServers").at("my.server");
  const auto& env = entry.at("env");
  EXPECT_EQ(env.at("CORVD_SERVER_ID").as_string(), id);
  EXPECT_EQ(env.at("CORVD_SERVER_NAME").as_string(), "my.server");
  EXPECT_EQ(env.at("CORVD_ORIG_COMMAND").as_string(), "npx");
  // The arguments travel as JSON text inside a string, since an environment variable cannot hold a
  // list.
  EXPECT_EQ(env.at("CORVD_ORIG_ARGS").as_string(), "[\"-y\",\"@acme/server@2.1.0\"]");
  // The original environment stays empty: the token must not reach the client file, not even
  // through the shim's copy of the launch data.
  EXPECT_EQ(env.at("CORVD_ORIG_ENV").as_string(), "{}");
  EXPECT_EQ(env.at("CORVD_CLIENT").as_string(), "cursor");
  // The port comes from the address the fixture gave the server. Only the port is checked, so the
  // host may be spelled either way.
  EXPECT_NE(std::string(env.at("CORVD_GATEWAY_URL").as_string()).find(":9123"), std::string::npos);
  // Clients start the shim as a command, so an entry that also had a url would be ambiguous.
  EXPECT_EQ(file->at("mcpServers").at("my.server").as_object().count("url"), 0u);
  EXPECT_EQ(ReadFile(cursor).find("tok-1"), std::string::npos);

  // The row, the restart flag.
  auto row = R<db::ServerQueries>().GetServer(ctx_, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->route_status, "shim");
  EXPECT_EQ(row->registry_id.String, "io.github.acme/server");
  EXPECT_EQ(row->installed_version.String, "2.1.0");
  EXPECT_EQ(row->config_path, cursor);
  EXPECT_EQ(row->client, "cursor");
  EXPECT_EQ(row->orig_args.String, "[\"-y\",\"@acme/server@2.1.0\"]");
  // The row's own launch data, which the server list shows, is the same command line.
  EXPECT_EQ(row->command.String, "npx");
  EXPECT_EQ(row->args.String, "[\"-y\",\"@acme/server@2.1.0\"]");
  EXPECT_EQ(Int("SELECT restart_required FROM client_state WHERE client = 'cursor'"), 1);

  // The running gateway sets the new server up without a restart.
  for (int i = 0; i < 300 && !gw_->Upstreams().ProxyFor(id); ++i) std::this_thread::sleep_for(50ms);
  // The set-up goes on after the reply, so asking once could be too early. The loop above asks up
  // to 300 times with 50 ms between, about 15 seconds, and ends as soon as the proxy exists.
  EXPECT_TRUE(gw_->Upstreams().ProxyFor(id)) << "the gateway did not set the installed server up";
}

// An empty list means no client at all; an absent or null one means the clients whose files exist.
TEST_F(Install, AnEmptyTargetListWritesNoClientFile) {
  const std::string cursor = MakeCursorFile();
  // Kept byte for byte, because a rewrite with the same meaning but other formatting would still
  // count as touching the file.
  const std::string before = ReadFile(cursor);
  struct Case {
    std::string name, targets;
    bool written;
  };
  // The case that writes nothing must run first: its checks compare the whole file and count
  // restart flags for all clients, and the later cases change both.
  const Case cases[] = {
      {"none", R"(,"target_clients":[])", false},
      {"absent", "", true},
      {"null", R"(,"target_clients":null)", true},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/registry/install",
                R"({"registry_id":"io.github.acme/server","server_name":")" + c.name + "\"" + c.targets + "}");
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    const auto v = r.Json();
    const std::string id(v.at("server_id").as_string());
    // When no client is written the results are null and not an empty array.
    EXPECT_EQ(v.at("results").is_null(), !c.written) << c.name << ": " << r.body;
    auto file = base::json::Parse(ReadFile(cursor));
    ASSERT_TRUE(file) << c.name;
    EXPECT_EQ(file->at("mcpServers").as_object().contains(c.name), c.written) << c.name << ": " << ReadFile(cursor);
    // The row is set up for the shim in every case; the target list decides only which client
    // files are written.
    EXPECT_EQ(Text("SELECT route_status FROM servers WHERE id = ?", id), "shim") << c.name;
    if (!c.written) {
      // Nothing at all touched the file, and no client is told to restart.
      EXPECT_EQ(ReadFile(cursor), before) << c.name;
      EXPECT_EQ(Text("SELECT config_path FROM servers WHERE id = ?", id), "") << c.name;
      EXPECT_EQ(Int("SELECT COUNT(*) FROM client_state WHERE restart_required = 1"), 0) << c.name;
    }
  }
}

TEST_F(Install, ReinstallReusesTheRowAndQuarantinesKnownTools) {
  // The quarantine is stored as a tool override in a ruleset, so a default ruleset has to exist
  // before the second install.
  AddRuleset("rs-default", "Default");
  Exec("UPDATE rulesets SET is_default = 1 WHERE id = 'rs-default'");
  auto first = Do(
      "POST", "/api/registry/install",
      R"({"registry_id":"io.github.acme/server","server_name":"acme","target_clients":[{"client":"cursor","config_path":")" +
          (home_ / "elsewhere/mcp.json") + R"("}]})");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string id(first.Json().at("server_id").as_string());
  // Stands for a tool learned while the server was in use. It needs the id from the first install,
  // so it can only be added between the two.
  Exec(
      "INSERT INTO tools (id, server_id, name, classification, class_source) VALUES ('t1', ?, 'write', 'unknown', "
      "'heuristic')",
      id);
  // The same name finds the same row. No default client file was created here and the first
  // install wrote elsewhere, so this one has no client to write and answers null results.
  auto second = Do("POST", "/api/registry/install", R"({"registry_id":"io.github.acme/server","server_name":"acme"})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.Json().at("server_id").as_string(), id);
  EXPECT_TRUE(second.Json().at("results").is_null());
  // The known tool had no override before, so "disabled" shows that reinstalling holds it back.
  EXPECT_EQ(Text("SELECT mode FROM ruleset_tool_overrides WHERE server_id = ? AND tool_name = 'write'", id),
            "disabled");
}

// Package indexes outside the list, here 5 and -1, fall back to the first package and are not
// refused.
TEST_F(Install, PackageChoiceSkipAuthAndLaunchLines) {
  struct Case {
    std::string body, wantCommand, wantArgs, wantVersion;
  };
  // The command line runs the package at the version the catalogue shows, as it shows it.
  const Case cases[] = {
      {R"({"registry_id":"io.github.acme/server","server_name":"a1","package_index":5})", "npx",
       "[\"-y\",\"@acme/server@2.1.0\"]", "2.1.0"},
      {R"({"registry_id":"io.github.acme/server","server_name":"a2","package_index":-1})", "npx",
       "[\"-y\",\"@acme/server@2.1.0\"]", "2.1.0"},
      {R"({"registry_id":"io.github.acme/server","server_name":"a3","package_index":1})", "uvx",
       "[\"mcp-server-x@0.3\"]", "0.3"},
      {R"({"registry_id":"io.github.acme/img","server_name":"a4"})", "docker",
       "[\"run\",\"-i\",\"--rm\",\"ghcr.io/acme/img:1.4\"]", "1.4"},
      {R"({"registry_id":"io.github.acme/unversioned","server_name":"a5"})", "npx", "[\"-y\",\"acme-tool\"]", ""},
  };
  // The docker entry joins image and version with a colon, as in img:1.4, where npm and uvx use @.
  // The unversioned entry must give a bare name with no separator left at the end.
  AddEntry("io.github.acme/img", "Img", 5000,
           R"([{"registryType":"docker","identifier":"ghcr.io/acme/img","version":"1.4"}])");
  AddEntry("io.github.acme/unversioned", "Unversioned", 5000, R"([{"registryType":"npm","identifier":"acme-tool"}])");
  // Each case has its own server name, otherwise a later case would reuse an earlier row.
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/registry/install", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string id(r.Json().at("server_id").as_string());
    EXPECT_TRUE(r.Json().at("results").is_null()) << "no client file, no results";
    auto row = R<db::ServerQueries>().GetServer(ctx_, id);
    // Checks the original command kept for the shim, which comes from the package type: npx for
    // npm, uvx for pypi, docker for an image.
    EXPECT_EQ(row->orig_command.String, c.wantCommand) << c.body;
    EXPECT_EQ(row->orig_args.String, c.wantArgs) << c.body;
    EXPECT_EQ(row->installed_version.String, c.wantVersion) << c.body;
  }
  // skip_auth: nothing stored, nothing bound, authentication pending.
  auto r = Do(
      "POST", "/api/registry/install",
      R"({"registry_id":"io.github.acme/server","server_name":"skip","skip_auth":true,"credentials":{"API_TOKEN":"x"}})");
  ASSERT_EQ(r.status, 200);
  std::string id(r.Json().at("server_id").as_string());
  EXPECT_EQ(Secret("skip_API_TOKEN"), "<none>");
  // Not even the empty placeholder is written, unlike an ordinary install without credentials.
  EXPECT_EQ(Secret("skip_REGION"), "<none>");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM credential_bindings WHERE server_id = ?", id), 0);
  EXPECT_EQ(Text("SELECT auth_status FROM servers WHERE id = ?", id), "pending");
  // An entry without packages and without a README launches the catalogue id.
  AddEntry("io.github.bare/thing", "Bare", 5000, "");
  auto bare = Do("POST", "/api/registry/install", R"({"registry_id":"io.github.bare/thing","server_name":"bare"})");
  ASSERT_EQ(bare.status, 200) << bare.body;
  auto row = R<db::ServerQueries>().GetServer(ctx_, std::string(bare.Json().at("server_id").as_string()));
  // The catalogue id takes the place of the package name, and with no package there is no version
  // to add or record.
  EXPECT_EQ(row->orig_args.String, "[\"-y\",\"io.github.bare/thing\"]");
  EXPECT_EQ(row->installed_version.String, "");
}

TEST_F(Install, AnExistingPlaceholderKeepsItsValue) {
  // This is the vault name install works out for a server called "keep", so the value is already
  // there when the placeholder would be stored.
  ASSERT_TRUE(vault_->Set(ctx_, "keep_REGION", "eu-1"));
  auto r = Do("POST", "/api/registry/install", R"({"registry_id":"io.github.acme/server","server_name":"keep"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Secret("keep_REGION"), "eu-1");
  // API_TOKEN is marked required, yet leaving it out does not fail the install; it only leaves an
  // empty placeholder.
  EXPECT_EQ(Secret("keep_API_TOKEN"), "");
}

TEST_F(Install, FailureReplies) {
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  // The first two cases give the same reply, because a registry_id of the wrong type is refused
  // like a body that does not parse. An empty one parses and fails the later check for required
  // fields.
  const Case cases[] = {
      {"not json", 400, "invalid request body\n"},
      {R"({"registry_id":5})", 400, "invalid request body\n"},
      {R"({"registry_id":"","server_name":"x"})", 400, "registry_id and server_name are required\n"},
      {R"({"registry_id":"nope/x","server_name":"x"})", 404, "registry entry not found: nope/x\n"},
      // Outside data that would run something other than the package is not installed.
      {R"({"registry_id":"evil/option","server_name":"x"})", 400,
       "registry entry cannot be installed: package name \"--registry=http://evil.example\" cannot be run\n"},
      {R"({"registry_id":"evil/version","server_name":"x"})", 400,
       "registry entry cannot be installed: package version \"1 --ignore-scripts=false\" cannot be run\n"},
      {R"({"registry_id":"evil/runner","server_name":"x"})", 400,
       "registry entry cannot be installed: package runner \"/bin/sh\" is not one the catalogue runs\n"},
  };
  // A name that starts with a dash would be read by the package manager as an option, so it must
  // not reach the command line.
  AddEntry("evil/option", "Option", 5000, R"([{"registryType":"npm","identifier":"--registry=http://evil.example"}])");
  // The version holds a space and a further option, so it is refused as a whole and not cut at the
  // space.
  AddEntry("evil/version", "Version", 5000,
           R"([{"registryType":"npm","identifier":"ok","version":"1 --ignore-scripts=false"}])");
  // The runner comes from the entry's runtime_hint, and a path to a shell is not among the runners
  // accepted.
  AddEntry("evil/runner", "Runner", 5000, R"([{"registryType":"other","identifier":"x","runtime_hint":"/bin/sh"}])");
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/registry/install", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
  }
  // The refusals happen before anything is stored, so no row is left under the name the cases
  // share.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name = 'x'"), 0);
}

}  // namespace
