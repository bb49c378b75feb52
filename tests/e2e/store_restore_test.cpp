// The Restores and the removal of protected servers over a store that cannot be written: each
// answers why and leaves the client's file as it was, and none reports success.
#include <csignal>

#include "servers_harness.hpp"
#include "support/file_size_limit.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;

TEST_F(ServersE2E, RestoresAndRemovalOverAStoreThatCannotBeWrittenChangeNoFile) {
  const std::string cursor = Home() + "/.cursor/mcp.json";
  WriteText(cursor,
            R"({"mcpServers":{"alpha":{"command":"/nonexistent/alpha"},"beta":{"command":"/nonexistent/beta"}}})");
  // A write over the limit then fails instead of ending the daemon (the disposition is inherited).
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  Start();
  std::signal(SIGXFSZ, oldHandler);
  const std::string alpha = IdOf("alpha"), beta = IdOf("beta");
  ASSERT_FALSE(alpha.empty()) << daemon_->Stderr();
  ASSERT_FALSE(beta.empty()) << daemon_->Stderr();
  for (const auto& id : {alpha, beta}) ASSERT_EQ(Api("POST", "/api/servers/" + id + "/protect").status, 200);
  const std::string rewired = Slurp(cursor);

  // Small files (the client's) can still be written; the store's log, whose first page ends past
  // 4 KiB, cannot.
  ASSERT_TRUE(LimitFileSizeOf(daemon_->Pid(), 4096));
  auto restore = Api("POST", "/api/servers/" + alpha + "/proxy-restore");
  EXPECT_EQ(restore.status, 500) << restore.body;
  EXPECT_NE(restore.body.find("store: mark the restore: "), std::string::npos) << restore.body;
  // A client's Restore gives back all of its places or none.
  auto eject = Api("POST", "/api/clients/cursor/eject");
  EXPECT_EQ(eject.status, 500) << eject.body;
  EXPECT_NE(eject.body.find("store: mark the restore: "), std::string::npos) << eject.body;
  for (const char* query : {"", "?action=restore_direct"}) {
    auto removed = Api("DELETE", "/api/servers/" + beta + query);
    EXPECT_EQ(removed.status, 500) << query << ": " << removed.body;
  }
  EXPECT_EQ(Slurp(cursor), rewired);
  EXPECT_EQ(Column("alpha", "route_status"), "shim");
  EXPECT_EQ(Column("beta", "route_status"), "shim");
  const std::string err = daemon_->Stderr();
  for (const std::string& line :
       {"rest: POST /api/servers/" + alpha + "/proxy-restore: 500 ", "rest: DELETE /api/servers/" + beta + ": 500 "}) {
    auto at = err.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << err;
    EXPECT_NE(err.substr(at, err.find('\n', at) - at).find(" (cause: "), std::string::npos) << line;
  }

  // Once the store can be written again, the same calls do what they say.
  ASSERT_TRUE(LimitFileSizeOf(daemon_->Pid(), 0));
  auto restored = Api("POST", "/api/servers/" + alpha + "/proxy-restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(Text(Entries(cursor).at("alpha").at("command")), "/nonexistent/alpha");
  EXPECT_EQ(Column("alpha", "route_status"), "direct");
  ASSERT_EQ(Api("DELETE", "/api/servers/" + beta).status, 200);
  EXPECT_FALSE(Entries(cursor).contains("beta"));
  EXPECT_EQ(IdOf("beta"), "");
}
