/*
 * Starts the helper servers of a session one after another and keeps their processes in the
 * session until Teardown kills them. A server that is disabled, not found or fails to start is
 * left out, with a log line in the last two cases, and the others still go ahead.
 * SetupBlessedStack therefore has no error result; Servers shows what was started.
 */
#include <thread>

#include "base/log.hpp"
#include "blessedstack/blessedstack.hpp"

namespace corvd::blessedstack {

namespace {

constexpr auto kSettle = std::chrono::milliseconds(300);

void StartServer(BlessedSession& s, const char* name, const char* label, const std::string& command,
                 std::vector<std::string> args) {
  base::ProcessOptions o;
  o.argv = {command};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto p = base::Process::Start(o);
  if (!p) {
    base::log::Printf("blessedstack: start {}: {} — skipping", label, p.error().Message());
    return;
  }
  // args is moved only now, after its values were copied into argv.
  s.Servers.push_back({name, command, std::move(args), std::move(*p)});
  // The caller waits here after each start, so three servers add about 900 ms to the setup.
  std::this_thread::sleep_for(kSettle);
}

}  // namespace

BlessedSession SetupBlessedStack(const std::string& projectRoot, const std::string& gitRoot, const CorvdYAML& cfg,
                                 const std::string& execSessionID) {
  BlessedSession s;
  s.ProjectRoot = projectRoot;
  s.GitRoot = gitRoot;
  s.execSessionID = execSessionID;
  const auto& bs = cfg.blessed_stack;
  // This profile turns fetch off whatever the fetch section says.
  const bool fetchDisabled = bs.fetch.disabled || cfg.profile == "enterprise-compliance";

  if (!bs.filesystem.disabled) {
    auto path = base::LookPath("mcp-filesystem-server");
    if (!path) {
      base::log::Printf("blessedstack: mcp-filesystem-server not found — skipping filesystem MCP: {}",
                        path.error().Message());
    } else {
      // Configured paths replace the project root; they are not added to it.
      auto args =
          bs.filesystem.allowed_paths.empty() ? std::vector<std::string>{projectRoot} : bs.filesystem.allowed_paths;
      StartServer(s, "filesystem", "mcp-filesystem-server", *path, std::move(args));
    }
  }
  // uvx runs offline: a session start must not download and run a package.
  if (!bs.git.disabled && !gitRoot.empty()) {
    auto uvx = base::LookPath("uvx");
    if (!uvx) {
      base::log::Printf("blessedstack: uvx not found — skipping git MCP: {}", uvx.error().Message());
    } else {
      const std::string repo = bs.git.repo_path.empty() ? gitRoot : bs.git.repo_path;
      StartServer(s, "git", "mcp-server-git", *uvx, {"--offline", "mcp-server-git", "--repository", repo});
    }
  }
  if (!fetchDisabled) {
    auto uvx = base::LookPath("uvx");
    if (!uvx) {
      base::log::Printf("blessedstack: uvx not found — skipping fetch MCP: {}", uvx.error().Message());
    } else {
      StartServer(s, "fetch", "mcp-server-fetch", *uvx, {"--offline", "mcp-server-fetch"});
    }
  }
  return s;
}

void BlessedSession::Teardown() {
  for (auto& srv : Servers)
    if (srv.Cmd) (void)srv.Cmd->Kill();
  // Emptying the list drops the process handles and leaves a second Teardown nothing to do.
  Servers.clear();
}

}  // namespace corvd::blessedstack
