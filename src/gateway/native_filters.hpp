#pragma once
// NativeFilters: the governance of the native tools (corvd's own shell and file tools). Before
// a call, the tool's mode for the ruleset (parking the call for a person when the mode says
// so); after it, the audit row tied to the LLM call that asked for it; per ruleset, the
// commands and paths the tools may touch; and the open exec sessions whose ruleset governs them.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/optional_ref.hpp"
#include "db/db.hpp"
#include "db/rows_rulesets.hpp"
#include "gateway/exec_sessions.hpp"
#include "gateway/governance.hpp"

namespace corvd::audit {
class AuditEngine;
}
namespace corvd::intercept {
class InterceptionEngine;
}
namespace corvd::policy {
class PolicyEngine;
}

namespace corvd::gateway {

class ApprovalDesk;

// The texts a failed store read or write is answered with; the error a filter call returns
// then reads "<text>: <the store's error>", so the cause reaches the log.
inline constexpr std::string_view kListCommandsFailed = "failed to list command filters";
inline constexpr std::string_view kAddCommandFailed = "failed to add command filter";
inline constexpr std::string_view kListPathsFailed = "failed to list path filters";
inline constexpr std::string_view kAddPathFailed = "failed to add path filter";

class NativeFilters {
 public:
  // desk parks approval-mode calls; without an interception engine nobody can decide, so they
  // are refused. execSessions is the daemon's registry of open exec sessions (shared with the
  // REST routes and the agent path); with a store, the open ones are loaded into it now
  // (bounded by life).
  NativeFilters(policy::PolicyEngine& policy, ApprovalDesk& desk, ExecSessionRegistry& execSessions,
                base::OptionalRef<intercept::InterceptionEngine> intercept, base::OptionalRef<audit::AuditEngine> audit,
                base::OptionalRef<db::DB> database, base::OptionalRef<db::DBTX> dbWrite, const base::Context& life);
  NativeFilters(const NativeFilters&) = delete;
  NativeFilters& operator=(const NativeFilters&) = delete;

  // The tool's mode for the ruleset (an open exec session's own ruleset wins; none named:
  // "corvd-personal"); an approval-mode tool is held until decided, timed out or abandoned.
  base::Result<ToolsGovernanceCheckResponse> ToolsGovernanceCheck(const base::Context& ctx,
                                                                  const ToolsGovernanceCheckRequest& req);
  // Writes the call's audit row (chained, in one transaction), tied to the LLM call that
  // asked for it; a failed write goes to the audit engine's queue. Fails only on a bad request.
  base::Status ToolsGovernanceAudit(const base::Context& ctx, const ToolsGovernanceAuditRequest& req);

  base::Result<std::vector<std::string>> ListCommandFilters(const base::Context& ctx, std::string_view rulesetId);
  // The stored base name. Errors: InvalidArgument (no word), PermissionDenied (an
  // interpreter), Internal (no store, failed write).
  base::Result<std::string> AddCommandFilter(const base::Context& ctx, std::string_view rulesetId,
                                             std::string_view commandLine);
  void DeleteCommandFilter(const base::Context& ctx, std::string_view rulesetId, std::string_view command);
  base::Result<std::vector<db::NativePathFilter>> ListPathFilters(const base::Context& ctx, std::string_view rulesetId);
  base::Result<AddedPathFilter> AddPathFilter(const base::Context& ctx, std::string_view rulesetId,
                                              std::string_view path);
  void DeletePathFilter(const base::Context& ctx, std::string_view pathId);

 private:
  policy::PolicyEngine& policy_;
  ApprovalDesk& desk_;
  ExecSessionRegistry& execSessions_;
  const base::OptionalRef<intercept::InterceptionEngine> intercept_;
  const base::OptionalRef<audit::AuditEngine> audit_;
  const base::OptionalRef<db::DB> database_;
  const base::OptionalRef<db::DBTX> dbWrite_;
};

}  // namespace corvd::gateway
