/*
 * Gives the route handlers their engines, error texts and mode checks, and starts project file
 * work that outlives the request. Each Start function does nothing when the server has no project
 * files; otherwise it queues a task that owns copies of its strings, and the handler gets no word
 * of the outcome.
 */
#include "server/api/rules_shared.hpp"

#include "base/json.hpp"
#include "configwriter/project_sync.hpp"
#include "policy/engine.hpp"
#include "server/server.hpp"

namespace corvd::server::rules {

policy::PolicyEngine* Policy(const Ctx& c) {
  return c.server.Policy();
}

policy::RulesetResolver* Resolver(const Ctx& c) {
  return c.server.Resolver();
}

Failure ErrorText(base::ErrorKind kind, std::string_view message) {
  // Quoting escapes the message: a "b" becomes {"error":"a \"b\""}, which still parses.
  return Plain(kind, "{\"error\":" + base::json::QuoteString(message) + "}");
}

Failure NoStore() {
  return Plain(base::ErrorKind::Unavailable, "database not available");
}

// An empty mode is refused unless it equals a constant, so callers need no separate check.
bool IsAccessMode(std::string_view mode) {
  return mode == policy::kAccessFull || mode == policy::kAccessReadWrite || mode == policy::kAccessReadOnly ||
         mode == policy::kAccessNone;
}

bool IsToolMode(std::string_view mode) {
  return mode == policy::kModeEnabled || mode == policy::kModeApproval || mode == policy::kModeDisabled;
}

void StartProjectSync(Server& s, std::string projectPath, std::string rulesetId) {
  configwriter::ProjectSync* sync = s.ProjectFiles();
  if (!sync) return;
  (void)s.Background().Go(
      std::nullopt, [sync, path = std::move(projectPath), ruleset = std::move(rulesetId)](const base::Context& ctx) {
        (void)sync->syncProjectConfig(ctx, path, ruleset);
        // Runs whatever the sync before it returned, and after it, so it sees the files as that
        // sync left them.
        sync->ReconcileInjection(ctx);
      });
}

void StartInjectionReconcile(Server& s) {
  configwriter::ProjectSync* sync = s.ProjectFiles();
  if (!sync) return;
  (void)s.Background().Go(std::nullopt, [sync](const base::Context& ctx) { sync->ReconcileInjection(ctx); });
}

void StartRulesetSync(Server& s, std::string rulesetId) {
  configwriter::ProjectSync* sync = s.ProjectFiles();
  if (!sync) return;
  (void)s.Background().Go(std::nullopt, [sync, ruleset = std::move(rulesetId)](const base::Context& ctx) {
    sync->syncAllProjectsWithRuleset(ctx, ruleset);
  });
}

}  // namespace corvd::server::rules
