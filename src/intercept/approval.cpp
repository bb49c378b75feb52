/*
 * Turns a held call into a JSON object, with both times written as text.
 */
#include "intercept/approval.hpp"

namespace corvd::intercept {

boost::json::object ToJson(const PendingApproval& a) {
  boost::json::object o;
  o["ref"] = a.Ref;
  o["server_id"] = a.ServerID;
  o["tool_name"] = a.ToolName;
  // The JSON text goes in as one string value, not as a nested object.
  o["arguments"] = a.Arguments;
  o["ruleset_id"] = a.RulesetID;
  o["client_id"] = a.ClientID;
  o["created_at"] = base::FormatRFC3339Nano(a.CreatedAt, false);
  o["expires_at"] = base::FormatRFC3339Nano(a.ExpiresAt, false);
  if (!a.EventType.empty()) o["event_type"] = a.EventType;
  return o;
}

}  // namespace corvd::intercept
