// The approval routes over a real interception engine and store, the shim's configuration
// route and the identity key set.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.hpp"
#include "db/test_store.hpp"
#include "gateway/gateway.hpp"
#include "http/response_writer.hpp"
#include "hub/hub.hpp"
#include "identity/cgp_keys.hpp"
#include "intercept/engine.hpp"
#include "notify/notifier.hpp"
#include "policy/engine.hpp"
#include "server/server.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

// Runs the approval, shim configuration and key set routes over a real interception engine and
// gateway. Build wires them into a server, and a test can call it again for a server without a
// gateway or with a key store. Hold parks a call on a second thread; a test then lists or decides
// it, and the future yields the decision the engine gave. The notifier does nothing, so the hub
// can be built without sending notifications.
class NoNotifier : public notify::Notifier {
 public:
  void SendApprovalNotification(const notify::ApprovalNotice&, int) override {}
  void SendDenyNotification(std::string_view, std::string_view, std::string_view) override {}
  void SendNewProjectNotification(std::string_view) override {}
};

struct Reply {
  int status = 0;
  std::string body;
  std::string contentType;
};

class Approvals : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    engine_ = std::make_unique<intercept::InterceptionEngine>(&db_->Write(), 10s);
    gw_ = std::make_unique<gateway::Gateway>(gateway::Dependencies{.policy = policy_,
                                                                   .intercept = engine_.get(),
                                                                   .dbWrite = db_->Write(),
                                                                   .logger = [](std::string_view) {},
                                                                   .version = "test",
                                                                   .integrity = integrity_});
    hub_ = std::make_shared<hub::Hub>(std::make_shared<NoNotifier>());
    Build(gw_.get());
  }
  void TearDown() override {
    // The server was given plain pointers to the gateway and the engine, so the router and the
    // server are dropped before the gateway is.
    router_.reset();
    srv_.reset();
    gw_.reset();
    StoreTest::TearDown();
  }
  // With a null gw the integrity store, policy, engine and keys all stay unset, and a given keys
  // is ignored. keys is passed on as a plain pointer, so the caller must keep the key store alive
  // until this server is gone.
  void Build(gateway::Gateway* gw, identity::CGPKeyStore* keys = nullptr) {
    server::Deps deps;
    deps.version = "1.0.0";
    deps.database = db_.get();
    deps.gateway = gw;
    if (gw) {
      deps.integrity = *integrity_;
      deps.policy = &policy_;
      deps.intercept = engine_.get();
      deps.cgpKeys = keys;
    }
    deps.hub = hub_;
    auto [router, srv] = server::New(std::move(deps));
    router_ = std::move(router);
    srv_ = std::move(srv);
  }
  Reply Do(const std::string& method, const std::string& target, std::string body = {}) {
    auto req = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(req);
    // There is no connection to supply the host and the peer address, so they are filled in by
    // hand.
    req->host = "localhost";
    req->peer.remoteAddr = "127.0.0.1:1";
    http::ResponseRecorder rec;
    router_->ServeHTTP(rec, *req);
    // A recorded status of 0 means that the handler set none, which counts as 200.
    return {rec.status == 0 ? 200 : rec.status, rec.body, std::string(rec.headers.Get("Content-Type"))};
  }
  // Holds a call in the engine from a thread of its own; returns its reference.
  std::string Hold(std::future<intercept::Decision>& out) {
    intercept::PendingApproval a;
    a.Ref = engine_->NextRef();
    a.ServerID = "fx";
    a.ToolName = "echo";
    a.Arguments = R"({"message":"x"})";
    a.CreatedAt = std::chrono::system_clock::now();
    a.ExpiresAt = a.CreatedAt + 10s;
    // The lambda copies a, because this function returns while Park may still be waiting for a
    // decision.
    out = std::async(std::launch::async, [this, a] { return engine_->Park(base::Context::Background(), a); });
    // Polls for up to 2.5 seconds, 500 times 5 ms, so that the call is pending before the caller
    // uses its reference. On a timeout it returns the reference all the same, and the caller's own
    // checks have to fail. It waits for any pending call, so it would not wait for a second one
    // while the first is still held.
    for (int i = 0; i < 500 && engine_->ListPending().empty(); ++i) std::this_thread::sleep_for(5ms);
    return a.Ref;
  }

  // The policy, the engine and the integrity store are declared before the gateway and the server,
  // so they are destroyed after them.
  policy::PolicyEngine policy_;
  std::unique_ptr<intercept::InterceptionEngine> engine_;
  // Shared by the gateway and the REST server, as the daemon shares it.
  std::shared_ptr<gateway::IntegrityStore> integrity_ = std::make_shared<gateway::IntegrityStore>();
  std::unique_ptr<gateway::Gateway> gw_;
  std::shared_ptr<hub::Hub> hub_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<server::Server> srv_;
};

TEST_F(Approvals, HeldCallsAndInboundEventsAreListedAndCounted) {
  EXPECT_EQ(Do("GET", "/api/approvals/pending").body, "[]\n");
  // The expiry lies far in the future, so the row cannot run out while the test is running.
  auto st = W<db::ApprovalQueries>().InsertInboundEvent(ctx_, "inbound:fx:echo", "fx", "echo", db::NullString(),
                                                        "2999-01-01T00:00:00Z");
  ASSERT_TRUE(st);
  // The scanner detection must show up in neither the list nor the count: with the held call,
  // three entries exist and both routes answer two.
  st = W<db::ApprovalQueries>().InsertScannerDetection(ctx_, "CORVD-SCAN", "fx", "echo", db::NullString(), "",
                                                       "2999-01-01T00:00:00Z");
  ASSERT_TRUE(st);
  std::future<intercept::Decision> held;
  std::string ref = Hold(held);
  auto list = base::json::Parse(Do("GET", "/api/approvals/pending").body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->as_array().size(), 2u);
  // The held call is expected first and the stored inbound event after it, so the order of the
  // list is checked as well.
  EXPECT_EQ(list->as_array()[0].at("ref").as_string(), ref);
  EXPECT_EQ(list->as_array()[0].at("event_type").as_string(), "outbound_call");
  EXPECT_EQ(list->as_array()[1].at("event_type").as_string(), "inbound_tool_change");
  EXPECT_EQ(list->as_array()[1].at("arguments").as_string(), "");
  auto count = base::json::Parse(Do("GET", "/api/approvals/pending-count").body);
  EXPECT_EQ(count->at("count").as_int64(), 2);
  EXPECT_TRUE(count->at("oldest_age_pct").is_number());
  // The call has to be decided before the test ends. The future comes from std::async, so its
  // destructor would otherwise block until Park returned.
  ASSERT_TRUE(engine_->Decide(ref, "deny", "ui_modal"));
  held.get();
}

TEST_F(Approvals, DecisionsReachTheHeldCall) {
  std::future<intercept::Decision> held;
  std::string ref = Hold(held);
  // Neither of the two refused requests may resolve the call, or the valid one after them would
  // get a 404.
  EXPECT_EQ(Do("POST", "/api/approvals/" + ref + "/decision", "not json").body, "invalid request body\n");
  auto wrong = Do("POST", "/api/approvals/" + ref + "/decision", R"({"kind":"Approve"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "invalid kind \"Approve\": must be approve, deny, or always-allow\n");
  // The key is matched without regard to case and text after the JSON object is ignored, while the
  // value is matched exactly: KIND is accepted here, Approve was refused above.
  auto ok = Do("POST", "/api/approvals/" + ref + "/decision", R"({"KIND":"approve"} trailing)");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  auto d = held.get();
  EXPECT_EQ(d.Kind, "approve");
  EXPECT_EQ(d.ApprovalMethod, "ui_modal");
  // The first decision uses up the reference, so a second one gets a 404, even with a different
  // kind.
  auto again = Do("POST", "/api/approvals/" + ref + "/decision", R"({"kind":"deny"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "approval ref \"" + ref + "\" not found or already resolved\n");
  // The action link shows its page whether or not a call was found.
  auto page = Do("GET", "/api/approvals/" + ref + "/action?kind=approve");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<html><body><p>Decision recorded. You may close this tab.</p></body></html>\n");
  EXPECT_EQ(Do("GET", "/api/approvals/x/action?kind=maybe").body, "invalid kind \"maybe\"\n");
  // Decided rows are listed as stored.
  auto recent = base::json::Parse(Do("GET", "/api/approvals/recent?limit=0").body);
  ASSERT_TRUE(recent);
  // The request had limit=0 and the row still comes back, so zero does not mean an empty list.
  ASSERT_EQ(recent->as_array().size(), 1u);
  EXPECT_EQ(recent->as_array()[0].at("status").as_string(), "approve");
  // The column is sent as an object with a Valid flag, not as a bare time or null.
  EXPECT_TRUE(recent->as_array()[0].at("decided_at").at("Valid").as_bool());
}

TEST_F(Approvals, AnInboundDecisionSetsIntegrityAndTheDefaultRulesetMode) {
  AddServer("a", "a");
  Exec("INSERT INTO tool_integrity (id, server_id, tool_name, hash, status) VALUES ('i1','a','b:c','h','changed')");
  // The tool name holds a colon itself, so the reference has to be split at the first colon after
  // the prefix: inbound:a:b:c means server a and tool b:c. A split at the last colon would look
  // for server a:b and tool c.
  auto st = W<db::ApprovalQueries>().InsertInboundEvent(ctx_, "inbound:a:b:c", "a", "b:c", db::NullString(),
                                                        "2999-01-01T00:00:00Z");
  ASSERT_TRUE(st);
  auto r = Do("POST", "/api/approvals/inbound:a:b:c/decision", R"({"kind":"always-allow"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // One always-allow takes effect in four places: the integrity row, the pending row, the ruleset
  // override, and the store in memory that the gateway reads.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tool_integrity WHERE tool_name = 'b:c' AND status = 'approved'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM pending_approvals"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ruleset_tool_overrides WHERE tool_name = 'b:c' AND mode = 'enabled'"), 1);
  EXPECT_EQ(gw_->Tools().IntegrityStore().GetStatus("a", "b:c"), "approved");
  // Nothing follows the server id, so there is no tool to decide on and the reference is refused.
  EXPECT_EQ(Do("POST", "/api/approvals/inbound:a/decision", R"({"kind":"deny"})").body, "malformed inbound ref\n");
}

TEST_F(Approvals, WithoutAnEngineDecisionsAreRefused) {
  Build(nullptr);
  EXPECT_EQ(Do("POST", "/api/approvals/CORVD-AAAA/decision", R"({"kind":"deny"})").status, 503);
  // The action link answers 204 with no page when there is no engine, where the decision route
  // answers 503.
  EXPECT_EQ(Do("GET", "/api/approvals/CORVD-AAAA/action?kind=deny").status, 204);
  EXPECT_EQ(Do("GET", "/.well-known/cgp-jwks.json").body, R"({"error":"CGP key not initialized"})");
}

TEST_F(Approvals, ShimConfigurationTellsTheRouting) {
  // An id with no row gets the standard mode and not an error.
  EXPECT_EQ(Do("GET", "/api/shim/config/none").body, "{\"routing_mode\":\"standard\"}\n");
  Exec(
      "INSERT INTO servers (id, name, client, config_path, transport, conn_status, route_status, routing_mode, "
      "org_subdomain) VALUES ('aud', 'aud', 'c', '', 'stdio', 'unknown', 'direct', 'audited', '')");
  EXPECT_EQ(Do("GET", "/api/shim/config/aud").body, "{\"routing_mode\":\"audited\"}\n");
}

TEST_F(Approvals, TheKeySetIsServedWhenTheGatewayHasAKey) {
  auto keys = identity::NewCGPKeyStore((dir_ / "cgp.pem").string());
  ASSERT_TRUE(keys);
  // The server from SetUp goes first, so that the gateway has one server at a time.
  router_.reset();
  srv_.reset();
  Build(gw_.get(), keys->get());
  auto r = Do("GET", "/.well-known/cgp-jwks.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"kid\":\"" + (*keys)->Kid() + "\""), std::string::npos);
  // keys ends with this test body, before TearDown runs, and the server still points to it. The
  // server is therefore dropped here.
  router_.reset();
  srv_.reset();
}

}  // namespace
