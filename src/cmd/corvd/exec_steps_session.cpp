// The session's steps before its sandbox: its id and journal, its registration with the daemon,
// the shadow workspace, the tools-server entry, the trusted servers and the agent's arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/real_path.hpp"
#include "cmd/corvd/exec_cmd.hpp"
#include "cmd/corvd/exec_run.hpp"
#include "platform/paths.hpp"
#include "sandbox/cache_layer.hpp"
#include "sandbox/git_exclude.hpp"
#include "sandbox/sandbox_record.hpp"
#include "session/shadow.hpp"

namespace corvd::cmd {

void Session::SaveJournal() {
  if (!journalPath.empty()) (void)sandbox::SaveJournal(journalPath, journal);
}

Session::~Session() {
  // The door goes first: nothing more comes through it, and what the daemon still reads of its
  // connections is refused, their session having ended.
  door.reset();
  if (recorded) sandbox::ForgetSandbox(dataDir, id);
  if (stack) stack->Teardown();
  for (const auto& e : journal.excludes) sandbox::RemoveExclude(e);
  if (entryWritten) removeMcpToolsConfig(projectRoot, journal.createdMcpJson, journal.mcpBackup);
  filterDB.reset();
  if (registered) deregisterExecSession(id);
  proxy.reset();  // waits briefly for the records still being written
  vault.reset();
  proxyDB.reset();
  sandbox::RemoveLayer(journal.cacheLayer);
  // Last: everything it lists is undone.
  if (!journalPath.empty()) ::unlink(journalPath.c_str());
}

std::optional<int> OpenSession(ExecRun& r) {
  Session& s = r.s;
  s.projectRoot = r.projectRoot;
  s.dataDir = base::RealPathOf(platform::DataDir().value_or(""));
  s.id = generateExecSessionID();
  ::setenv("CORVD_EXEC_SESSION_ID", s.id.c_str(), 1);
  if (s.proxy) s.proxy->SetExecSession(s.id);
  if (s.dataDir.empty()) return std::nullopt;
  // What killed sessions left goes before this one puts anything anywhere.
  (void)ReclaimKilledSessions(s.dataDir, [](const std::string& id) {
    deregisterExecSession(id);
    endStoredExecSession(id);
  });
  sandbox::ForgetEndedSandboxes(s.dataDir);
  s.journal = sandbox::JournalOfThisProcess(s.id, r.projectRoot);
  struct stat mcp {};
  s.journal.createdMcpJson = ::lstat((r.projectRoot + "/.mcp.json").c_str(), &mcp) != 0;
  s.journal.cacheLayer = s.dataDir + "/exec-caches/" + s.id;
  s.journal.temporaries = McpConfigTemporaries(r.projectRoot);
  const std::string folder = sandbox::RecordFolder(s.dataDir);
  // The project's .mcp.json as it was lives here, where the agent cannot write.
  if (!s.journal.createdMcpJson) s.journal.mcpBackup = folder + "/" + s.id + ".mcp.json";
  const std::string path = sandbox::JournalPath(folder, s.id);
  if (auto st = sandbox::SaveJournal(path, s.journal); !st) {
    std::fprintf(stderr, "corvd exec: %s\n", st.error().Message().c_str());
    return 1;
  }
  s.journalPath = path;
  return std::nullopt;
}

std::optional<int> RegisterSession(ExecRun& r) {
  if (auto st = registerExecSession(r.s.id, r.profile, r.projectRoot); !st) {
    base::log::Printf("corvd exec: session registration warning: {}", st.error().Message());
    base::log::Printf("Governance continues but session won't be pinned in exec registry.");
  }
  // The deregistration belongs to the teardown from here on, whatever the reply was.
  r.s.registered = true;
  return std::nullopt;
}

std::optional<int> MakeShadowWorkspace(ExecRun& r) {
  if (!r.opts.shadow) return std::nullopt;
  session::GCOrphanedSessions(std::chrono::hours(168), {r.s.id});
  auto ws = session::NewShadowWorkspace(r.s.id, r.projectRoot);
  if (!ws) {
    std::fprintf(stderr, "corvd exec: shadow workspace setup failed: %s\n", ws.error().Message().c_str());
    return 1;
  }
  r.workspace = ws->ShadowRoot;
  ::setenv("CORVD_SHADOW_ROOT", r.workspace.c_str(), 1);
  base::log::Printf("corvd exec: shadow workspace active at {}", r.workspace);
  base::log::Printf("corvd exec: AI writes are staged — run `corvd session diff` to review");
  return std::nullopt;
}

std::optional<int> WriteToolsEntry(ExecRun& r) {
  r.filters = FilterArgs(r.s, ProfileRulesetID(r.profile), r.projectRoot, r.cwd);
  if (auto st =
          writeMcpToolsConfig(r.projectRoot, r.profile, r.projectRoot, r.gitRoot, r.filters, r.s.journal.mcpBackup);
      !st) {
    std::fprintf(stderr, "corvd exec: failed to write .mcp.json: %s\n", st.error().Message().c_str());
    return 1;
  }
  r.s.entryWritten = true;
  return std::nullopt;
}

std::optional<int> StartTrustedServers(ExecRun& r) {
  r.s.stack = blessedstack::SetupBlessedStack(r.projectRoot, r.gitRoot, r.cfg, r.s.id);
  writeSandboxActivePrimitive("sandbox-exec");
  return std::nullopt;
}

namespace {

std::string TerminalOfStdin() {
  char buf[256];
  ssize_t n = ::readlink("/proc/self/fd/0", buf, sizeof buf - 1);
  if (n <= 8) return {};
  std::string t(buf, static_cast<size_t>(n));
  return t.starts_with("/dev/pts/") ? t : std::string();
}

}  // namespace

std::optional<int> AgentArguments(ExecRun& r) {
  const auto& argv = r.opts.argv;
  r.agentArgs.assign(argv.begin() + 1, argv.end());
  if (base::Base(argv[0]) == "claude") {
    std::string joined;
    for (const char* t : blessedstack::kNativeToolNames) joined += (joined.empty() ? "" : ",") + std::string(t);
    r.agentArgs.insert(r.agentArgs.begin(), {"--disallowed-tools", joined});
  }
  const std::string tty = TerminalOfStdin();
  if (!tty.empty()) ::setenv("CORVD_SANDBOX_TTY", tty.c_str(), 1);
  return std::nullopt;
}

}  // namespace corvd::cmd
