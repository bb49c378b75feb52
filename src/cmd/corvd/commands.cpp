#include "cmd/corvd/commands.hpp"

#include <cstdio>

#include "cmd/corvd/guard_cmd.hpp"
#include "cmd/corvd/tui_cmd.hpp"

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
int runServiceInstall() {
  return NotAvailable("install-service");
}
int runServiceUninstall() {
  return NotAvailable("uninstall-service");
}

const std::vector<Command>& CommandTable() {
  static const std::vector<Command> table = {
      {"mcp", runMCPCmd},
      {"tui", runTUICmd},
      {"exec", Pending("exec")},
      {"logs", Pending("logs")},
      {"shim", runShimCmd},
      {"audit", Pending("audit")},
      {"guard", runGuardCmd},
      {"oauth", Pending("oauth")},
      {"vault", Pending("vault")},
      {"doctor", Pending("doctor")},
      {"status", Pending("status")},
      {"secrets", Pending("secrets")},
      {"service", Pending("service")},
      {"session", Pending("session")},
      {"project", Pending("project")},
      {"ruleset", Pending("ruleset")},
      {"feedback", Pending("feedback")},
      {"registry", Pending("registry")},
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
