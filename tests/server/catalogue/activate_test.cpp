// Registration, the requirement check and activation, with fake package managers on PATH.
#include <thread>

#include "db/queries_servers.hpp"
#include "fixture.hpp"
#include "server/api/catalogue_activate.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::CatalogueRoutes;
using corvd::testing::ReadFile;

namespace {

// Takes servers from the catalogue through registration, the requirement check and activation,
// with small shell scripts in place of npm, npx and uvx. SetUp adds an npm entry with one required
// secret and one optional variable, and Register turns it into a pending server. A test makes the
// check pass with a fake npx and a vault value; only then does activation reach the install, whose
// arguments the fake npm saves to a file. The last test calls the install function directly, so
// that it can cancel it.
const char* kEnvVars = R"([{"name":"ACME_TOKEN","description":"The token","isSecret":true,"isRequired":true},)"
                       R"({"name":"ACME_REGION","description":"Region","isRequired":false}])";

class Activation : public CatalogueRoutes {
 protected:
  void SetUp() override {
    CatalogueRoutes::SetUp();
    AddEntry("io.github.acme/server", "Acme", 5000,
             R"([{"registryType":"npm","identifier":"@acme/server","version":"2.1.0"}])", "", kEnvVars);
    argvFile_ = home_ / "npm-argv";
  }
  std::string Register(const std::string& name) {
    auto r = Do("POST", "/api/registry/register",
                R"({"registry_id":"io.github.acme/server","server_name":")" + name + R"("})");
    // A function that returns a value cannot use ASSERT, so a failed registration is reported here
    // and the code goes on to read server_id.
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.Json().at("server_id").as_string());
  }
  // The script saves its arguments, prints one line to each output stream and ends with exitCode.
  // extra is shell text run just before the exit, so it must end in a newline.
  void FakeNpm(int exitCode, const std::string& extra = "") {
    FakeProgram("npm", "echo \"$@\" > '" + argvFile_ + "'\necho installing\necho warn-line >&2\n" + extra + "exit " +
                           std::to_string(exitCode) + "\n");
  }
  // The file exists only once the fake npm has run, so its absence shows that nothing was
  // installed.
  std::string argvFile_;
};

TEST_F(Activation, RegisterRecordsAPendingServerAndRefusesATakenName) {
  auto r = Do("POST", "/api/registry/register", R"({"registry_id":"io.github.acme/server","server_name":"acme"})");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id(r.Json().at("server_id").as_string());
  EXPECT_EQ(r.Json().at("activation_status").as_string(), "pending");
  auto row = R<db::ServerQueries>().GetServer(ctx_, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->command.String, "npx");
  // The arguments carry the package name alone; the version is kept apart in installed_version and
  // joined to the name at install time.
  EXPECT_EQ(row->args.String, "[\"@acme/server\"]");
  EXPECT_EQ(row->access_mode, "allow");
  EXPECT_EQ(row->route_status, "direct");
  EXPECT_EQ(row->client, "manual");
  EXPECT_EQ(row->installed_version.String, "2.1.0");
  auto again = Do("POST", "/api/registry/register", R"({"registry_id":"io.github.acme/server","server_name":"acme"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "a server with that name already exists\n");
  // The refused request must not have left a second row behind.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name = 'acme'"), 1);

  // The package list is the JSON value null, so no command can be derived and the answer is 422.
  // An id that is not in the catalogue gets a message of its own.
  AddEntry("io.github.none/x", "None", 5000, "null");
  auto none = Do("POST", "/api/registry/register", R"({"registry_id":"io.github.none/x","server_name":"n"})");
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.body, "{\"error\":\"no package metadata \u2014 cannot determine how to install this server\"}\n");
  EXPECT_EQ(Do("POST", "/api/registry/register", R"({"registry_id":"nope","server_name":"n"})").body,
            "registry entry not found: nope\n");
}

TEST_F(Activation, RequirementsAreRedAmberAndGreen) {
  std::string id = Register("acme");
  auto v = Do("GET", "/api/servers/" + id + "/requirements").Json();
  // The runtime comes first, then the two variables in the order of the entry.
  ASSERT_EQ(v.at("items").as_array().size(), 3u) << base::json::Marshal(v);
  const auto& runtime = v.at("items").as_array()[0];
  EXPECT_EQ(runtime.at("kind").as_string(), "runtime");
  // No npx has been faked so far, so the runtime counts as missing.
  EXPECT_EQ(runtime.at("status").as_string(), "red");
  EXPECT_EQ(runtime.at("detail").as_string(), "not found in PATH \u2014 install Node.js (includes npx)");
  EXPECT_EQ(v.at("items").as_array()[1].at("status").as_string(), "red");
  EXPECT_EQ(v.at("items").as_array()[1].at("detail").as_string(), "required \u2014 add to vault");
  EXPECT_EQ(v.at("items").as_array()[2].at("status").as_string(), "amber");
  EXPECT_EQ(v.at("items").as_array()[2].at("detail").as_string(), "optional \u2014 not in vault");
  EXPECT_FALSE(v.at("all_required_green").as_bool());

  // An empty secret does not count; a value does. The amber item does not hold activation back.
  FakeProgram("npx", "exit 0\n");
  ASSERT_TRUE(vault_->Set(ctx_, "ACME_TOKEN", ""));
  EXPECT_EQ(Do("GET", "/api/servers/" + id + "/requirements").Json().at("items").as_array()[1].at("status").as_string(),
            "red");
  ASSERT_TRUE(vault_->Set(ctx_, "ACME_TOKEN", "t"));
  v = Do("GET", "/api/servers/" + id + "/requirements").Json();
  EXPECT_EQ(v.at("items").as_array()[0].at("detail").as_string(), "npx found in PATH");
  EXPECT_EQ(v.at("items").as_array()[1].at("status").as_string(), "green");
  // A green variable shows its description in place of the hint about the vault.
  EXPECT_EQ(v.at("items").as_array()[1].at("detail").as_string(), "The token");
  EXPECT_TRUE(v.at("all_required_green").as_bool());

  EXPECT_EQ(Do("GET", "/api/servers/nope/requirements").body, "server not found\n");
  EXPECT_EQ(Do("GET", "/api/servers/nope/requirements").status, 404);
}

TEST_F(Activation, ACatalogueEntrysRuntimeIsCheckedBeforeAnythingIsWritten) {
  AddEntry("pypi/weather-mcp", "Weather", 5000,
           R"([{"registryType":"pypi","identifier":"weather-mcp","version":"1"}])");
  const int64_t servers = Int("SELECT COUNT(*) FROM servers");
  struct Case {
    std::string query, runtime, fake;
    int status;
    std::string detail;  // of the runtime item; "" when there is none
  };
  // The order matters: the fake uvx of the second row stays on PATH afterwards, so the row that
  // expects it to be missing has to run first. The third row still finds no npx, because only uvx
  // was faked.
  const Case cases[] = {
      {"pypi/weather-mcp", "uvx", "", 200,
       "not found in PATH \u2014 install uv (see https://docs.astral.sh/uv/getting-started/installation/)"},
      {"pypi/weather-mcp", "uvx", "uvx", 200, "uvx found in PATH"},
      {"io.github.acme/server", "npx", "", 200, "not found in PATH \u2014 install Node.js (includes npx)"},
      {"io.github.nope/x", "", "", 404, ""},
      {"", "", "", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.fake);
    if (!c.fake.empty()) FakeProgram(c.fake, "exit 0\n");
    auto r = Do("GET", "/api/registry/requirements?id=" + c.query);
    ASSERT_EQ(r.status, c.status) << r.body;
    // The error rows end here, since their answers hold no check to read.
    if (c.status != 200) continue;
    auto v = r.Json();
    EXPECT_EQ(v.at("registry_id").as_string(), c.query);
    // One item is expected for the acme entry too, although it has two variables: this check
    // covers the runtime alone.
    ASSERT_EQ(v.at("items").as_array().size(), 1u) << r.body;
    const auto& item = v.at("items").as_array()[0];
    EXPECT_EQ(item.at("name").as_string(), c.runtime);
    EXPECT_EQ(item.at("detail").as_string(), c.detail);
    // The text for a missing runtime also contains these words but goes on with an install hint,
    // so only the end of the text tells the two apart.
    EXPECT_EQ(v.at("all_required_green").as_bool(), c.detail.ends_with("found in PATH"));
  }
  // Asking writes nothing.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers"), servers);
}

TEST_F(Activation, UnmetRequirementsAnswer409WithTheCheck) {
  std::string id = Register("acme");
  // Neither npx nor the token has been set up, so both required items are red and activation stops
  // before any install.
  auto r = Do("POST", "/api/servers/" + id + "/activate");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Json().at("server_id").as_string(), id);
  EXPECT_FALSE(r.Json().at("all_required_green").as_bool());
  EXPECT_EQ(Text("SELECT activation_status FROM servers WHERE id = ?", id), "pending");
  EXPECT_EQ(Do("POST", "/api/servers/nope/activate").status, 404);
}

TEST_F(Activation, AFailingInstallAnswers422AndStaysPending) {
  std::string id = Register("acme");
  // The check has to pass first; otherwise the answer would be 409 and npm would never run.
  FakeProgram("npx", "exit 0\n");
  ASSERT_TRUE(vault_->Set(ctx_, "ACME_TOKEN", "t"));
  FakeNpm(3);
  auto r = Do("POST", "/api/servers/" + id + "/activate");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.Json().at("error").as_string(), "install failed");
  // The answer carries what npm wrote to both streams, so a line from each is looked for.
  std::string output(r.Json().at("output").as_string());
  EXPECT_NE(output.find("installing"), std::string::npos) << output;
  EXPECT_NE(output.find("warn-line"), std::string::npos) << output;
  EXPECT_EQ(Text("SELECT activation_status FROM servers WHERE id = ?", id), "pending");
  EXPECT_EQ(Text("SELECT route_status FROM servers WHERE id = ?", id), "direct");
}

TEST_F(Activation, ActivationInstallsTheVersionRoutesThroughTheShimAndMountsTheServer) {
  // The client file has to exist before the activation, which writes the server into it and
  // records its path in config_path.
  std::string cursor = MakeCursorFile();
  std::string id = Register("acme");
  // This npx starts a real MCP server, because the gateway has to connect to it for the mount.
  // With exec the server takes the place of the shell.
  FakeProgram("npx", std::string("exec '") + CORVD_MCP_FIXTURE_SERVER + "' stdio\n");
  ASSERT_TRUE(vault_->Set(ctx_, "ACME_TOKEN", "t"));
  FakeNpm(0);
  auto r = Do("POST", "/api/servers/" + id + "/activate");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"activated\":true,\"server_id\":\"" + id + "\"}\n");
  // The version comes from the registration, so 2.1.0 is installed and not whatever is newest.
  EXPECT_EQ(ReadFile(argvFile_), "install -g @acme/server@2.1.0\n");
  auto row = R<db::ServerQueries>().GetServer(ctx_, id);
  EXPECT_EQ(row->activation_status, "active");
  EXPECT_EQ(row->route_status, "shim");
  EXPECT_EQ(row->config_path, cursor);
  auto file = base::json::Parse(ReadFile(cursor));
  EXPECT_EQ(file->at("mcpServers").at("acme").at("env").at("CORVD_SERVER_ID").as_string(), id);
  // The green variable is bound to the secret the check found.
  EXPECT_EQ(Text("SELECT secret_ref FROM credential_bindings WHERE server_id = ? AND env_var = 'ACME_TOKEN'", id),
            "$CORVD_SECRET:ACME_TOKEN");
  // The mount may finish after the reply, so this polls for up to 15 seconds, 300 times 50 ms, and
  // the check below decides.
  for (int i = 0; i < 300 && !gw_->Upstreams().ProxyFor(id); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gw_->Upstreams().ProxyFor(id));
}

TEST_F(Activation, AProjectLocalServerIsActivatedWithoutInstallOrClientFiles) {
  std::string cursor = MakeCursorFile();
  FakeNpm(0);
  // The row is inserted directly, with its own command and the client project-local, so no
  // catalogue entry stands behind it.
  Exec(
      "INSERT INTO servers (id, name, client, config_path, transport, command, args, env, conn_status, route_status, "
      "activation_status) VALUES ('pl1', 'proj', 'project-local', '/p/.mcp.json', 'stdio', ?, '[\"stdio\"]', "
      "'{\"MODE\":\"x\"}', 'unknown', 'direct', 'pending')",
      std::string(CORVD_MCP_FIXTURE_SERVER));
  auto r = Do("POST", "/api/servers/pl1/activate");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(std::filesystem::exists(argvFile_));
  // A client file is there to be written, yet it stays as it was, and the route stays direct
  // instead of becoming shim.
  EXPECT_EQ(ReadFile(cursor), R"({"mcpServers":{}})");
  EXPECT_EQ(Text("SELECT activation_status FROM servers WHERE id = 'pl1'"), "active");
  EXPECT_EQ(Text("SELECT route_status FROM servers WHERE id = 'pl1'"), "direct");
  for (int i = 0; i < 300 && !gw_->Upstreams().ProxyFor("pl1"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(gw_->Upstreams().ProxyFor("pl1"));
  EXPECT_EQ(gw_->Upstreams().ConfigFor("pl1")->Env.at("MODE"), "x");
}

TEST_F(Activation, AStoppedInstallKillsThePackageManager) {
  std::string pidFile = home_ / "npm-pid";
  // The script records its own process id and then sleeps far longer than the test allows. sleep
  // is named by its full path, so it is found whatever PATH holds.
  FakeProgram("npm", "echo $$ > '" + pidFile + "'\n/bin/sleep 30\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Waits up to 2 seconds for the id file, so that the cancel reaches an npm that has started.
    // The extra 100 ms give the script time to finish writing and begin its sleep.
    for (int i = 0; i < 100 && !std::filesystem::exists(pidFile); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto [output, err] = server::runGlobalInstall(ctx, "npx", "@acme/server");
  canceller.join();
  EXPECT_TRUE(err);
  // Ten seconds is well short of the 30 second sleep, so a call that merely waited for npm to end
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  pid_t pid = std::stoi(ReadFile(pidFile));
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still exists, so the install must also have collected it.
  EXPECT_NE(::kill(pid, 0), 0) << "the package manager still runs";
  // Commands of no package manager run nothing.
  auto [none, noErr] = server::runGlobalInstall(base::Context::Background(), "docker", "img");
  EXPECT_FALSE(noErr);
  EXPECT_EQ(none, "");
}

}  // namespace
