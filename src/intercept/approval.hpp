#pragma once
// One call held for a person's decision, and the decision that ends the hold.
#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "base/timefmt.hpp"

namespace corvd::intercept {

// Event types of a hold; an ordinary tool call has none.
inline constexpr std::string_view kEventScannerDetection = "scanner_detection";
inline constexpr std::string_view kEventOutboundCall = "outbound_call";

// Decision kinds: the first three come from people, "timeout" from the engine.
inline constexpr std::string_view kDecisionApprove = "approve";
inline constexpr std::string_view kDecisionDeny = "deny";
inline constexpr std::string_view kDecisionAlwaysAllow = "always-allow";
inline constexpr std::string_view kDecisionTimeout = "timeout";

// How a person decided: the REST decision routes (also the notification's buttons) and the
// control-plane tools.
inline constexpr std::string_view kMethodUIModal = "ui_modal";
inline constexpr std::string_view kMethodProgrammatic = "programmatic_override";

struct PendingApproval {
  std::string Ref;  // "CORVD-" and four characters
  std::string ServerID;
  std::string ToolName;
  std::string Arguments;  // the call's arguments as JSON text; empty when there are none
  std::string RulesetID;
  std::string ClientID;
  base::TimePoint CreatedAt;
  base::TimePoint ExpiresAt;
  std::string EventType;  // empty for an ordinary tool call
};

// {"ref","server_id","tool_name","arguments","ruleset_id","client_id","created_at","expires_at"
// and "event_type" when not empty}; times in RFC 3339 with up to nine fraction digits and the
// local zone's offset. The data of the hub message "pending_approval".
boost::json::object ToJson(const PendingApproval& a);

struct Decision {
  std::string Kind;
  std::string ApprovalMethod;
  friend bool operator==(const Decision&, const Decision&) = default;
};

}  // namespace corvd::intercept
