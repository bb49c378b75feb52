// The first steps of `corvd exec`: its arguments, the commands that run outside, the sandbox's
// prerequisites, the project, and what the session will be able to write, said before anything
// is set up.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/real_path.hpp"
#include "cmd/corvd/exec_cmd.hpp"
#include "cmd/corvd/exec_run.hpp"
#include "platform/paths.hpp"
#include "sandbox/cache_layer.hpp"
#include "sandbox/sandbox.hpp"

namespace corvd::cmd {

bool Holds(const std::string& root, const std::string& path) {
  return base::PathUnder(path, root);
}

std::optional<int> ReadArguments(ExecRun& r) {
  auto parsed = ParseExecArgs(r.opts.argv);
  switch (parsed.outcome) {
    case ExecParse::Outcome::Usage:
      std::fputs(ExecUsage().c_str(), stderr);
      return 1;
    case ExecParse::Outcome::Help:
      std::fputs(ExecUsage().c_str(), stdout);
      return 0;
    case ExecParse::Outcome::NoCommand:
    case ExecParse::Outcome::Error:
      std::fprintf(stderr, "corvd exec: %s\nRun 'corvd exec --help' for usage.\n", parsed.error.c_str());
      return parsed.outcome == ExecParse::Outcome::NoCommand ? 1 : 2;
    case ExecParse::Outcome::Run:
      break;
  }
  r.opts = parsed.options;
  // One spelling of the home folder, however HOME names it: what is hidden and protected there
  // is compared with the project's real path.
  r.home = base::RealPathOf(platform::HomeDir().value_or(""));
  // ~/.cache is the session's own but for the caches the user keeps, which must lie below it.
  for (const auto& k : r.opts.keptCaches) {
    const std::string cache = base::RealPathOf(r.home + "/.cache");
    const std::string folder = base::RealPathOf(k.starts_with("/") ? k : r.home + "/.cache/" + k);
    if (r.home.empty() || !Holds(cache, folder) || folder == cache) {
      std::fprintf(stderr,
                   "corvd exec: --keep-cache names a folder below ~/.cache: %s\nRun 'corvd exec --help' for usage.\n",
                   k.c_str());
      return 2;
    }
    r.keptCaches.push_back(folder);
  }
  return std::nullopt;
}

namespace {

// An excluded command runs directly, with our streams, and its status becomes ours.
int RunDirect(const std::vector<std::string>& argv) {
  base::log::Printf("corvd exec: {} is in excluded list — running outside sandbox", base::Base(argv[0]));
  base::ProcessOptions o;
  o.argv = argv;
  o.ownProcessGroup = false;
  o.stdinMode = o.stdoutMode = o.stderrMode = base::Stdio::Inherit;
  auto p = base::Process::Start(o);
  if (!p) {
    std::fprintf(stderr, "corvd exec: %s\n", p.error().Message().c_str());
    return 1;
  }
  auto st = (*p)->Wait();
  if (!st) {
    std::fprintf(stderr, "corvd exec: %s\n", st.error().Message().c_str());
    return 1;
  }
  return st->signal ? 128 + st->signal : st->code;
}

}  // namespace

std::optional<int> RunExcludedCommand(ExecRun& r) {
  if (sandbox::IsExcluded(r.opts.argv[0], getExcludedCommands())) return RunDirect(r.opts.argv);
  return std::nullopt;
}

std::optional<int> OpenTheStore(ExecRun&) {
  // A session is recorded in the store from its start: one the store refuses (damaged, marked
  // so by whoever found it, or newer than this corvd) is not started at all.
  if (auto d = openExecSettingsDB(); !d) {
    std::fprintf(stderr, "corvd exec: no session is started: %s\n", d.error().Message().c_str());
    return 1;
  }
  return std::nullopt;
}

std::optional<int> CheckSandbox(ExecRun&) {
  if (auto st = sandbox::checkPrerequisites(); !st) {
    std::fprintf(stderr,
                 "corvd exec: sandbox prerequisites not met\n\n%s\n\nRun `corvd doctor` for full diagnostics.\n",
                 st.error().Message().c_str());
    return 1;
  }
  return std::nullopt;
}

std::optional<int> FindProject(ExecRun& r) {
  char cwdBuf[4096];
  if (!::getcwd(cwdBuf, sizeof cwdBuf)) {
    std::fprintf(stderr, "corvd exec: cannot determine working directory: %s\n", std::strerror(errno));
    return 1;
  }
  r.cwd = cwdBuf;
  // The project is the one on record: a marker made since below it (by an agent, in a session)
  // moves neither the project nor its governance.
  const std::string detected = blessedstack::DetectProjectRoot(r.cwd, r.home);
  r.projectRoot = blessedstack::ProjectRootOnRecord(detected, RecordedProjectRoots(), r.home);
  if (r.projectRoot != detected)
    std::fprintf(stderr, "corvd exec: the project is %s, as on record (%s holds a project marker of its own)\n",
                 r.projectRoot.c_str(), detected.c_str());
  r.gitRoot = base::RealPathOf(blessedstack::DetectGitRoot(r.cwd).value_or(""));
  auto cfg = blessedstack::LoadProjectConfig(r.projectRoot);
  if (!cfg) {
    std::fprintf(stderr, "corvd exec: corvd.yaml parse error: %s\n", cfg.error().Message().c_str());
    return 1;
  }
  r.cfg = std::move(*cfg);
  r.profile = r.cfg.profile.empty() ? "personal" : r.cfg.profile;
  return std::nullopt;
}

void SayCommitsAreYours() {
  static bool said = false;
  if (std::exchange(said, true)) return;
  std::fprintf(stderr,
               "corvd exec: the git folders are read-only inside: the agent may read the history and change "
               "files, but commits, checkouts and stashes are yours, outside the session\n");
}

std::optional<int> SayWhatIsWritable(ExecRun& r) {
  if (!r.gitRoot.empty() && r.gitRoot != "/") SayCommitsAreYours();
  // Said first: the agent may then change nothing there.
  if (r.projectRoot == "/" || r.gitRoot == "/") {
    std::fprintf(stderr,
                 "corvd exec: started in the file system's root (/), which is no project: it stays read-only "
                 "inside; start in a project folder to let the agent change files there\n");
  } else if (!r.home.empty()) {
    for (const auto& [root, what] :
         {std::pair{r.projectRoot, "project"}, std::pair{r.gitRoot, "project's git work tree"}})
      if (Holds(root, r.home)) {
        std::fprintf(stderr,
                     "corvd exec: the %s is the home folder (%s): it stays read-only inside but for the agents' "
                     "data in their state folders (~/.claude, ~/.codex, ~/.gemini); start in a project folder "
                     "below it to let the agent change files there\n",
                     what, root.c_str());
        break;
      }
  }
  for (const auto& p : r.opts.allowedSockets) {
    // The socket handed in is the one there now (the guard knows it by its identity).
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr,
                   "corvd exec: warning — --allow-socket %s: no socket there at the start; it stays out of reach\n",
                   p.c_str());
      continue;
    }
    std::fprintf(stderr,
                 "corvd exec: warning — the agent may connect to %s: whatever serves it acts outside the sandbox "
                 "on the agent's behalf\n",
                 p.c_str());
  }
  for (const auto& k : r.keptCaches) {
    const std::string relative = k.substr(base::RealPathOf(r.home + "/.cache").size() + 1);
    if (auto what = sandbox::CodeInCache(relative); !what.empty())
      std::fprintf(stderr,
                   "corvd exec: warning — --keep-cache %s: it holds %s; what the agent writes there is kept and "
                   "runs outside the sandbox\n",
                   relative.c_str(), what.c_str());
  }
  return std::nullopt;
}

}  // namespace corvd::cmd
