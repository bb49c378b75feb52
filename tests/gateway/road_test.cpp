// The road of one tool call from a shim session: modes, refusals, approvals (approve, deny,
// always-allow, time-out, the caller leaving, log-only), the scanner's actions, the audit rows
// with their chain and approval token, and the per-server log lines.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "audit/chain.hpp"
#include "base/encoding.hpp"
#include "base/strings.hpp"
#include "road_fixture.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

class Road : public corvd::testing::RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    ASSERT_EQ(Initialize().status, 200);
  }
  void Mode(const std::string& tool, std::string_view mode) { policy_.SetToolOverride("", "fx", tool, mode); }
  void Setting(const std::string& key, const std::string& value) {
    auto st = W<db::SettingsQueries>().SetSetting(ctx_, key, value);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Runs a call on its own thread (it may be held) and returns its future reply.
  std::future<corvd::testing::AgentReply> CallAsync(const std::string& tool, const std::string& args = "{}",
                                                    const base::Context* ctx = nullptr) {
    return std::async(std::launch::async, [this, tool, args, ctx] { return Call(tool, args, "s1", ctx); });
  }
};

TEST_F(Road, EnabledCallReachesTheUpstreamWithAnAuditRowAndALogLine) {
  auto r = Call("echo", R"({"message":"hello"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.FirstText(), "hello");
  ASSERT_EQ(WaitAuditRows(1), 1);
  EXPECT_EQ(AuditText("decision"), "ALLOW");
  EXPECT_EQ(AuditText("access_mode"), "enabled");
  EXPECT_EQ(AuditText("session_id"), "s1");
  EXPECT_EQ(AuditText("arguments"), R"({"message":"hello"})");
  EXPECT_EQ(AuditText("prev_hash"), "sha256:GENESIS");
  EXPECT_NE(ServerLog().find("TOOL decision=ALLOW tool=echo"), std::string::npos) << ServerLog();
}

TEST_F(Road, UpstreamErrorOnTheEnabledRoadStillWritesAnAllowRow) {
  auto r = Call("fail");
  EXPECT_EQ(r.ErrorCode(), -32603);
  EXPECT_EQ(r.ErrorMessage(), "fixture failure: as asked");
  ASSERT_EQ(WaitAuditRows(1), 1);
  EXPECT_EQ(AuditText("decision"), "ALLOW");
  EXPECT_NE(ServerLog().find("TOOL decision=ALLOW tool=fail"), std::string::npos);
}

TEST_F(Road, DisabledToolIsRefusedWithADenyRow) {
  Mode("echo", "disabled");
  auto r = Call("echo", R"({"message":"x"})");
  EXPECT_EQ(r.ErrorCode(), -32603);
  EXPECT_EQ(r.ErrorMessage(), "tool \"echo\" is disabled by governance policy");
  ASSERT_EQ(WaitAuditRows(1), 1);
  EXPECT_EQ(AuditText("decision"), "DENY");
  EXPECT_EQ(AuditText("access_mode"), "disabled");
  EXPECT_EQ(AuditText("deny_reason"), "tool \"echo\" is disabled by governance policy");
  EXPECT_NE(ServerLog().find("TOOL decision=DENY tool=echo"), std::string::npos);
}

TEST_F(Road, ApprovedCallCarriesTheReferenceAndAChainedRowWithItsApprovalToken) {
  Call("echo", R"({"message":"first"})");  // a row for the chain to follow
  ASSERT_EQ(WaitAuditRows(1), 1);
  Mode("echo", "approval");
  auto pending = CallAsync("echo", R"({"message":"held"})");
  std::string ref = WaitHeld();
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(WaitHubCount("pending_approval", 1), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM pending_approvals WHERE ref = ? AND status = 'pending'", ref), 1);
  ASSERT_TRUE(intercept_->Decide(ref, "approve", "ui_modal"));
  auto r = pending.get();
  EXPECT_EQ(r.AllText(), "[Approved by user \u2014 " + ref + "]|held|");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log"), 2);  // written before the answer
  EXPECT_EQ(AuditText("decision"), "APPROVE");
  EXPECT_EQ(AuditText("access_mode"), "approval");
  EXPECT_EQ(AuditText("direction"), "outbound");
  auto chain = audit::VerifyChain(ctx_, db_->Read());
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->ok()) << chain->detail;
  // The token is an ES256 JWT over the call, with the approval method.
  auto token = AuditText("zaza_token");
  auto parts = base::Split(token, ".");
  ASSERT_EQ(parts.size(), 3u) << token;
  auto payload = base::json::Parse(*base::Base64URLDecode(parts[1]));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->at("approval_method").as_string(), "ui_modal");
  EXPECT_EQ(payload->at("approved_tool").as_string(), "echo");
  EXPECT_EQ(payload->at("tool_call_hash").as_string(),
            "sha256:" + base::Sha256Hex(R"(echo|[{"K":"message","V":"held"}])"));
}

TEST_F(Road, DeniedAndTimedOutCallsAnswerAnErrorResult) {
  Mode("echo", "approval");
  auto pending = CallAsync("echo", R"({"message":"x"})");
  std::string ref = WaitHeld();
  ASSERT_TRUE(intercept_->Decide(ref, "deny", "ui_modal"));
  auto r = pending.get();
  EXPECT_TRUE(r.IsError());
  EXPECT_EQ(r.FirstText(), "Request denied by user (" + ref + ")");
  ASSERT_EQ(WaitAuditRows(1), 1);
  EXPECT_EQ(AuditText("decision"), "DENY");
  EXPECT_EQ(AuditText("deny_reason"), "Request denied by user (" + ref + ")");

  intercept_->SetTimeout(200ms);
  auto t = Call("echo", R"({"message":"late"})");
  EXPECT_TRUE(t.IsError());
  EXPECT_TRUE(t.FirstText().starts_with("Authorization timeout \u2014 request declined (CORVD-")) << t.FirstText();
  ASSERT_EQ(WaitAuditRows(2), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM pending_approvals WHERE status = 'timeout'"), 1);
}

TEST_F(Road, AlwaysAllowEnablesTheToolForTheNextCall) {
  Mode("echo", "approval");
  auto pending = CallAsync("echo", R"({"message":"x"})");
  std::string ref = WaitHeld();
  ASSERT_TRUE(intercept_->Decide(ref, "always-allow", "ui_modal"));
  auto r = pending.get();
  EXPECT_EQ(r.AllText(), "[Approved by user \u2014 " + ref + "]|x|");
  EXPECT_EQ(AuditText("decision"), "ALWAYS_ALLOW");
  // In memory at once (the next call is not held).
  for (int i = 0; i < 100 && policy_.GetToolMode("", "fx", "echo") != "enabled"; ++i) std::this_thread::sleep_for(10ms);
  auto next = Call("echo", R"({"message":"again"})");
  EXPECT_EQ(next.FirstText(), "again");
}

TEST_F(Road, ACallerThatLeavesWhileHeldIsDenied) {
  Mode("echo", "approval");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto pending = CallAsync("echo", R"({"message":"x"})", &ctx);
  ASSERT_FALSE(WaitHeld().empty());
  cancel();
  auto r = pending.get();
  EXPECT_TRUE(r.IsError());
  EXPECT_TRUE(intercept_->ListPending().empty());
  ASSERT_EQ(WaitAuditRows(1), 1);
  // The caller gave up: recorded as that, not as a person's denial.
  EXPECT_EQ(AuditText("decision"), "CANCELLED");
}

TEST_F(Road, LogOnlyPassesTheCallWithoutHoldingIt) {
  Mode("echo", "approval");
  gw_->SetLogOnlyMode(true);
  auto r = Call("echo", R"({"message":"x"})");
  EXPECT_EQ(r.FirstText(), "x");
  ASSERT_EQ(WaitAuditRows(1), 1);
  EXPECT_EQ(AuditText("decision"), "ALLOW");
  EXPECT_EQ(AuditText("access_mode"), "approval-log-only");
  EXPECT_EQ(HubCount("pending_approval"), 0);
  EXPECT_EQ(ServerLog().find("TOOL"), std::string::npos);
}

TEST_F(Road, ApprovedCallWhoseUpstreamFailsLeavesNoRow) {
  Mode("fail", "approval");
  auto pending = CallAsync("fail");
  ASSERT_TRUE(intercept_->Decide(WaitHeld(), "approve", "ui_modal"));
  auto r = pending.get();
  EXPECT_EQ(r.ErrorMessage(), "fixture failure: as asked");
  std::this_thread::sleep_for(1200ms);  // one flush of the audit queue
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(Road, IntegrityHoldsChangedToolsAndRefusesRejectedOnes) {
  gw_->Tools().IntegrityStore().SetStatus("fx", "echo", "changed");
  auto pending = CallAsync("echo", R"({"message":"x"})");
  std::string ref = WaitHeld();
  ASSERT_FALSE(ref.empty());
  ASSERT_TRUE(intercept_->Decide(ref, "deny", "ui_modal"));
  pending.get();

  gw_->Tools().IntegrityStore().SetStatus("fx", "get-sum", "rejected");
  Mode("get-sum", "approval");
  auto r = Call("get-sum", R"({"a":1,"b":2})");
  EXPECT_EQ(r.ErrorMessage(), "tool \"get-sum\" is disabled by governance policy");
}

TEST_F(Road, ScannerBlocksAnAwsKey) {
  auto r = Call("echo", R"({"message":"key AKIAIOSFODNN7EXAMPLE here"})");
  EXPECT_EQ(r.ErrorMessage(), "Tool response blocked: AWS_ACCESS_KEY detected");
  ASSERT_EQ(WaitAuditRows(1), 1);
  EXPECT_EQ(AuditText("decision"), "BLOCK");
  EXPECT_EQ(AuditText("scanner_action"), "block");
  EXPECT_EQ(AuditText("sensitive_patterns"), R"(["AWS_ACCESS_KEY"])");
  EXPECT_EQ(AuditText("deny_reason"), "Tool response blocked: AWS_ACCESS_KEY detected");
  EXPECT_EQ(WaitHubCount("scanner_block", 1), 1);
}

TEST_F(Road, ScannerRedactsWhenSetToRedact) {
  Setting("scanner_action_AWS_ACCESS_KEY", "redact");
  settings_->Notify(ctx_, {gateway::SettingsArea::Scanner});
  auto r = Call("echo", R"({"message":"key AKIAIOSFODNN7EXAMPLE here"})");
  EXPECT_EQ(r.FirstText().find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << r.body;
  ASSERT_EQ(WaitAuditRows(1), 1);
  EXPECT_EQ(AuditText("decision"), "ALLOW");
  EXPECT_EQ(AuditText("scanner_action"), "redact");
  EXPECT_NE(ServerLog().find("SCANNER action=redact patterns=AWS_ACCESS_KEY tool=echo"), std::string::npos)
      << ServerLog();
  EXPECT_EQ(WaitHubCount("scanner_block", 1), 1);
}

TEST_F(Road, ScannerApprovalHoldsTheResult) {
  Setting("scanner_action_AWS_ACCESS_KEY", "approval");
  settings_->Notify(ctx_, {gateway::SettingsArea::Scanner});
  auto pending = CallAsync("echo", R"({"message":"AKIAIOSFODNN7EXAMPLE"})");
  std::string ref = WaitHeld();
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(intercept_->ListPending().front().EventType, "scanner_detection");
  ASSERT_TRUE(intercept_->Decide(ref, "deny", "ui_modal"));
  auto r = pending.get();
  EXPECT_EQ(r.ErrorMessage(), "Tool response blocked by user: AWS_ACCESS_KEY");
  ASSERT_EQ(WaitAuditRows(1), 1);
  EXPECT_EQ(AuditText("scanner_action"), "approval");
}

TEST_F(Road, UnknownToolIsTheLibrarysErrorAndLeavesNoRow) {
  auto r = Call("corvd_read_more", R"({"response_id":"x"})");
  EXPECT_EQ(r.ErrorCode(), -32602);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log"), 0);
}

}  // namespace
