// The start-up's reconciliation of a protect or an unprotect cut short between its two writes.
#include "cmd/corvd/protect_reconcile.hpp"

#include <gtest/gtest.h>

#include "db/test_store.hpp"
#include "discovery/descriptor_registry.hpp"
#include "fixtures/clients/client_home.hpp"
#include "fixtures/clients/log_capture.hpp"
#include "server/ops/restore_mark.hpp"

using namespace corvd;

namespace {

// Supplies a store, a shim program and the path of Cursor's global file. AddLaunched sets what the
// database says and Entry what discovery would report, so a test can put the two at odds without
// writing any client file.
class ProtectReconcileTest : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    shim_ = corvd::testing::EnsureShimBesideTestBinary();
    // Cleared before the path is asked for, so registry state from an earlier test in this process
    // cannot shape it.
    discovery::ClearSharedRegistry();
    global_ = discovery::GlobalConfigPath("cursor");
  }
  void TearDown() override {
    discovery::ClearSharedRegistry();
    StoreTest::TearDown();
  }
  // The id doubles as the server's name, so Entry(id, ...) describes the same server. Its launch
  // matches Entry's unshimmed form: "rewired" gives npx with ["-y","pkg-rewired"].
  void AddLaunched(const std::string& id, const std::string& route) {
    AddServer(id, id, route, global_, "stdio", "cursor");
    Exec("UPDATE servers SET command = 'npx', args = ?, env = ? WHERE id = ?", R"(["-y","pkg-)" + id + R"("])",
         R"({"MODE":"on"})", id);
  }
  // As discovery reads an entry of a file.
  discovery::DiscoveredServer Entry(const std::string& name, const std::string& file, bool shim,
                                    const std::string& client = "cursor") {
    discovery::DiscoveredServer s{.Name = name, .Client = client, .ConfigPath = file, .Transport = "stdio"};
    if (shim) {
      s.Command = shim_;
      s.Args = std::vector<std::string>{"--server", name};
    } else {
      s.Command = "npx";
      s.Args = std::vector<std::string>{"-y", "pkg-" + name};
    }
    return s;
  }
  std::string Route(const std::string& id) { return Text("SELECT route_status FROM servers WHERE id = ?", id); }

  corvd::testing::ClientHome home_;
  corvd::testing::LogCapture log_;
  std::string shim_, global_;
};

// The rows cover the pairings of route, entry and restore mark, and one call sees them all, so
// settling one row must not disturb another.
TEST_F(ProtectReconcileTest, EachHalfDoneProtectIsSettledTheWayItsFileSays) {
  ASSERT_FALSE(global_.empty());
  AddLaunched("rewired", "direct");       // a protect killed after it rewired the file
  AddLaunched("project-only", "direct");  // the ruleset injection's entry in a project file
  AddLaunched("put-back", "shim");        // an unprotect killed after it put the entry back
  AddLaunched("not-yet", "shim");         // an unprotect killed before it wrote the file
  AddLaunched("rewritten", "shim");       // a client rewrote a protected entry: not this step's
  AddLaunched("proxied", "proxied");      // reaches the gateway through a shim entry of its own
  // The mark is all that separates "put-back" from "rewritten": both rows say shim and both
  // entries start npx, yet only the marked one may become direct.
  for (const char* id : {"put-back", "not-yet"}) ASSERT_TRUE(server::MarkRestoring(*db_, ctx_, id));

  cmd::reconcileProtection(
      ctx_, *db_,
      {Entry("rewired", global_, true), Entry("project-only", "/p/.mcp.json", true, "project-local"),
       Entry("put-back", global_, false), Entry("not-yet", global_, true), Entry("rewritten", global_, false),
       Entry("proxied", global_, true)});

  EXPECT_EQ(Route("rewired"), "shim");
  // Marking the row protected must also fill the orig_ columns from the launch it held, or the
  // server's own command would be lost.
  EXPECT_EQ(Text("SELECT orig_command || ' ' || orig_args || ' ' || orig_env FROM servers WHERE id = 'rewired'"),
            R"(npx ["-y","pkg-rewired"] {"MODE":"on"})");
  EXPECT_TRUE(log_.Has("corvd: protect reconciliation: \"rewired\" in " + global_ +
                       " starts the shim but its row said unprotected (a protect was cut short); marked protected"))
      << log_.Text();
  // Its entry starts the shim too, but under another client and in a file that is not the row's
  // global one, so it proves nothing about this row.
  EXPECT_EQ(Route("project-only"), "direct");
  EXPECT_EQ(Route("put-back"), "direct");
  EXPECT_TRUE(log_.Has("corvd: protect reconciliation: \"put-back\" has its own entry back in " + global_ +
                       " but its row said protected (an unprotect was cut short); marked unprotected"))
      << log_.Text();
  EXPECT_EQ(Route("not-yet"), "shim");
  EXPECT_TRUE(
      log_.Has("corvd: protect reconciliation: the unprotect of \"not-yet\" was cut short before its entry "
               "was put back; it stays protected"))
      << log_.Text();
  EXPECT_EQ(Route("rewritten"), "shim");
  EXPECT_EQ(Route("proxied"), "proxied");
  // Both marks are gone, also that of "not-yet", whose route did not change; a mark left behind
  // would make a later start treat a settled row as cut short.
  EXPECT_TRUE(server::RestoringIds(db_->Read(), ctx_).empty());

  // Settled: a second start finds nothing to do.
  const std::string before = log_.Text();
  // Rows and entries now agree, so equal log text means that not one line was added.
  cmd::reconcileProtection(ctx_, *db_, {Entry("rewired", global_, true), Entry("put-back", global_, false)});
  EXPECT_EQ(log_.Text(), before);
  EXPECT_EQ(Route("put-back"), "direct");
}

// Marks act as a set: "a" is marked twice yet listed once, and a single unmark removes it.
TEST_F(ProtectReconcileTest, MarksComeAndGo) {
  ASSERT_TRUE(server::MarkRestoring(*db_, ctx_, "a"));
  ASSERT_TRUE(server::MarkRestoring(*db_, ctx_, "b"));
  ASSERT_TRUE(server::MarkRestoring(*db_, ctx_, "a"));
  EXPECT_EQ(server::RestoringIds(db_->Read(), ctx_), (std::vector<std::string>{"a", "b"}));
  server::UnmarkRestoring(*db_, ctx_, "a");
  EXPECT_EQ(server::RestoringIds(db_->Read(), ctx_), (std::vector<std::string>{"b"}));
  server::ClearRestoring(*db_, ctx_);
  EXPECT_TRUE(server::RestoringIds(db_->Read(), ctx_).empty());
}

}  // namespace
