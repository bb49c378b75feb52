#pragma once
// The row of a call a person approved (decision APPROVE or ALWAYS_ALLOW): written at once,
// chained to the newest row inside one transaction, with the approval token that binds the
// call to the way it was approved. Every other row goes through the engine's queue.
#include <functional>
#include <string_view>

#include "audit/entry.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace corvd::db {
class Pool;
}

namespace corvd::audit {

class AuditEngine;

inline constexpr std::string_view kDecisionApprove = "APPROVE";
inline constexpr std::string_view kDecisionAlwaysAllow = "ALWAYS_ALLOW";

// Told when the transaction cannot begin: the warning and the error text.
using ApprovedRowWarn = std::function<void(std::string_view message, std::string_view error)>;

// Writes the entry (its ID already set) with direction "outbound" and the token (NULL when
// empty), then hands the entry to the engine's subscribers. Without a pool, or when the
// transaction cannot begin, the entry is queued instead (after warn "audit: failed to begin tx
// for approved call"). Errors: "audit: failed to log approved call: ..." and "audit: failed to
// commit approved call audit: ..." ("always-allow call" for ALWAYS_ALLOW).
base::Status WriteApprovedRow(const base::Context& ctx, AuditEngine& engine, db::Pool* pool, const AuditEntry& entry,
                              std::string_view approvalToken, const ApprovedRowWarn& warn);

}  // namespace corvd::audit
