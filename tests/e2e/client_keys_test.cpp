// A vault reference stands for its own value only: Claude Code's protected entry, whose key went
// into the vault, and Cursor's entry of the same program with another account's key are two
// servers, each run with its own key, and each client's Restore writes back its own key; the
// same for a remote entry's bearer header, found at a start.

#include "echo_served.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

const std::string kKeyA = "sk-live-accountA0123456789abcdef";
const std::string kKeyB = "sk-live-accountB9876543210fedcba";

class ClientKeys : public EchoServedE2E {
 protected:
  void SetUp() override {
    EchoServedE2E::SetUp();
    if (IsSkipped()) return;
    keys_ = Home() + "/keys.log";
  }
  // One program for both clients: it notes the key it was started with, then serves.
  boost::json::object Entry(const std::string& key) {
    boost::json::array args{"-c", "printf '%s\\n' \"$API_KEY\" >> '" + keys_ + "'; exec \"$1\" stdio", "sh",
                            mcp::testing::FixtureServer()};
    return {{"command", "/bin/sh"}, {"args", std::move(args)}, {"env", {{"API_KEY", key}}}};
  }
  std::string File(const boost::json::object& db) {
    return base::json::Marshal(boost::json::object{{"mcpServers", {{"db", db}}}}) + "\n";
  }
  std::string PlaceOf(const std::string& client) {
    return Query("SELECT server_id FROM client_entries WHERE client='" + client + "' AND name='db'");
  }
  bool Started(const std::string& key) { return Slurp(keys_).find(key + "\n") != std::string::npos; }

  std::string keys_;
};

TEST_F(ClientKeys, AnotherAccountsKeyBesideAVaultedOneIsAnotherServer) {
  const std::string claude = Home() + "/.claude.json", cursor = Home() + "/.cursor/mcp.json";
  WriteText(claude, File(Entry(kKeyA)));
  WriteText(cursor, R"({"mcpServers": {}})");
  Start();
  const std::string ours = IdOf("db");
  ASSERT_FALSE(ours.empty()) << daemon_->Stderr();
  ASSERT_EQ(Api("POST", "/api/servers/" + ours + "/protect").status, 200);
  ASSERT_NE(Column("db", "env").find("$CORVD_SECRET:"), std::string::npos) << Column("db", "env");

  // The user adds Cursor's entry of the same program, with another account's key, while corvd runs.
  ASSERT_EQ(NotServed(ours), "");
  ASSERT_TRUE(Started(kKeyA)) << Slurp(keys_);
  fs::remove(keys_);
  const std::string cursorText = File(Entry(kKeyB));
  WriteText(cursor, cursorText);
  ASSERT_TRUE(Eventually([&] { return !PlaceOf("cursor").empty(); }, 30s)) << daemon_->Stderr();
  const std::string theirs = PlaceOf("cursor");
  EXPECT_NE(theirs, ours);
  EXPECT_EQ(PlaceOf("claude-code"), ours);

  // Each runs with its own key: Cursor's server is started with Cursor's, never with Claude Code's.
  EXPECT_EQ(NotServed(theirs), "");
  EXPECT_TRUE(Started(kKeyB) && !Started(kKeyA)) << Slurp(keys_);
  EXPECT_EQ(NotServed(ours), "");

  // Cursor's Rewire keeps Cursor's key, and its Restore writes Cursor's own key back.
  fs::remove(keys_);
  ASSERT_EQ(Api("POST", "/api/servers/" + theirs + "/protect").status, 200);
  EXPECT_EQ(Slurp(cursor).find(kKeyB), std::string::npos);
  EXPECT_EQ(NotServed(theirs), "");
  EXPECT_FALSE(Started(kKeyA)) << Slurp(keys_);
  auto r = ApiJSON("POST", "/api/clients/cursor/eject");
  EXPECT_EQ(r.at("ejected"), 1) << r;
  EXPECT_EQ(ParseJSON(Slurp(cursor)), ParseJSON(cursorText));
  EXPECT_EQ(Slurp(cursor).find(kKeyA), std::string::npos);
  // And Claude Code's gives back Claude Code's.
  r = ApiJSON("POST", "/api/clients/claude-code/eject");
  EXPECT_EQ(r.at("ejected"), 1) << r;
  EXPECT_EQ(ParseJSON(Slurp(claude)), ParseJSON(File(Entry(kKeyA))));
}

TEST_F(ClientKeys, AnotherBearerBesideAVaultedOneIsAnotherServer) {
  const std::string claude = Home() + "/.claude.json", cursor = Home() + "/.cursor/mcp.json";
  auto remote = [](const std::string& token) {
    return boost::json::object{
        {"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}, {"headers", {{"Authorization", "Bearer " + token}}}};
  };
  const std::string tokA = "tok-0123456789abcdef0123", tokB = "tok-fedcba9876543210fedc";
  WriteText(claude, File(remote(tokA)));
  WriteText(cursor, R"({"mcpServers": {}})");
  Start();
  const std::string ours = IdOf("db");
  ASSERT_FALSE(ours.empty()) << daemon_->Stderr();
  ASSERT_EQ(Api("POST", "/api/servers/" + ours + "/protect").status, 200);
  ASSERT_EQ(Query("SELECT instr(headers, '" + tokA + "') FROM servers WHERE id='" + ours + "'"), "0");

  // Added while corvd is stopped: the start reads it.
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->WaitExit(30s), 0) << daemon_->Stderr();
  const std::string cursorText = File(remote(tokB));
  WriteText(cursor, cursorText);
  Start();
  const std::string theirs = PlaceOf("cursor");
  ASSERT_FALSE(theirs.empty()) << daemon_->Stderr();
  EXPECT_NE(theirs, ours);
  EXPECT_NE(Query("SELECT instr(headers, '" + tokB + "') FROM servers WHERE id='" + theirs + "'"), "0");

  ASSERT_EQ(Api("POST", "/api/servers/" + theirs + "/protect").status, 200);
  EXPECT_EQ(Slurp(cursor).find(tokB), std::string::npos);
  auto r = ApiJSON("POST", "/api/clients/cursor/eject");
  EXPECT_EQ(r.at("ejected"), 1) << r;
  EXPECT_EQ(ParseJSON(Slurp(cursor)), ParseJSON(cursorText));
  r = ApiJSON("POST", "/api/clients/claude-code/eject");
  EXPECT_EQ(r.at("ejected"), 1) << r;
  EXPECT_EQ(ParseJSON(Slurp(claude)), ParseJSON(File(remote(tokA))));
}

}  // namespace
