#include "cmd/corvd/commands.hpp"

#include <cstdio>

#include "cmd/corvd/guard_cmd.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"

namespace corvd::cmd {

int NotAvailable(const std::string& word) {
  std::fprintf(stderr, "corvd %s: not available yet\n", word.c_str());
  return 1;
}

namespace {
Handler Pending(const std::string& word) {
  return [word](const Args&) { return NotAvailable(word); };
}
}  // namespace

int runSandboxInit(const Args&) {
  NotAvailable("_sandbox-init");
  return 1;
}

const std::vector<Command>& CommandTable() {
  static const std::vector<Command> table = {
      {"mcp", runMCPCmd},
      {"tui", Pending("tui")},
      {"exec", Pending("exec")},
      {"logs", runLogsCmd},
      {"shim", runShimCmd},
      {"audit", runAuditCmd},
      {"guard", runGuardCmd},
      {"oauth", runOAuthCmd},
      {"vault", runVaultCmd},
      {"doctor", runDoctorCmd},
      {"status", runStatusCmd},
      {"secrets", runSecretsCmd},
      {"service", runServiceCmd},
      {"session", Pending("session")},
      {"project", runProjectCmd},
      {"ruleset", runRulesetCmd},
      {"feedback", runFeedbackCmd},
      {"registry", runRegistryCmd},
      {"tools-serve", Pending("tools-serve")},
      {"restore-tools", Pending("restore-tools")},
  };
  return table;
}

const Command* FindCommand(const std::string& word) {
  for (const auto& c : CommandTable())
    if (c.word == word) return &c;
  return nullptr;
}

}  // namespace corvd::cmd
