#include "cmd/corvd/commands.hpp"

#include <cstdio>

#include "cmd/corvd/exec_cmd.hpp"
#include "cmd/corvd/guard_cmd.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"
#include "cmd/corvd/restore_tools_cmd.hpp"
#include "cmd/corvd/tui_cmd.hpp"

namespace corvd::cmd {

const std::vector<Command>& CommandTable() {
  static const std::vector<Command> table = {
      {"mcp", runMCPCmd},
      {"tui", runTUICmd},
      {"exec", runExecCmd},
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
      {"session", runSessionCmd},
      {"project", runProjectCmd},
      {"ruleset", runRulesetCmd},
      {"feedback", runFeedbackCmd},
      {"registry", runRegistryCmd},
      {"tools-serve", runToolsServeCmd},
      {"restore-tools", runRestoreToolsCmd},
  };
  return table;
}

const Command* FindCommand(const std::string& word) {
  for (const auto& c : CommandTable())
    if (c.word == word) return &c;
  return nullptr;
}

}  // namespace corvd::cmd
