#pragma once
// Access requests: a signed-in caller asks the operator for tools; the operator approves
// (binding the requester's e-mail to a ruleset with an identity rule) or denies. Creation and
// decision each add one audit entry.
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "guard/zaza_claims.hpp"

namespace corvd::audit {
class AuditEngine;
}

namespace corvd::guard {

struct AccessRequest {
  std::string id;
  std::string requester_sub;
  std::string requester_iss;
  std::string requester_email;
  std::optional<std::vector<std::string>> requested_tools;  // null when the request had none
  std::string message;
  std::string status;
  std::string decided_by;
  std::string decided_at;           // left out while empty
  std::string approved_ruleset_id;  // left out while empty
  std::string created_at;
};
boost::json::object ToJSON(const AccessRequest& r);

inline constexpr std::string_view kAccessNeedsAuth = "access requests require authentication";
inline constexpr std::string_view kAccessNotFound = "request not found or already decided";
inline constexpr std::string_view kAccessNeedsRuleset = "ruleset_id is required for approval";

// audit may be null (no entries then).
base::Result<std::string> CreateAccessRequest(const base::Context& ctx, db::DBTX& db, audit::AuditEngine* audit,
                                              const std::optional<ZAZASession>& session,
                                              const std::optional<std::vector<std::string>>& tools,
                                              std::string_view message);
// Newest first; status "" for all.
base::Result<std::vector<AccessRequest>> ListAccessRequests(const base::Context& ctx, db::DBTX& db,
                                                            std::string_view status);
base::Status DecideAccessRequest(const base::Context& ctx, db::DBTX& db, audit::AuditEngine* audit, std::string_view id,
                                 std::string_view decision, std::string_view rulesetID, std::string_view decider);

}  // namespace corvd::guard
