// The secret scan of an upstream result on the enabled road. The overall action of the
// detections decides: "redact" passes the redacted copy, "approval" holds the result for a
// person, "block" refuses it; anything else only records what was found.
#include <boost/json.hpp>

#include "gateway/call_audit.hpp"
#include "gateway/stages.hpp"
#include "scanner/scanner.hpp"

namespace corvd::gateway {

namespace {

// Reads the patterns from the call, so Run must fill them first; the same holds for ScannerRow.
boost::json::object ScannerEvent(const ToolCall& call, std::string_view action) {
  boost::json::array patterns;
  for (const auto& p : call.patterns) patterns.emplace_back(p);
  boost::json::object o;
  o["server_id"] = call.serverId;
  o["tool_name"] = call.Tool();
  o["scanner_action"] = action;
  o["sensitive_patterns"] = std::move(patterns);
  return o;
}

audit::AuditEntry ScannerRow(const ToolCall& call, std::string_view decision, std::string_view action,
                             std::string reason) {
  audit::AuditEntry row = CallEntry(call, decision, call.mode);
  row.DenyReason = std::move(reason);
  row.ScannerAction = std::string(action);
  row.SensitivePatterns = call.patterns;
  return row;
}

}  // namespace

// Runs after the upstream has answered, so a refusal here withholds the result but does not undo
// the call.
StageStatus ScanStage::Run(ToolCall& call) {
  // Skips the other roads, and an enabled call whose upstream failed.
  if (call.road != Road::Enabled || !call.upstream || !*call.upstream) return StageStatus::Continue;
  auto found = scanner_.Scan(**call.upstream);
  // Leaving call.patterns empty makes AuditStage omit the scanner fields and the scanner log line.
  if (!found || found->detections.empty()) return StageStatus::Continue;
  scanner::ScanResult& scan = *found;
  // Kept on the call because AuditStage reads them later; two detections of one type give two
  // entries.
  for (const auto& d : scan.detections) call.patterns.push_back(d.PatternType);
  call.scannerAction = scan.action;
  // The check above guarantees an element. As this is a reference into the vector, call.patterns
  // must not change while it is in use.
  const std::string& first = call.patterns.front();

  if (scan.action == scanner::kActionRedact) {
    if (scan.redacted) *call.upstream = std::move(*scan.redacted);
    // Redacting and blocking share this event name; listeners tell them apart by scanner_action.
    events_.Hub("scanner_block", ScannerEvent(call, scanner::kActionRedact));
    return StageStatus::Continue;
  }
  if (scan.action == scanner::kActionApproval) {
    auto [ref, d] = desk_.Hold(call.ctx, HoldFor(call, intercept::kEventScannerDetection), false);
    // Only a denial or a time-out refuses the result. Any other decision lets it go on to
    // AuditStage, whose ALLOW row then carries the action and patterns.
    if (d.Kind == intercept::kDecisionDeny || d.Kind == intercept::kDecisionTimeout) {
      audit_.Queue(
          ScannerRow(call, kDecisionDeny, scanner::kActionApproval, "Tool response blocked by user: " + first));
      call.Fail("Tool response blocked by user: " + first);
      return StageStatus::Respond;
    }
    return StageStatus::Continue;
  }
  if (scan.action == scanner::kActionBlock) {
    // Only the first pattern is named in the message, while the row and the event list them all.
    std::string reason = "Tool response blocked: " + first + " detected";
    audit_.Queue(ScannerRow(call, kDecisionBlock, scanner::kActionBlock, reason));
    events_.Hub("scanner_block", ScannerEvent(call, scanner::kActionBlock));
    // The row above took a copy of reason, so it can be moved from only here.
    call.Fail(std::move(reason));
    return StageStatus::Respond;
  }
  // Any other action leaves the result as it is; the findings reach the audit through the call.
  return StageStatus::Continue;
}

}  // namespace corvd::gateway
