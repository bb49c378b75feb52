#pragma once
// The audit rows of the tool-call road, built from the call; the stages hand them to their
// audit sink.
#include <string_view>

#include "audit/approved_row.hpp"
#include "audit/entry.hpp"
#include "base/error.hpp"
#include "gateway/tool_call.hpp"

namespace corvd::gateway {

// Decisions of the rows.
inline constexpr std::string_view kDecisionAllow = "ALLOW";
inline constexpr std::string_view kDecisionDeny = "DENY";
inline constexpr std::string_view kDecisionApprove = audit::kDecisionApprove;
inline constexpr std::string_view kDecisionAlwaysAllow = audit::kDecisionAlwaysAllow;
inline constexpr std::string_view kDecisionBlock = "BLOCK";
// A call held for approval whose client went away before anyone decided: nobody refused it.
inline constexpr std::string_view kDecisionCancelled = "CANCELLED";

// type "audit", server, tool, arguments text, the decision and the access mode given, and the
// call's session, organisation and exec session.
audit::AuditEntry CallEntry(const ToolCall& call, std::string_view decision, std::string_view accessMode);

// The arguments' JSON text as the gateway writes decoded values: compact, members of every
// object in byte order of their names.
std::string ArgumentsText(const boost::json::value& args);

}  // namespace corvd::gateway
