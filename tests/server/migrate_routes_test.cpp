// Moving plain credentials of a server into the vault: the scans, the migration and its
// refusals, the client file and the bindings it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "server/config_env.hpp"
#include "vault_fixture.hpp"

using namespace corvd;

namespace {

// Plain credentials are moved out of server rows and client files through the REST routes, and the
// result is read back from every place it touches: the vault, the row's env, the client file, its
// .bak copy and the credential bindings. A test first sets up the file and the row, then calls a
// scan or the migration. Slurp returns a file's exact bytes, so that an untouched file or a backup
// can be compared whole. The last test checks on its own the helper that looks for plain values in
// a client file.
std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test has one client file in a temporary directory of its own. SetUp only fixes the path, so
// the file doesn't exist until WriteFile is called.
class Migrate : public corvd::testing::VaultRoutesTest {
 protected:
  void SetUp() override {
    VaultRoutesTest::SetUp();
    file_ = files_ / "claude_desktop_config.json";
  }
  // Replaces the whole file, so a second call must repeat the entries that should stay. The
  // temporary stream closes at the end of the statement, and the text is in place before the next
  // request.
  void WriteFile(const std::string& text) { std::ofstream(file_, std::ios::binary | std::ios::trunc) << text; }
  // A server whose client file entry and stored row both hold env.
  void AddListed(const std::string& id, const std::string& name, const std::string& route, const std::string& env) {
    // Only the row is filled here. The test's own WriteFile must hold an entry under the same name
    // for the file side to be found.
    AddServer(id, name, route, file_, route == "proxied" ? "http" : "stdio", "claude-desktop");
    SetEnv(id, env);
  }
  // Returns the reply body and hands the status out through the pointer, which may be left null.
  std::string Migrate_(const std::string& body, int* status = nullptr) {
    auto r = Do("POST", "/api/migrate/server", body);
    if (status) *status = r.status;
    return r.body;
  }

  corvd::testing::TempDir files_{"clientfiles"};
  std::string file_;
};

TEST_F(Migrate, ScanMasksPlainValuesAndMarksReferences) {
  WriteFile(R"({"mcpServers":{"remote":{"url":"http://x","env":{"API_KEY":"abcdefghi","MODE":"x"}}}})");
  // OLD is a reference under the second accepted prefix and is missing from the file, so it can
  // only be reported from the row.
  AddListed("r1", "remote", "proxied", R"({"API_KEY":"abcdefghi","MODE":"x","OLD":"$QUILLMERE_SECRET:o"})");
  // Without a client file the stored row alone decides what is plain.
  AddServer("n1", "no-file", "direct", "");
  SetEnv("n1", R"({"EIGHT":"12345678"})");
  AddServer("v1", "vaulted", "direct", "");
  SetEnv("v1", R"({"K":"$CORVD_SECRET:k"})");
  AddServer("bad", "broken", "direct", "");
  // The value is a number, not a string, so this env can't be read; the scan passes over the
  // server instead of failing as a whole.
  SetEnv("bad", R"({"K":1})");
  // The stored row still has a plain value, but the file no longer does.
  AddListed("h1", "hand-edited", "proxied", R"({"TOKEN":"plain-token-value"})");
  // Written again with both entries: "remote" has to stay plain in the file while "hand-edited"
  // already holds a reference.
  WriteFile(R"({"mcpServers":{"remote":{"url":"http://x","env":{"API_KEY":"abcdefghi","MODE":"x"}},)"
            R"("hand-edited":{"url":"http://y","env":{"TOKEN":"$CORVD_SECRET:t"}}}})");

  auto r = Do("GET", "/api/migrate/scan");
  ASSERT_EQ(r.status, 200);
  auto list = r.JSON().as_array();
  // Two of five servers are left: v1 holds only a reference, bad has an unreadable env, and h1 is
  // plain in its row but not in its file.
  ASSERT_EQ(list.size(), 2u) << r.body;
  EXPECT_EQ(list[0].at("server_name").as_string(), "no-file");
  // Eight characters are hidden completely. The nine of "abcdefghi" below show three at each end,
  // as "abc...ghi".
  EXPECT_EQ(list[0].at("env_vars").as_array()[0].at("masked").as_string(), "***");
  EXPECT_EQ(list[1].at("server_name").as_string(), "remote");
  // Gathered by name, so the checks don't depend on the order of the variables in the reply.
  std::map<std::string, std::pair<std::string, bool>> vars;
  for (const auto& v : list[1].at("env_vars").as_array())
    vars[std::string(v.at("name").as_string())] = {std::string(v.at("masked").as_string()),
                                                   v.at("already_in_vault").as_bool()};
  EXPECT_EQ(vars["API_KEY"], std::make_pair(std::string("abc...ghi"), false));
  EXPECT_EQ(vars["MODE"], std::make_pair(std::string("***"), false));
  // A reference is not a credential, so it is shown unmasked and flagged as being in the vault.
  EXPECT_EQ(vars["OLD"], std::make_pair(std::string("$QUILLMERE_SECRET:o"), true));
  EXPECT_EQ(r.body.find("abcdefghi"), std::string::npos);

  // 204 means that there is nothing to move, as distinct from the 404 of an unknown server.
  EXPECT_EQ(Do("GET", "/api/servers/v1/env-scan").status, 204);
  EXPECT_EQ(Do("GET", "/api/servers/h1/env-scan").status, 204);
  auto missing = Do("GET", "/api/servers/nope/env-scan");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"server not found\"}\n");
}

TEST_F(Migrate, RefusalsComeBeforeAnythingIsStored) {
  // Only "direct" has an entry in the file; the other servers are refused on their rows alone.
  WriteFile(R"({"mcpServers":{"direct":{"command":"x","env":{"A":"plain-value-1"}}}})");
  AddServer("s1", "remote", "proxied", "");
  SetEnv("s1", R"({"A":"plain-value-1","R":"$CORVD_SECRET:r"})");
  AddServer("noenv", "noenv", "proxied", "");
  AddServer("bad", "bad", "proxied", "");
  SetEnv("bad", R"({"A":1})");
  AddListed("direct", "direct", "direct", R"({"A":"plain-value-1"})");
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"", 400, "invalid request body\n"},
      {R"({"env_vars":["A"]})", 400, "server_id is required\n"},
      {R"({"server_id":"s1","env_vars":[]})", 400, "env_vars must be non-empty\n"},
      {R"({"server_id":"nope","env_vars":["A"]})", 404, "server not found\n"},
      {R"({"server_id":"noenv","env_vars":["A"]})", 400, "server has no env block\n"},
      {R"({"server_id":"s1","env_vars":["A","B"]})", 400, "env var \"B\" not found in server config\n"},
      {R"({"server_id":"s1","env_vars":["A","R"]})", 400, "env var \"R\" is already a vault reference\n"},
      // A directly started server is protected only for a request that passes these checks.
      {R"({"server_id":"direct","env_vars":["B"]})", 400, "env var \"B\" not found in server config\n"},
  };
  for (const auto& c : cases) {
    // Reset for each row, so that a status left by the row before can't satisfy the check.
    int status = 0;
    EXPECT_EQ(Migrate_(c.body, &status), c.reply) << c.body;
    EXPECT_EQ(status, c.status) << c.body;
  }
  int status = 0;
  // Only the start is compared, as the rest is the parser's own wording. The status is 500 and not
  // 400 because the stored row is at fault, not the request.
  EXPECT_TRUE(Migrate_(R"({"server_id":"bad","env_vars":["A"]})", &status).starts_with("malformed env JSON: "));
  EXPECT_EQ(status, 500);
  // Two of the refused requests name a valid A before the bad name. No secret at all shows that
  // the whole list is checked before the first value is stored.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM secrets"), 0);
  EXPECT_FALSE(std::filesystem::exists(file_ + ".bak"));
  // The refused request for this server must not have switched it to a protected route either.
  EXPECT_EQ(Text("SELECT route_status FROM servers WHERE id = 'direct'"), "direct");

  // Rebuilds the routes without a vault. Migration and the full scan then say so, while the scan
  // of a single server answers 204 even though the row of s1 still has a plain A.
  Build(false);
  EXPECT_EQ(Migrate_(R"({"server_id":"s1","env_vars":["A"]})", &status), "vault not initialized\n");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(Do("GET", "/api/migrate/scan").body, "vault not initialized\n");
  EXPECT_EQ(Do("GET", "/api/servers/s1/env-scan").status, 204);
}

TEST_F(Migrate, ProxiedServerMovesIntoTheVaultAndTheFileFollows) {
  WriteFile(
      R"({"mcpServers":{"My Server":{"url":"http://x","env":{"API_KEY":"abcdefghi","MODE":"x","HAND":"kept"}}},"other":1})");
  AddListed("r1", "My Server", "proxied", R"({"MODE":"x","API_KEY":"abcdefghi"})");
  // Kept to compare with the backup, which must hold the file as it was before the rewrite.
  const std::string before = Slurp(file_);
  int status = 0;
  EXPECT_EQ(Migrate_(R"({"server_id":"r1","env_vars":["API_KEY"]})", &status),
            "{\"migrated\":[\"API_KEY\"],\"server_id\":\"r1\"}\n");
  ASSERT_EQ(status, 200);
  // The secret's name is the cleaned server name, "_" and the variable: "My Server" and API_KEY
  // give My_Server_API_KEY.
  EXPECT_EQ(SecretValue("My_Server_API_KEY"), "abcdefghi");
  // The env is written anew with its names in order: MODE stood first in the stored text. It was
  // not asked for and stays plain.
  EXPECT_EQ(Text("SELECT env FROM servers WHERE id = 'r1'"),
            R"({"API_KEY":"$CORVD_SECRET:My_Server_API_KEY","MODE":"x"})");
  EXPECT_EQ(Slurp(file_ + ".bak"), before);
  auto doc = base::json::Parse(Slurp(file_));
  ASSERT_TRUE(doc);
  const auto& env = doc->at("mcpServers").at("My Server").at("env").as_object();
  EXPECT_EQ(env.at("API_KEY").as_string(), "$CORVD_SECRET:My_Server_API_KEY");
  EXPECT_EQ(env.at("MODE").as_string(), "x");
  // A member edited into the file by hand stays.
  EXPECT_EQ(env.at("HAND").as_string(), "kept");
  // Members outside the server list survive the rewrite.
  EXPECT_EQ(doc->at("other").as_int64(), 1);
  // No ruleset on the row: the binding belongs to the server itself.
  EXPECT_EQ(Text("SELECT secret_ref FROM credential_bindings WHERE server_id = 'r1' AND env_var = 'API_KEY' "
                 "AND ruleset_id IS NULL"),
            "$CORVD_SECRET:My_Server_API_KEY");

  auto scan = Do("GET", "/api/servers/r1/env-scan");
  ASSERT_EQ(scan.status, 200);
  auto vars = scan.JSON().at("env_vars").as_array();
  // The moved API_KEY is no longer offered here. The scan of all servers differs, as it lists
  // references too and flags them.
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(vars[0].at("name").as_string(), "MODE");

  // Another migration of the same name with a new value never re-keys what the old name holds
  // (another server may share it): the value takes a name of its own and the one binding follows.
  SetEnv("r1", R"({"API_KEY":"new-value-123","MODE":"x"})");
  // The 12 characters are exactly {"migrated": and tell success from an error text; the details
  // follow from the vault below.
  EXPECT_EQ(Migrate_(R"({"server_id":"r1","env_vars":["API_KEY"]})", &status).substr(0, 12), "{\"migrated\":");
  EXPECT_EQ(SecretValue("My_Server_API_KEY"), "abcdefghi");
  // My_Server_API_KEY is taken by a different value, so the cleaned server name is appended once
  // more: My_Server_API_KEY_My_Server.
  EXPECT_EQ(SecretValue("My_Server_API_KEY_My_Server"), "new-value-123");
  // Still one row: the binding now points at the new name and no second one has joined it.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM credential_bindings WHERE server_id = 'r1'"), 1);
  EXPECT_EQ(Text("SELECT secret_ref FROM credential_bindings WHERE server_id = 'r1' AND env_var = 'API_KEY'"),
            "$CORVD_SECRET:My_Server_API_KEY_My_Server");
}

TEST_F(Migrate, ProtectedServerKeepsItsShimEntryWhole) {
  // The entry starts the shim and holds none of the server's credentials, so TOKEN exists only in
  // the row.
  const std::string shim =
      R"({"mcpServers":{"dev/box":{"args":["--server-id","p1"],"command":"/opt/corvd-shim","env":{"CORVD_CLIENT":"claude-desktop","CORVD_SERVER_ID":"p1"}}}})";
  WriteFile(shim);
  AddListed("p1", "dev/box", "shim", R"({"TOKEN":"secret-token-value"})");
  // The shim's own two variables count as plain values, so this check alone would speak for a
  // rewrite. The unchanged file below shows that the migration leaves a shim entry as it is all
  // the same.
  EXPECT_TRUE(server::configEnvBlockExists(file_, "dev/box", "claude-desktop"));
  int status = 0;
  Migrate_(R"({"server_id":"p1","env_vars":["TOKEN"]})", &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(SecretValue("dev_box_TOKEN"), "secret-token-value");
  EXPECT_EQ(Slurp(file_), shim);
  // A backup belongs to a rewrite; without one there must be none.
  EXPECT_FALSE(std::filesystem::exists(file_ + ".bak"));
  EXPECT_EQ(Text("SELECT secret_ref FROM credential_bindings WHERE server_id = 'p1'"), "$CORVD_SECRET:dev_box_TOKEN");
}

TEST_F(Migrate, ServerWithoutAFileMigratesOnItsRowAlone) {
  AddServer("c1", "Café", "direct", "");
  SetEnv("c1", R"({"A":"value-a-123","B":"value-b-123","C":"keep-me-123"})");
  int status = 0;
  // The reply keeps the order of the request, B before A, while the row below is written in name
  // order.
  EXPECT_EQ(Migrate_(R"({"server_id":"c1","env_vars":["B","A"]})", &status),
            "{\"migrated\":[\"B\",\"A\"],\"server_id\":\"c1\"}\n");
  ASSERT_EQ(status, 200);
  // Two underscores: one stands for the "é", the other joins the server name and the variable.
  EXPECT_EQ(SecretValue("Caf__A"), "value-a-123");
  EXPECT_EQ(Text("SELECT env FROM servers WHERE id = 'c1'"),
            R"({"A":"$CORVD_SECRET:Caf__A","B":"$CORVD_SECRET:Caf__B","C":"keep-me-123"})");
}

TEST_F(Migrate, NestedServersPathIsNotFollowed) {
  // The list lies under "mcp", but it is looked for as a "servers" key at the top level and so
  // isn't found.
  WriteFile(R"({"mcp":{"servers":{"oc":{"command":"x","env":{"K":"plain-value-9"}}}}})");
  AddServer("o1", "oc", "shim", file_, "stdio", "openclaw");
  SetEnv("o1", R"({"K":"plain-value-9"})");
  // The row still has a plain K. As the server has a client file and no plain value is found
  // there, neither scan offers it.
  EXPECT_EQ(Do("GET", "/api/servers/o1/env-scan").status, 204);
  EXPECT_EQ(Do("GET", "/api/migrate/scan").body, "[]\n");
  int status = 0;
  // The order of the steps shows here: the vault is written first, then the file, and the row
  // comes after it. A failure at the file leaves the secret stored and the row plain.
  EXPECT_EQ(Migrate_(R"({"server_id":"o1","env_vars":["K"]})", &status),
            "config rewrite failed (vault writes succeeded — safe to retry): rewriteConfigEnv: no \"servers\" key in "
            "config\n");
  EXPECT_EQ(status, 500);
  // The secret stays; the row is unchanged, so a retry stores it again.
  EXPECT_EQ(SecretValue("oc_K"), "plain-value-9");
  EXPECT_EQ(Text("SELECT env FROM servers WHERE id = 'o1'"), R"({"K":"plain-value-9"})");
}

TEST(ConfigEnvBlock, PlainValuesInTheEntryDecide) {
  corvd::testing::TempDir dir("envblock");
  const std::string path = dir / "c.json";
  struct Case {
    std::string text;
    bool plain;
  };
  // A value that is not a string counts as plain, and both reference prefixes count as references.
  // An empty or absent env, another server's entry, a list of the wrong type and text that isn't
  // JSON all give false, not an error.
  const std::vector<Case> cases = {
      {R"({"mcpServers":{"s":{"env":{"A":"v"}}}})", true},
      {R"({"mcpServers":{"s":{"env":{"A":1}}}})", true},
      {R"({"mcpServers":{"s":{"env":{"A":"$CORVD_SECRET:a","B":"$QUILLMERE_SECRET:b"}}}})", false},
      {R"({"mcpServers":{"s":{"env":{}}}})", false},
      {R"({"mcpServers":{"s":{"command":"x"}}})", false},
      {R"({"mcpServers":{"t":{"env":{"A":"v"}}}})", false},
      {R"({"mcpServers":[]})", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    EXPECT_EQ(server::configEnvBlockExists(path, "s", "claude-desktop"), c.plain) << c.text;
  }
  EXPECT_FALSE(server::configEnvBlockExists(dir / "missing.json", "s", "claude-desktop"));
  // The client decides which key is searched: the same file has a plain value under "servers" for
  // vscode and nothing under "mcpServers" for claude-desktop.
  std::ofstream(path, std::ios::trunc) << R"({"servers":{"s":{"env":{"A":"v"}}}})";
  EXPECT_TRUE(server::configEnvBlockExists(path, "s", "vscode"));
  EXPECT_FALSE(server::configEnvBlockExists(path, "s", "claude-desktop"));
}

}  // namespace
