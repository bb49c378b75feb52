// The entries protect keeps follow the vault: a renamed secret reaches them, each Restore then
// gives back the user's bytes (the credential protect moved resolved, the user's own reference as
// they wrote it), and a Restore whose secret is gone stops for that entry rather than write the
// reference into the file.
#include <chrono>

#include "servers_harness.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

const std::string kCursor = R"({
  "mcpServers": {
    "keyed": {
      "command": "/nonexistent/keyed",
      "args": ["--token=$CORVD_SECRET:mine", "--verbose"],
      "env": {"API_KEY": "sk-live-abcdef123456"}
    }
  }
}
)";

const std::string kClaude = R"({
  "mcpServers": {
    "remote": {
      "type": "http",
      "url": "http://127.0.0.1:9/mcp",
      "headers": {"Authorization": "Bearer tok-0123456789abcdef0123"}
    }
  }
}
)";

class ClientSecrets : public ServersE2E {
 protected:
  std::vector<std::string> SecretNames() {
    std::vector<std::string> out;
    const auto secrets = ApiJSON("GET", "/api/secrets");
    for (const auto& s : secrets.as_array()) out.push_back(Text(s.at("name")));
    return out;
  }
};

TEST_F(ClientSecrets, ARenamedSecretReachesTheKeptEntriesAndEachRestoreGivesBackTheUsersBytes) {
  const std::string cursor = Home() + "/.cursor/mcp.json";
  const std::string claude = Home() + "/.claude.json";
  WriteText(cursor, kCursor);
  WriteText(claude, kClaude);
  Start();
  ASSERT_EQ(Api("POST", "/api/secrets", R"({"name":"mine","value":"v-mine-in-clear"})").status, 201);
  const std::string keyed = IdOf("keyed"), remote = IdOf("remote");
  ASSERT_FALSE(keyed.empty()) << daemon_->Stderr();
  ASSERT_FALSE(remote.empty()) << daemon_->Stderr();
  ASSERT_EQ(Api("POST", "/api/servers/" + keyed + "/protect").status, 200);
  ASSERT_EQ(Api("POST", "/api/servers/" + remote + "/protect").status, 200);
  EXPECT_EQ(Slurp(cursor).find("sk-live-abcdef123456"), std::string::npos);
  EXPECT_EQ(Slurp(claude).find("tok-0123456789abcdef0123"), std::string::npos);

  // Every secret protect made is renamed.
  std::vector<std::string> moved;
  for (const auto& name : SecretNames())
    if (name != "mine") moved.push_back(name);
  ASSERT_EQ(moved.size(), 2u);
  for (const auto& name : moved) {
    ASSERT_EQ(Api("PATCH", "/api/secrets/" + name + "/rename", R"({"name":"renamed_)" + name + "\"}").status, 204);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM client_entries WHERE original LIKE '%CORVD_SECRET:" + name +
                    "' || char(34) || '%'"),
              "0");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM client_entries WHERE original LIKE '%CORVD_SECRET:renamed_" + name + "%'"),
              "1");
  }

  // The server's Restore: the moved credential resolved, the user's own reference as written.
  auto r = Api("POST", "/api/servers/" + keyed + "/proxy-restore");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Slurp(cursor), kCursor);
  // The client's Restore.
  auto ejected = ApiJSON("POST", "/api/clients/claude-code/eject");
  EXPECT_EQ(ejected.at("ejected"), 1) << ejected;
  EXPECT_EQ(Slurp(claude), kClaude);
}

TEST_F(ClientSecrets, ARestoreWhoseSecretIsGoneStopsAndSaysSo) {
  const std::string cursor = Home() + "/.cursor/mcp.json";
  WriteText(cursor, kCursor);
  Start();
  const std::string keyed = IdOf("keyed");
  ASSERT_FALSE(keyed.empty()) << daemon_->Stderr();
  ASSERT_EQ(Api("POST", "/api/servers/" + keyed + "/protect").status, 200);
  const std::string shim = Slurp(cursor);
  auto names = SecretNames();
  ASSERT_EQ(names.size(), 1u);
  ASSERT_EQ(Api("DELETE", "/api/secrets/" + names[0]).status, 204);

  for (const std::string& path :
       {"/api/servers/" + keyed + "/proxy-restore", std::string("/api/clients/cursor/eject")}) {
    auto r = Api("POST", path);
    EXPECT_NE(r.body.find("the vault holds no secret \\\"" + names[0] + "\\\""), std::string::npos)
        << path << ": " << r.status << " " << r.body;
    // Nothing written: never the reference in place of the credential.
    EXPECT_EQ(Slurp(cursor), shim) << path;
  }
  EXPECT_EQ(Query("SELECT routed FROM client_entries WHERE name='keyed'"), "1");
}

}  // namespace
