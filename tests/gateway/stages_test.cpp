// The stages of the tool-call road over fakes of their ports, with no store and no gateway:
// the call's origin and context, the refusals, the approval roads (deny, approve, always-allow,
// log-only) going on through the upstream and the audit, the scan's actions and the rows,
// log lines and hub messages each road leaves.
#include <gtest/gtest.h>

#include "gateway/context.hpp"
#include "gateway/policy_step.hpp"
#include "support/road_fakes.hpp"

using namespace corvd;

namespace {

class Stages : public ::testing::Test {
 protected:
  // road_ is declared before step_ and so is built first, which this initialiser depends on. The
  // handler reads reply_ when it is called, so a test may change the answer between runs.
  Stages() : step_(road_.Ports()) {
    next_ = [this](const base::Context&, const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
      ++upstreamCalls_;
      // Keeps the request as it reaches the upstream, after the step has had its chance to add to
      // the arguments.
      seen_ = req;
      return reply_;
    };
  }
  // Runs the chain for one call; ctx carries the origin when given.
  gateway::ToolCall& Run(std::string_view tool, boost::json::object args = {},
                         std::shared_ptr<const gateway::CallOrigin> origin = nullptr, bool clientGone = false) {
    // A fresh context for each run, so that no origin or cancellation is carried over from the run
    // before.
    ctx_ = base::Context::Background();
    if (clientGone) {
      auto [gone, cancel] = base::WithCancel(ctx_);
      // Cancelled before the step starts, so the call finds its client already gone.
      cancel();
      ctx_ = gone;
    }
    if (origin) ctx_ = gateway::WithCallOrigin(ctx_, std::move(origin));
    req_ = mcp::CallToolRequest::Make(tool, std::move(args));
    // The previous call is destroyed and the new one built in its place, so a reference kept from
    // an earlier Run no longer shows the earlier call. Check one call fully before running the
    // next.
    call_.emplace(ctx_, "fx", req_, next_);
    step_.Run(*call_);
    return *call_;
  }
  // An empty exec makes a call that has a session and a ruleset but no exec session, so nothing is
  // looked up for it.
  static std::shared_ptr<const gateway::CallOrigin> ShimOrigin(std::string exec = "") {
    auto o = std::make_shared<gateway::CallOrigin>();
    o->sessionId = "s1";
    o->execSessionId = std::move(exec);
    o->rulesetId = "rs1";
    return o;
  }
  static std::string Text(const gateway::ToolCall& c) {
    // The answer may be unset, or set but holding an error, and both give an empty string. Each
    // text block ends in a bar, so two blocks "a" and "b" read "a|b|" and a block too many or too
    // few shows.
    if (!c.answer || !*c.answer) return {};
    std::string out;
    for (const auto& t : (*c.answer)->Texts()) out += t + "|";
    return out;
  }
  static std::string Error(const gateway::ToolCall& c) {
    // Empty for a call without an answer as well as for one that succeeded, so an empty string
    // alone does not prove success.
    return c.answer && !*c.answer ? c.answer->error().Message() : "";
  }
  static scanner::ScanResult Found(std::string action, std::vector<std::string> patterns) {
    scanner::ScanResult r;
    for (auto& p : patterns) r.detections.push_back({p, "high", action, 0});
    // The loop above copies action into the detections, so the move has to come after it.
    r.action = std::move(action);
    return r;
  }

  corvd::testing::FakeRoad road_;
  gateway::PolicyStep step_;
  mcp::ToolHandler next_;
  base::Result<mcp::CallToolResult> reply_ = mcp::CallToolResult::Text("upstream says hi");
  mcp::CallToolRequest seen_;
  int upstreamCalls_ = 0;
  base::Context ctx_ = base::Context::Background();
  mcp::CallToolRequest req_;
  std::optional<gateway::ToolCall> call_;
};

// The mode is settled in layers: the policy's mode, replaced by the origin's capability when that
// is a known mode, then corrected by the integrity status. A policy of disabled with a capability
// of enabled gives enabled, and a changed tool then turns that into approval. Pending or changed
// never opens a disabled tool, and rejected closes an enabled one.
TEST_F(Stages, EffectiveModeLayersPolicyCapabilityAndIntegrity) {
  struct Case {
    std::string name, policy;
    std::optional<std::string> capability;
    std::string integrity, want;
  };
  const std::vector<Case> cases = {
      {"policy alone", "approval", std::nullopt, "approved", "approval"},
      {"capability replaces the policy", "disabled", "enabled", "approved", "enabled"},
      {"unknown capability text ignored", "disabled", "read-only", "approved", "disabled"},
      {"pending turns enabled into approval", "enabled", std::nullopt, "pending", "approval"},
      {"changed after an enabling capability", "disabled", "enabled", "changed", "approval"},
      {"pending leaves disabled", "disabled", std::nullopt, "pending", "disabled"},
      {"rejected disables whatever", "enabled", "enabled", "rejected", "disabled"},
  };
  // The cases that come out as approval are held, and this answer settles them so that Run can
  // return.
  road_.desk.decision = {"deny", "ui_modal"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    road_.modes.modes["t"] = c.policy;
    road_.modes.integrity["t"] = c.integrity;
    // ShimOrigin hands out a pointer to const, so a copy is made that can take the capability of
    // the case.
    auto origin = std::make_shared<gateway::CallOrigin>(*ShimOrigin());
    if (c.capability) origin->capabilities = team::CapabilityMap{{"t", *c.capability}};
    EXPECT_EQ(Run("t", {}, origin).mode, c.want);
  }
  EXPECT_EQ(road_.modes.asked.back(), "rs1/fx/t");
}

TEST_F(Stages, OriginComesFromTheContextAndCorrelationMarksTheArguments) {
  road_.sessions.toolUseId = "toolu_1";
  road_.sessions.org = "acme";
  auto& c = Run("echo", {{"b", 2}, {"a", 1}}, ShimOrigin("exec-1"));
  EXPECT_EQ(road_.sessions.lookups, std::vector<std::string>{"exec-1/echo"});
  // The upstream gets the caller's key order with the mark appended, while the text kept for the
  // audit has its keys sorted, which puts the underscore before "a".
  EXPECT_EQ(base::json::Marshal(seen_.ArgumentsObject()), R"({"b":2,"a":1,"_corvd_correlation_id":"toolu_1"})");
  EXPECT_EQ(c.argsText, R"({"_corvd_correlation_id":"toolu_1","a":1,"b":2})");
  ASSERT_EQ(road_.audit.queued.size(), 1u);
  const auto& row = road_.audit.queued[0];
  EXPECT_EQ(row.SessionID, "s1");
  EXPECT_EQ(row.ExecSessionID, "exec-1");
  EXPECT_EQ(row.OrgSubdomain, "acme");
  EXPECT_EQ(row.Arguments, c.argsText);

  // A direct client: no origin in the context, no exec session, no lookup, no ruleset.
  road_.sessions.lookups.clear();
  // The reference c now names this call too, so the checks on the first one have to stand above
  // this line.
  auto& direct = Run("echo", {{"a", 1}});
  EXPECT_TRUE(road_.sessions.lookups.empty());
  EXPECT_EQ(direct.RulesetId(), "");
  // The fake still has a toolUseId to give, so the missing mark comes from the missing exec
  // session.
  EXPECT_EQ(base::json::Marshal(seen_.ArgumentsObject()), R"({"a":1})");
}

// A direct client through an exec session's door: the call is the session's, and a control-plane
// tool that changes governance is refused to it whatever its mode; others' calls and the
// control plane's reads go on.
TEST_F(Stages, ADoorsCallsAreTheSessionsAndMayNotChangeGovernance) {
  // The fake's modes are keyed by tool name alone, so approve_call is enabled under both servers
  // and the refusal below cannot come from its mode.
  road_.modes.modes["approve_call"] = "enabled";
  road_.modes.modes["list_servers"] = "enabled";
  struct Case {
    std::string server, tool;
    bool door, refused;
  };
  // The refusal needs three things together: the corvendal server, a tool that changes governance,
  // and the door. Each of the last three rows takes one of them away and goes through.
  const std::vector<Case> cases = {
      {"corvendal", "approve_call", true, true},
      {"corvendal", "approve_call", false, false},
      {"corvendal", "list_servers", true, false},
      {"fx", "approve_call", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.tool + (c.door ? " through the door" : ""));
    road_.audit.queued.clear();
    upstreamCalls_ = 0;
    // Run is not used here because it fixes the server to "fx" and has no way to set a door
    // session.
    ctx_ = c.door ? gateway::WithDoorSession(base::Context::Background(), "exec-1") : base::Context::Background();
    req_ = mcp::CallToolRequest::Make(c.tool, {});
    call_.emplace(ctx_, c.server, req_, next_);
    step_.Run(*call_);
    EXPECT_EQ(call_->ExecSessionId(), c.door ? "exec-1" : "");
    EXPECT_EQ(upstreamCalls_, c.refused ? 0 : 1);
    ASSERT_EQ(road_.audit.queued.size(), 1u);
    EXPECT_EQ(road_.audit.queued[0].Decision, c.refused ? "DENY" : "ALLOW");
    EXPECT_EQ(road_.audit.queued[0].ExecSessionID, c.door ? "exec-1" : "");
    if (c.refused) {
      EXPECT_EQ(Error(*call_),
                "forbidden: request from a sandboxed agent: tool \"" + c.tool + "\" changes the gateway's governance");
    }
  }
}

TEST_F(Stages, MissingSecretRefusesBeforeAnyHold) {
  road_.secrets.missing = "server \"fx\" requires secret \"K\" but it is not set in the vault";
  // This mode would hold the call if it got that far, so the empty list of holds shows that the
  // secret is checked first.
  road_.modes.modes["t"] = "approval";
  auto& c = Run("t", {{"a", 1}}, ShimOrigin("exec-1"));
  EXPECT_EQ(Error(c), "corvd: " + *road_.secrets.missing);
  EXPECT_TRUE(road_.desk.held.empty());
  EXPECT_EQ(upstreamCalls_, 0);
  ASSERT_EQ(road_.audit.queued.size(), 1u);
  const auto& row = road_.audit.queued[0];
  EXPECT_EQ(row.Decision, "DENY");
  EXPECT_EQ(row.AccessMode, "missing-secret-blocked");
  EXPECT_EQ(row.SessionID, "s1");
  EXPECT_EQ(row.Arguments, "");  // session id only
  // Blank although the origin carried exec-1: this early row is written without the exec session.
  EXPECT_EQ(row.ExecSessionID, "");
  EXPECT_EQ(road_.events.lines, std::vector<std::string>{"TOOL t DENY"});
}

// The client's error and the row's DenyReason carry the same text, so a change to the wording
// shows in both checks.
TEST_F(Stages, DisabledToolIsRefusedWithARowAndALine) {
  road_.modes.modes["t"] = "disabled";
  auto& c = Run("t");
  EXPECT_EQ(Error(c), "tool \"t\" is disabled by governance policy");
  EXPECT_EQ(c.road, gateway::Road::Refused);
  ASSERT_EQ(road_.audit.queued.size(), 1u);
  EXPECT_EQ(road_.audit.queued[0].DenyReason, "tool \"t\" is disabled by governance policy");
  EXPECT_EQ(road_.audit.queued[0].AccessMode, "disabled");
  EXPECT_EQ(road_.events.lines, std::vector<std::string>{"TOOL t DENY"});
}

// A disabled tool fails the call with an error, but a declined hold gives a proper tool result
// marked as an error. That is why this test reads Text and IsError and not Error.
TEST_F(Stages, DeniedAndTimedOutHoldsAnswerAnErrorResult) {
  road_.modes.modes["t"] = "approval";
  for (std::string kind : {"deny", "timeout"}) {
    SCOPED_TRACE(kind);
    road_.audit.queued.clear();
    road_.desk.decision = {kind, "ui_modal"};
    auto& c = Run("t", {{"a", 1}}, ShimOrigin());
    const std::string want =
        kind == "deny" ? "Request denied by user (" : "Authorization timeout \u2014 request declined (";
    // The desk's list of holds is not cleared between the two kinds, so the denial is CORVD-T1 and
    // the timeout CORVD-T2.
    EXPECT_EQ(Text(c), want + "CORVD-T" + std::to_string(road_.desk.held.size()) + ")|");
    EXPECT_TRUE((*c.answer)->IsError());
    ASSERT_EQ(road_.audit.queued.size(), 1u);
    EXPECT_EQ(road_.audit.queued[0].Decision, "DENY");
  }
  EXPECT_EQ(upstreamCalls_, 0);
  const auto& hold = road_.desk.held.back();
  EXPECT_EQ(hold.rulesetId, "rs1");
  EXPECT_EQ(hold.arguments, R"({"a":1})");
  // An empty event type with a desktop notice marks a hold on the call itself. A hold on a scanned
  // result has "scanner_detection" and no notice.
  EXPECT_EQ(hold.eventType, "");
  EXPECT_TRUE(road_.desk.desktop.back());
}

// Both halves get "deny" while the client is gone. The decision's method tells them apart: empty
// means that the wait was cut short, "ui_modal" that a person answered.
TEST_F(Stages, AHoldWhoseClientWentAwayIsRecordedCancelledNotDenied) {
  road_.modes.modes["t"] = "approval";
  // What the engine answers when the caller's context ends: "deny" without a person's method.
  road_.desk.decision = {"deny", ""};
  auto& c = Run("t", {{"a", 1}}, ShimOrigin(), true);
  EXPECT_EQ(c.road, gateway::Road::Refused);
  EXPECT_EQ(upstreamCalls_, 0);
  ASSERT_EQ(road_.audit.queued.size(), 1u);
  const auto& row = road_.audit.queued[0];
  EXPECT_EQ(row.Decision, "CANCELLED");
  EXPECT_EQ(row.DenyReason, "Client cancelled the call while it awaited approval (CORVD-T1)");
  EXPECT_EQ(row.DenyReason.find("denied by user"), std::string::npos);

  // A person's denial that lands as the client goes away stays a denial.
  road_.audit.queued.clear();
  road_.desk.decision = {"deny", "ui_modal"};
  Run("t", {{"a", 1}}, ShimOrigin(), true);
  ASSERT_EQ(road_.audit.queued.size(), 1u);
  EXPECT_EQ(road_.audit.queued[0].Decision, "DENY");
}

TEST_F(Stages, ApprovedCallGoesOnThroughTheUpstreamAndTheAudit) {
  road_.modes.modes["t"] = "approval";
  road_.scanner.result = Found("block", {"AWS_ACCESS_KEY"});  // an approved result is not scanned
  auto& c = Run("t", {{"a", 1}}, ShimOrigin());
  EXPECT_EQ(c.road, gateway::Road::Approved);
  EXPECT_EQ(upstreamCalls_, 1);
  // The approval note is a block of its own in front of the upstream's text, which stays
  // unchanged.
  EXPECT_EQ(Text(c), "[Approved by user \u2014 CORVD-T1]|upstream says hi|");
  EXPECT_EQ(road_.scanner.scans, 0);
  // Approved calls are recorded through a separate audit entry that takes the method as well, so
  // the queue stays empty.
  EXPECT_TRUE(road_.audit.queued.empty());
  ASSERT_EQ(road_.audit.approved.size(), 1u);
  EXPECT_EQ(road_.audit.approved[0].entry.Decision, "APPROVE");
  EXPECT_EQ(road_.audit.approved[0].entry.AccessMode, "approval");
  EXPECT_EQ(road_.audit.approved[0].method, "ui_modal");
  EXPECT_TRUE(road_.events.lines.empty());
  EXPECT_TRUE(road_.modes.alwaysAllowed.empty());
}

TEST_F(Stages, AlwaysAllowEnablesTheToolAndWritesItsRow) {
  road_.modes.modes["t"] = "approval";
  road_.desk.decision = {"always-allow", "programmatic_override"};
  auto& c = Run("t", {}, ShimOrigin());
  EXPECT_EQ(c.road, gateway::Road::Approved);
  EXPECT_EQ(road_.modes.alwaysAllowed, std::vector<std::string>{"rs1/fx/t"});
  ASSERT_EQ(road_.audit.approved.size(), 1u);
  EXPECT_EQ(road_.audit.approved[0].entry.Decision, "ALWAYS_ALLOW");
  EXPECT_EQ(road_.audit.approved[0].method, "programmatic_override");
  // The next call is not held.
  Run("t", {}, ShimOrigin());
  // Two calls reached the upstream but one was held, so the first answer changed the mode that the
  // second call found.
  EXPECT_EQ(road_.desk.held.size(), 1u);
  EXPECT_EQ(upstreamCalls_, 2);
}

TEST_F(Stages, ApprovedCallFailuresLeaveNoRowOrFailTheCall) {
  road_.modes.modes["t"] = "approval";
  reply_ = base::Fail("upstream broke");
  auto& failed = Run("t");
  EXPECT_EQ(Error(failed), "upstream broke");
  EXPECT_TRUE(road_.audit.approved.empty());
  EXPECT_TRUE(road_.audit.queued.empty());

  reply_ = mcp::CallToolResult::Text("fine");
  // The row of an approved call is written before the call is answered, and its status counts: the
  // upstream said "fine", yet the client gets the audit's error.
  road_.audit.approvedStatus = base::Fail("audit: failed to log approved call: disk I/O error");
  auto& unwritten = Run("t");
  EXPECT_EQ(Error(unwritten), "audit: failed to log approved call: disk I/O error");
}

// The mode stays approval, but log-only turns the hold into a notice to the desk with the call's
// arguments. The row's access mode gains a suffix, which tells such a call from one that was
// approved or enabled.
TEST_F(Stages, LogOnlyPassesWithoutHoldScanOrLines) {
  road_.modes.modes["t"] = "approval";
  road_.modes.logOnly = true;
  road_.scanner.result = Found("block", {"AWS_ACCESS_KEY"});
  reply_ = base::Fail("upstream broke");  // recorded whatever the upstream answered
  auto& c = Run("t", {{"a", 1}}, ShimOrigin());
  EXPECT_EQ(Error(c), "upstream broke");
  EXPECT_EQ(c.road, gateway::Road::LogOnly);
  EXPECT_TRUE(road_.desk.held.empty());
  ASSERT_EQ(road_.desk.notified.size(), 1u);
  EXPECT_EQ(road_.desk.notified[0].arguments, R"({"a":1})");
  EXPECT_EQ(road_.scanner.scans, 0);
  ASSERT_EQ(road_.audit.queued.size(), 1u);
  EXPECT_EQ(road_.audit.queued[0].Decision, "ALLOW");
  EXPECT_EQ(road_.audit.queued[0].AccessMode, "approval-log-only");
  EXPECT_TRUE(road_.events.lines.empty());
  EXPECT_TRUE(road_.events.hub.empty());
}

// No mode is set for "t", so the fake's default puts it on the enabled road: the upstream is
// called first and its result is scanned afterwards.
TEST_F(Stages, ScanActionsOnTheEnabledRoad) {
  // Block: a BLOCK row, the hub message, the call fails.
  road_.scanner.result = Found("block", {"AWS_ACCESS_KEY", "GITHUB_TOKEN"});
  auto& blocked = Run("t");
  // The message names the first pattern found, while the row and the hub message list both.
  EXPECT_EQ(Error(blocked), "Tool response blocked: AWS_ACCESS_KEY detected");
  ASSERT_EQ(road_.audit.queued.size(), 1u);
  EXPECT_EQ(road_.audit.queued[0].Decision, "BLOCK");
  EXPECT_EQ(road_.audit.queued[0].ScannerAction, "block");
  EXPECT_EQ(road_.audit.queued[0].SensitivePatterns, (std::vector<std::string>{"AWS_ACCESS_KEY", "GITHUB_TOKEN"}));
  ASSERT_EQ(road_.events.hub.size(), 1u);
  EXPECT_EQ(road_.events.hub[0].first, "scanner_block");
  EXPECT_EQ(
      road_.events.hub[0].second,
      R"({"server_id":"fx","tool_name":"t","scanner_action":"block","sensitive_patterns":["AWS_ACCESS_KEY","GITHUB_TOKEN"]})");
  EXPECT_TRUE(road_.events.lines.empty());

  // Redact: the redacted copy is the answer, with an ALLOW row and both lines.
  road_.audit.queued.clear();
  // Empties the lines and the hub messages together, so the single hub message counted below is
  // the redaction's own.
  road_.events = {};
  auto redact = Found("redact", {"AWS_ACCESS_KEY"});
  redact.redacted = mcp::CallToolResult::Text("[REDACTED]");
  road_.scanner.result = redact;
  auto& redacted = Run("t");
  EXPECT_EQ(Text(redacted), "[REDACTED]|");
  ASSERT_EQ(road_.audit.queued.size(), 1u);
  EXPECT_EQ(road_.audit.queued[0].Decision, "ALLOW");
  EXPECT_EQ(road_.audit.queued[0].ScannerAction, "redact");
  EXPECT_EQ(road_.events.lines, (std::vector<std::string>{"TOOL t ALLOW", "SCANNER t redact AWS_ACCESS_KEY"}));
  EXPECT_EQ(road_.events.hub.size(), 1u);

  // Approval: the result is held without a toast; a denial fails the call.
  road_.audit.queued.clear();
  road_.scanner.result = Found("approval", {"AWS_ACCESS_KEY"});
  road_.desk.decision = {"deny", "ui_modal"};
  auto& denied = Run("t");
  // Here the upstream has already run. The denial withholds its result and fails the call, unlike
  // a denied call, which gets an error result.
  EXPECT_EQ(Error(denied), "Tool response blocked by user: AWS_ACCESS_KEY");
  EXPECT_EQ(road_.desk.held.back().eventType, "scanner_detection");
  EXPECT_FALSE(road_.desk.desktop.back());
  ASSERT_EQ(road_.audit.queued.size(), 1u);
  EXPECT_EQ(road_.audit.queued[0].Decision, "DENY");
  EXPECT_EQ(road_.audit.queued[0].ScannerAction, "approval");
  // An approval lets the unredacted result through.
  road_.desk.decision = {"approve", "ui_modal"};
  EXPECT_EQ(Text(Run("t")), "upstream says hi|");
}

// ALLOW records that the call was let through, not that it succeeded. A failed call has no result
// to scan, so the scanner is not run.
TEST_F(Stages, EnabledUpstreamErrorStillWritesTheAllowRow) {
  reply_ = base::Fail("upstream broke");
  auto& c = Run("t", {}, ShimOrigin());
  EXPECT_EQ(Error(c), "upstream broke");
  EXPECT_EQ(c.road, gateway::Road::Enabled);
  ASSERT_EQ(road_.audit.queued.size(), 1u);
  EXPECT_EQ(road_.audit.queued[0].Decision, "ALLOW");
  EXPECT_EQ(road_.audit.queued[0].AccessMode, "enabled");
  EXPECT_EQ(road_.events.lines, std::vector<std::string>{"TOOL t ALLOW"});
  EXPECT_EQ(road_.scanner.scans, 0);
}

}  // namespace
