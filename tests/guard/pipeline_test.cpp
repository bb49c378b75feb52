// The tool-call pipeline's approval outcomes that need no upstream: a call that waits past the
// time-out, and a decider's refusal with the scope "timeout". The time-out is cut to a second.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.hpp"
#include "guard/engine.hpp"
#include "http/request.hpp"
#include "support/store.hpp"

namespace corvd::guard {
namespace {

using namespace std::chrono_literals;

// The fixture builds a guard engine on the test database, with one tool, "danger", set to need
// approval and a time-out of one second. Each call enters through ServeHTTP with a capability
// token and blocks there until the clock or a decider ends the wait. The test lets the first call
// run out and refuses the second from outside, then checks that the error, the receipts and the
// audit rows of their shared session come out alike.
class Pipeline : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    GuardConfig cfg;
    cfg.UpstreamURL = "http://127.0.0.1:9/mcp";  // never reached on these paths
    cfg.DataDir = dir_.string();
    cfg.ApprovalTimeout = 1s;
    AddServer(GuardServerID(cfg.UpstreamURL), GuardServerName(cfg.UpstreamURL));
    Exec(
        "INSERT INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode) SELECT 'o1', id, ?, "
        "'danger', 'approval' FROM rulesets WHERE is_default = 1",
        GuardServerID(cfg.UpstreamURL));
    auto e = GuardEngine::New(
        db_->Write(), [](audit::Level, std::string_view, const audit::Attrs&) {}, cfg);
    ASSERT_TRUE(e) << e.error().Message();
    engine_ = std::move(*e);
    auto keys = ZAZAKeyStore::New((dir_ / "guard-signing.pem").string());
    ASSERT_TRUE(keys);
    engine_->SetKeyStore(std::move(*keys));
    token_ = *engine_->IssueCapabilityTokenWithModes({{"danger", "approval"}});
    // The token's ID is the session under which receipts and audit rows are looked up later.
    session_ = engine_->ValidateCapabilityToken(token_)->ID;
  }
  void TearDown() override {
    // The engine works on the fixture's database, so it goes before the base class tears that
    // down.
    engine_.reset();
    StoreTest::TearDown();
  }
  // Blocks until the call is answered. A refusal is still HTTP 200, with the error in the JSON-RPC
  // body; a body that does not parse comes back as null.
  boost::json::value CallDanger(int id) {
    auto req = http::NewRequest("POST", "/",
                                R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                    R"(,"method":"tools/call","params":{"name":"danger","arguments":{}}})");
    EXPECT_TRUE(req);
    req->peer.remoteAddr = "127.0.0.1:5000";
    req->host = "localhost:8766";
    req->headers.Set("Authorization", "Bearer " + token_);
    http::ResponseRecorder w;
    engine_->ServeHTTP(w, *req);
    EXPECT_EQ(w.status, 200);
    auto v = base::json::Parse(w.body);
    return v ? *v : boost::json::value(nullptr);
  }
  std::unique_ptr<GuardEngine> engine_;
  std::string token_, session_;
};

TEST_F(Pipeline, TimeOutAndATimeOutSentByADecider) {
  auto timedOut = CallDanger(1);
  EXPECT_EQ(base::json::Marshal(timedOut),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32004,"message":"approval timeout"}})");

  // The call needs a thread of its own, since this one must decide it while it waits.
  auto parked = std::async(std::launch::async, [&] { return CallDanger(2); });
  std::string requestID;
  // At most 100 polls of 5 ms, about half a second, so the decision can land before the one-second
  // time-out.
  for (int i = 0; i < 100 && requestID.empty(); ++i) {
    auto waiting = engine_->Approvals().ListWaiting();
    if (!waiting.empty()) requestID = waiting[0].request_id;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(requestID.empty());
  ASSERT_TRUE(engine_->Approvals().Decide(requestID, std::nullopt,
                                          Decision{.Approved = false, .DecidedBy = "op", .Scope = "timeout"}));
  EXPECT_EQ(parked.get().at("error").at("code").to_number<int>(), -32004);

  auto receipts = engine_->Receipts()->ListBySession(ctx_, session_);
  ASSERT_TRUE(receipts);
  ASSERT_EQ(receipts->size(), 2u);
  for (const auto& r : *receipts) {
    EXPECT_EQ(r.decision, "timeout_denied");
    // Even the operator's refusal leaves no decision time: the scope "timeout" makes it count as
    // one.
    EXPECT_FALSE(r.decided_at);
    EXPECT_TRUE(r.approval_token_id);
  }
  engine_->Shutdown();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE tool_name = 'danger' AND decision = 'DENY' AND deny_reason = "
                "'approval_timeout' AND session_id = ?",
                session_),
            2);
}

}  // namespace
}  // namespace corvd::guard
