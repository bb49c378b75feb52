// Upstream servers that close a call's event stream before they answer, reached through the
// real daemon: the official SDK client through /mcp/{id}, and through the shim, gets the
// reply the gateway's client picked up on the resumed stream. One upstream is our own
// closing fixture, the other the SDK's server with an event store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "base/json.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "migrate/migrate.hpp"
#include "peers.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Daemon;
using corvd::testing::TempHome;
using mcp::testing::Child;
namespace json = boost::json;

namespace {

// Writes the server row straight into the daemon's database file, so it has to run before the
// daemon starts. The id doubles as the name, and it is also the last part of the /mcp/{id} route
// the tests call.
void AddRemote(const TempHome& home, const std::string& id, const std::string& url) {
  std::filesystem::create_directories(home.DataDir());
  ::chmod(home.DataDir().c_str(), 0700);
  auto store = db::Open(base::Context::Background(), home.DataDir() + "/corvd.db");
  ASSERT_TRUE(store) << store.error().Message();
  // The migrations create the schema, so they come before the insert.
  ASSERT_TRUE(migrate::RunMigrations((*store)->Write()));
  db::InsertServerParams p;
  p.id = id;
  p.name = id;
  p.client = "e2e";
  p.config_path = "";
  p.transport = "http";
  p.args = db::NullString::Of("[]");
  p.env = db::NullString::Of("{}");
  p.url = db::NullString::Of(url);
  p.conn_status = "unknown";
  p.route_status = "direct";
  auto st = db::ServerQueries((*store)->Write()).InsertServer(base::Context::Background(), p);
  ASSERT_TRUE(st) << st.error().Message();
}

// Holds two upstreams and one daemon that knows both. A test can start calling as soon as SetUp
// has passed, because both routes are mounted by then.
class ResumeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // With SIGPIPE ignored, a write to a child or socket that has already gone fails with EPIPE
    // instead of killing the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // GTEST_SKIP returns from SetUp and the test body does not run, so daemon_ staying null does
    // no harm.
    if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
    auto closing = Child::Start({CORVD_MCP_CLOSING_SERVER, "50"});
    ASSERT_TRUE(closing);
    auto cport = (*closing)->WaitStderr("PORT=");
    ASSERT_TRUE(cport) << (*closing)->Stderr();
    auto sdk = Child::Start({"node", mcp::testing::SourceDir() + "/tests/fixtures/mcp/sdk_resumable_server.mjs"},
                            {{"PORT", "0"}, {"RETRY_MS", "100"}});
    ASSERT_TRUE(sdk);
    auto sport = (*sdk)->WaitStderr("CORVD_TEST_PORT=", 60s);
    ASSERT_TRUE(sport) << (*sdk)->Stderr();
    closing_ = std::move(*closing);
    sdk_ = std::move(*sdk);
    AddRemote(home_, "closing", "http://127.0.0.1:" + *cport + "/mcp");
    AddRemote(home_, "sdkres", "http://127.0.0.1:" + *sport + "/mcp");
    daemon_ = std::make_unique<Daemon>(home_.Path());
    port_ = daemon_->WaitListening();
    ASSERT_GT(port_, 0) << daemon_->Stderr();
    // The space after the id ends the match there, so a longer id with the same beginning cannot
    // satisfy the wait.
    for (const char* id : {"closing", "sdkres"})
      ASSERT_TRUE(daemon_->WaitFor(std::string("gateway: mounted /mcp/") + id + " ", 60s)) << daemon_->Stderr();
  }

  // The SDK client's one call through /mcp/{id}: its JSON line.
  json::value CallOverMcp(const std::string& id, const json::object& call) {
    auto c =
        Child::Start({"node", mcp::testing::SdkClientScript(), "streamable",
                      "http://127.0.0.1:" + std::to_string(port_) + "/mcp/" + id, "call", base::json::Marshal(call)});
    EXPECT_TRUE(c);
    // A null value fails the caller's is_object() check. ASSERT macros cannot be used here, as
    // they need a function returning void.
    if (!c) return nullptr;
    auto v = (*c)->NextJson(60s);
    EXPECT_TRUE(v.is_object()) << (*c)->Stderr() << daemon_->Stderr();
    return v;
  }

  // The SDK client starting the shim for id, with one call step: its result line.
  json::value CallThroughShim(const std::string& id, const json::object& step) {
    json::array steps{step};
    auto c = Child::Start({"node", mcp::testing::SdkShimClientScript(), corvd::testing::BinaryDir() + "/bin/corvd-shim",
                           base::json::Marshal(steps)},
                          {{"CORVD_SERVER_ID", id}, {"XDG_RUNTIME_DIR", ""}, {"HOME", home_.Path()}});
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    // Lines with an "event" member are progress and are skipped. The first other object is the
    // result; anything that is not an object ends the loop as a failure.
    for (;;) {
      auto v = (*c)->NextJson(60s);
      if (!v.is_object() || !v.as_object().contains("event")) {
        EXPECT_TRUE(v.is_object()) << (*c)->Stderr() << daemon_->Stderr();
        return v;
      }
    }
  }

  // Members are destroyed in reverse order: the daemon goes first, then the upstreams it talks to,
  // and the home folder last.
  TempHome home_;
  std::unique_ptr<Child> closing_, sdk_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

TEST_F(ResumeE2E, CallsWhoseUpstreamStreamClosesEarlyAnswerThroughMcpAndTheShim) {
  struct Case {
    const char* server;
    json::object args;
  };
  // Each text is different, so a reply belonging to another case cannot pass for the expected one.
  const Case cases[] = {
      {"closing", {{"text", "cut after priming"}, {"cut", "after-priming"}}},
      {"closing", {{"text", "cut between events"}, {"cut", "between-events"}}},
      {"closing", {{"text", "cut before the reply"}, {"cut", "before-reply"}, {"each", 1}}},
      {"sdkres", {{"text", "from the SDK's server"}}},
  };
  for (const auto& c : cases) {
    std::string want(c.args.at("text").as_string());
    auto viaMcp = CallOverMcp(c.server, {{"name", "say"}, {"arguments", c.args}});
    ASSERT_TRUE(viaMcp.is_object());
    EXPECT_FALSE(viaMcp.as_object().contains("error")) << base::json::Marshal(viaMcp);
    if (viaMcp.as_object().contains("text")) {
      EXPECT_EQ(viaMcp.at("text").as_string(), want) << c.server;
    }
    // at() throws on a missing member, so contains() is asked first; an absent "isError" counts as
    // false.
    EXPECT_EQ(viaMcp.as_object().contains("isError") && viaMcp.at("isError").as_bool(), false)
        << base::json::Marshal(viaMcp);

    // The same tool call in the shim script's own terms: "call" and "args" stand for "name" and
    // "arguments".
    auto viaShim = CallThroughShim(c.server, {{"call", "say"}, {"args", c.args}});
    ASSERT_TRUE(viaShim.is_object());
    ASSERT_TRUE(viaShim.as_object().contains("text")) << base::json::Marshal(viaShim) << daemon_->Stderr();
    EXPECT_EQ(viaShim.at("text").as_string(), want) << c.server;
    EXPECT_FALSE(viaShim.at("isError").as_bool());
  }
  // Checked once after all eight calls, four cases over two routes, since the daemon's stderr
  // covers them all.
  EXPECT_EQ(daemon_->Stderr().find("event stream ended before the reply"), std::string::npos) << daemon_->Stderr();
}

}  // namespace
