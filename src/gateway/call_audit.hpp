#pragma once
// The audit rows of the tool-call road: built from the call, queued with the audit engine, or
// (for approved calls) written at once inside a transaction with their approval token.
#include <string_view>

#include "audit/entry.hpp"
#include "base/error.hpp"
#include "gateway/tool_call.hpp"

namespace corvd::gateway {

// Decisions of the rows.
inline constexpr std::string_view kDecisionAllow = "ALLOW";
inline constexpr std::string_view kDecisionDeny = "DENY";
inline constexpr std::string_view kDecisionApprove = "APPROVE";
inline constexpr std::string_view kDecisionAlwaysAllow = "ALWAYS_ALLOW";
inline constexpr std::string_view kDecisionBlock = "BLOCK";

// type "audit", server, tool, arguments text, the decision and the access mode given, and the
// call's session, organisation and exec session.
audit::AuditEntry CallEntry(const ToolCall& call, std::string_view decision, std::string_view accessMode);

// Hands the entry to the audit engine's queue; nothing without an engine.
void QueueAudit(Gateway& gw, audit::AuditEntry entry);

// The synchronous row of an approved call (decision APPROVE or ALWAYS_ALLOW) with its approval
// token, chained inside one transaction. A transaction that cannot begin queues the row
// instead. Errors: "audit: failed to log approved call: ..." or "audit: failed to commit
// approved call audit: ..." ("always-allow call" for ALWAYS_ALLOW).
base::Status AuditApprovedCall(Gateway& gw, const ToolCall& call, std::string_view decision,
                               std::string_view approvalMethod);

// The arguments' JSON text as the gateway writes decoded values: compact, members of every
// object in byte order of their names.
std::string ArgumentsText(const boost::json::value& args);

}  // namespace corvd::gateway
