// corvd tools-serve: the governed file and shell tools for an AI agent, over standard input
// and output (as `corvd exec` writes it into the project's .mcp.json) or over SSE on a
// loopback port of its own.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/flags.hpp"
#include "cmd/corvd/commands.hpp"
#include "cmd/corvd/stop_signal.hpp"
#include "mcptools/server.hpp"

namespace corvd::cmd {

int runToolsServeCmd(const Args& args) {
  base::FlagSet flags("tools-serve");
  std::string& profile =
      flags.String("profile", "personal", "Governance profile: personal | team | enterprise-compliance");
  bool& stdio = flags.Bool("stdio", false, "Run as stdio MCP server (used by corvd exec)");
  std::string& projectRoot = flags.String("project-root", "", "Project root for write boundary checks");
  std::string& gitRoot = flags.String("git-root", "", "Git root for strict write boundary (team profile)");
  auto& allowedCommands =
      flags.List("allowed-command", "Allowed bash command first token (repeat for multiple); empty = no restriction");
  auto& allowedPaths =
      flags.List("allowed-path", "Allowed file path root (repeat for multiple); empty = no restriction");
  if (auto outcome = flags.Parse(args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);

  auto server = mcptools::Server::NewToolsServer(CORVD_VERSION, profile);
  server->ProjectRoot = projectRoot;
  server->GitRoot = gitRoot;
  if (const char* shadow = std::getenv(std::string(mcptools::kShadowRootEnv).c_str())) server->ShadowRoot = shadow;
  server->AllowedCommands = allowedCommands;
  server->AllowedPaths = allowedPaths;

  if (stdio) {
    auto served = server->ServeStdio(base::Context::Background());
    if (!served) {
      std::fprintf(stderr, "corvd tools-serve: %s\n", served.error().Message().c_str());
      return 1;
    }
    return 0;
  }

  // Served until the process is ended from outside; a signal ends it cleanly.
  StopSignal signal;
  auto addr = server->StartHTTP("127.0.0.1:0");
  if (!addr) {
    std::fprintf(stderr, "corvd tools-serve: failed to start HTTP server: %s\n", addr.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "corvd-tools: listening on %s\n", addr->c_str());
  std::fflush(stderr);
  signal.Context().Wait();
  return 0;
}

}  // namespace corvd::cmd
