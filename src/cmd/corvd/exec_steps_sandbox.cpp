// The session's sandbox: its confinement, its door to the daemon, the client files it watches,
// the agent's run, and what the end of the agent settles before the teardown.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/real_path.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/exec_cmd.hpp"
#include "cmd/corvd/exec_run.hpp"
#include "discovery/descriptor_registry.hpp"
#include "sandbox/cache_layer.hpp"
#include "sandbox/git_exclude.hpp"
#include "sandbox/home_layer.hpp"
#include "sandbox/host_sockets.hpp"
#include "sandbox/project_files.hpp"
#include "sandbox/sandbox_record.hpp"
#include "sandbox/set_aside.hpp"
#include "socketpath/socketpath.hpp"

namespace corvd::cmd {

namespace {

// The MCP configuration files of every client the system knows, the names below a project they
// read, and those below a project they run commands from.
void KnownClientFiles(std::vector<std::string>& global, std::vector<std::string>& projectNames,
                      std::vector<std::string>& commandNames) {
  const auto registry = discovery::loadRegistry(discovery::Logger{});
  for (const auto& d : registry.ordered) {
    for (auto& p : discovery::expandPaths(discovery::platformPaths(d)))
      if (p.starts_with("/")) global.push_back(std::move(p));
    if (!d.projectLocalPath.empty() && !d.projectLocalPath.starts_with("/") &&
        d.projectLocalPath.find("..") == std::string::npos)
      projectNames.push_back(d.projectLocalPath);
    commandNames.insert(commandNames.end(), d.projectCommandFiles.begin(), d.projectCommandFiles.end());
  }
}

// The setting sandbox.writable_paths: "~" and "~/..." name the home folder; each absolute.
std::vector<std::string> WritablePathsSetting(const std::string& home) {
  std::vector<std::string> out;
  for (auto p : getSandboxWritablePaths()) {
    if (!home.empty() && (p == "~" || p.starts_with("~/"))) p = std::string(home).append(p, 1);
    if (p.starts_with("/")) out.push_back(base::RealPathOf(p));
  }
  return out;
}

// A path as the terminal shows it: quoted, with escapes, when it holds a character that is not
// printable (a name the agent chose must not redraw the lines around it).
std::string Shown(const std::string& s) {
  std::string q = base::Quote(s);
  return q.size() == s.size() + 2 ? s : q;
}

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

sandbox::SessionPaths PathsOf(ExecRun& r) {
  sandbox::SessionPaths paths;
  paths.home = r.home;
  paths.dataDir = r.s.dataDir;
  paths.projectRoot = r.projectRoot;
  paths.gitRoot = r.gitRoot;
  paths.workspace = r.workspace;
  paths.program = base::ExecutablePath().value_or("");
  paths.agent = base::LookPath(r.opts.argv[0]).value_or("");
  paths.socket = socketpath::Resolve();
  paths.extraWritable = WritablePathsSetting(r.home);
  paths.runtimeDir = EnvOr("XDG_RUNTIME_DIR");
  paths.hostSockets = sandbox::ListedSockets();
  paths.allowedSockets = r.opts.allowedSockets;
  paths.xdgConfigHome = EnvOr("XDG_CONFIG_HOME");
  paths.gitConfigGlobal = EnvOr("GIT_CONFIG_GLOBAL");
  paths.gitConfigSystem = EnvOr("GIT_CONFIG_SYSTEM");
  KnownClientFiles(paths.clientConfigFiles, paths.clientProjectNames, paths.clientCommandNames);
  return paths;
}

// The home folder's layer (home_layer.hpp), or, named, why it has none.
void ChooseHomeLayer(ExecRun& r) {
  Session& s = r.s;
  if (r.home.empty() || s.dataDir.empty()) return;
  std::string why;
  const char* setting = std::getenv(sandbox::kHomeLayerEnv);
  // "/" is never writable as a whole (a session started there writes nowhere).
  auto holds = [&](const std::string& w) { return !w.empty() && w != "/" && Holds(w, r.home); };
  const bool held = holds(r.projectRoot) || holds(r.gitRoot) ||
                    std::any_of(r.paths.extraWritable.begin(), r.paths.extraWritable.end(), holds);
  if (setting && std::string(setting) == "off") {
    why = std::string(sandbox::kHomeLayerEnv) + "=off";
  } else if (held) {
    why = "a writable folder holds it";
  } else {
    const std::string folder = sandbox::HomeLayerFolder(s.dataDir, s.id);
    if (auto refused = sandbox::HomeLayerRefusal(r.home, folder)) {
      why = "the kernel refused " + *refused;
      sandbox::RemoveLayer(folder);
    } else {
      r.paths.homeLayer = folder;
      s.journal.homeLayer = folder;
      s.journal.home = r.home;
      return;
    }
  }
  std::fprintf(stderr,
               "corvd exec: warning — the home folder has no layer of the session's own (%s): outside the project "
               "the agent may write only the agents' data, which is kept, and the links it makes there are removed "
               "at the end\n",
               why.c_str());
}

}  // namespace

std::optional<int> Confine(ExecRun& r) {
  Session& s = r.s;
  r.paths = PathsOf(r);
  if (!r.home.empty()) {
    // Made when missing, as the programs that use them would; the kept caches too (asked for).
    (void)base::MkdirAll(r.home + "/.cache", 0700);
    (void)base::MkdirAll(r.home + "/.npm", 0700);
    for (const auto& folder : r.keptCaches) {
      if (auto st = base::MkdirAll(folder, 0700); !st) {
        std::fprintf(stderr, "corvd exec: %s\n", st.error().Message().c_str());
        return 1;
      }
      r.paths.keptCaches.push_back(folder);
    }
    if (!s.journal.cacheLayer.empty() && base::MkdirAll(s.journal.cacheLayer, 0700))
      r.paths.cacheLayer = s.journal.cacheLayer;
    ChooseHomeLayer(r);
  }
  r.confinement = sandbox::SessionConfinement(r.paths);
  const auto& c = r.confinement;
  if (!c.readOnlyHome.empty() && !Holds(r.projectRoot, r.home) && !Holds(r.gitRoot, r.home))
    std::fprintf(stderr,
                 "corvd exec: sandbox.writable_paths holds the home folder (%s): it stays read-only inside but for "
                 "the project and the agents' data in their state folders\n",
                 r.home.c_str());
  for (const auto& f : c.linkedFolders)
    std::fprintf(stderr,
                 "corvd exec: %s holds files that are also elsewhere (a package store's hard links): read-only "
                 "inside, so no write reaches the other places\n",
                 f.c_str());
  for (const auto& f : c.linkedFiles)
    std::fprintf(stderr, "corvd exec: %s is also elsewhere (a hard link): read-only inside\n", f.c_str());
  if (c.linkedWalkCut)
    std::fprintf(stderr,
                 "corvd exec: warning — the writable folders hold too many files to look at all of them for links "
                 "to other places: writes there may reach them\n");
  // A client's own repositories in its data folders are not the user's.
  if (std::any_of(c.gitFolders.begin(), c.gitFolders.end(), [&](const auto& g) {
        return std::any_of(c.writable.begin(), c.writable.end(), [&](const auto& w) { return base::PathUnder(g, w); });
      }))
    SayCommitsAreYours();
  // What the sandbox keeps read-only the end leaves to the user: the table's files among it, and
  // the folders read-only as a whole.
  {
    auto& known = r.confinement.known;
    const sandbox::ProjectFileTable table{known.table};
    for (const auto& f : c.readOnlyFiles)
      if (sandbox::ObeyedEntry(table, base::Base(base::Dir(f)), base::Base(f), false)) known.readOnlyFiles.push_back(f);
    known.readOnlyFolders = c.readOnlyFolders;
    std::sort(known.readOnlyFiles.begin(), known.readOnlyFiles.end());
  }
  // The walk at the end, written down before anything can be made.
  s.journal.settleRoots = c.repositoryRoots;
  s.journal.known = c.known;
  if (!s.dataDir.empty()) s.journal.setAsideFolder = s.dataDir + "/set-aside/" + s.id;
  s.SaveJournal();
  // The socket's folder is hidden even before the daemon makes it, which it may do meanwhile.
  for (const auto& h : c.hidden) (void)base::MkdirAll(h, 0700);
  return std::nullopt;
}

std::optional<int> OpenDoor(ExecRun& r) {
  Session& s = r.s;
  if (s.dataDir.empty()) {
    std::fprintf(stderr, "corvd exec: cannot determine the data folder\n");
    return 1;
  }
  const std::string doors = s.dataDir + "/exec-doors";
  if (auto st = base::MkdirAll(doors, 0700); !st) {
    std::fprintf(stderr, "corvd exec: %s\n", st.error().Message().c_str());
    return 1;
  }
  sandbox::RemoveLeftoverDoors(doors);
  auto door = sandbox::Door::Open(r.paths.program, doors, s.id, socketpath::DoorSocket(r.paths.socket), s.proxyPort);
  if (!door) {
    std::fprintf(stderr, "corvd exec: the session's way in to the daemon could not be made: %s\n",
                 door.error().Message().c_str());
    return 1;
  }
  s.door = std::move(*door);
  r.confinement.door = s.door->Folder();
  r.confinement.llmPort = s.proxyPort;
  r.confinement.daemonPort = DaemonPort();
  r.confinement.started = [&s](const std::string& pidNamespace, int initPid) -> base::Status {
    sandbox::SandboxRecord record{pidNamespace, initPid, s.door->RelayPid(), s.door->RelayStart()};
    if (auto st = sandbox::RecordSandbox(s.dataDir, s.id, record); !st) return st;
    s.recorded = true;
    return base::Ok();
  };
  return std::nullopt;
}

std::optional<int> WatchClientFiles(ExecRun& r) {
  Session& s = r.s;
  const auto& c = r.confinement;
  std::vector<std::string> creatable = sandbox::WritableRoots(c);
  creatable.insert(creatable.end(), c.dataDirKept.begin(), c.dataDirKept.end());
  std::vector<std::string> folders = c.readOnlyFolders;
  folders.insert(folders.end(), c.privateFolders.begin(), c.privateFolders.end());
  // Each placeholder, folder and exclude line is in the journal before it is made.
  r.clientFiles = sandbox::ClientFileWatch::Start(
      c.readOnlyFiles, creatable, folders,
      [&](const std::vector<sandbox::SessionJournal::Placeholder>& files, const std::vector<std::string>& made) {
        s.journal.placeholders = files;
        s.journal.folders = made;
        s.SaveJournal();
      });
  // The placeholders (and a .mcp.json the session made) are kept out of git.
  s.journal.placeholders = r.clientFiles->Placeholders();
  s.journal.folders = r.clientFiles->MadeFolders();
  std::vector<std::string> hidden;
  hidden.reserve(s.journal.placeholders.size() + 1);
  for (const auto& p : s.journal.placeholders) hidden.push_back(p.path);
  if (s.journal.createdMcpJson) hidden.push_back(r.projectRoot + "/.mcp.json");
  s.journal.excludes = sandbox::ExcludeFromGit(hidden, s.id, [&](const sandbox::SessionJournal::Exclude& e) {
    s.journal.excludes.push_back(e);
    s.SaveJournal();
  });
  s.SaveJournal();
  return std::nullopt;
}

std::optional<int> RunAgent(ExecRun& r) {
  // Interrupts are the agent's while it runs (the launcher passes them on) and ignored here after
  // it, to the end: the walk that sets aside what it made must not be cut (a kill leaves it to the
  // journal's reader).
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  {
    // The journal's change time says until when the session may have run, if it is killed.
    std::jthread beat([path = r.s.journalPath](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      for (;;) {
        (void)cv.wait_for(lock, stop, std::chrono::seconds(sandbox::kJournalBeatSeconds), [] { return false; });
        if (stop.stop_requested()) return;
        if (!path.empty()) (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
      }
    });
    r.result = sandbox::execInSandboxPlatform(r.opts.argv[0], r.agentArgs, r.cwd, r.confinement);
  }
  return std::nullopt;
}

std::optional<int> EndOfAgent(ExecRun& r) {
  Session& s = r.s;
  for (const auto& line : r.clientFiles->Finish(r.opts.keepClientFiles))
    std::fprintf(stderr, "corvd exec: client file %s\n", line.c_str());
  // What exists now is the session's to judge; what comes after is the user's.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  s.journal.endedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  s.SaveJournal();
  const auto aside = sandbox::SetAsideMade(
      r.confinement.repositoryRoots, r.confinement.known, s.journal.setAside,
      [&](const sandbox::FileId& id) {
        s.journal.setAside.push_back(id);
        s.SaveJournal();
      },
      s.journal.setAsideFolder, s.journal.endedNs);
  for (const auto& line : aside.moved)
    std::fprintf(stderr,
                 "corvd exec: warning — made during the session, a repository, governance or client file that "
                 "programs outside would obey; set aside: %s\n",
                 Shown(line).c_str());
  for (const auto& line : aside.changed)
    std::fprintf(stderr,
                 "corvd exec: warning — changed during the session in place, a file that programs outside obey; set "
                 "aside: %s\n",
                 Shown(line).c_str());
  for (const auto& path : aside.failed)
    std::fprintf(stderr, "corvd exec: warning — made during the session and could not be set aside: %s\n",
                 Shown(path).c_str());
  // Where a rename could not leave its folder (no data folder), the entry is still in the project.
  for (const auto* list : {&aside.moved, &aside.changed})
    for (const auto& line : *list)
      if (line.find(" -> /") == std::string::npos)
        std::fprintf(stderr,
                     "corvd exec: warning — %s could only be renamed within its folder: it is still in the "
                     "project, where git's `add -A` would take it\n",
                     Shown(line.substr(0, line.find(" -> "))).c_str());
  const bool kept = std::any_of(aside.moved.begin(), aside.moved.end(),
                                [](const auto& l) { return l.find(" -> /") != std::string::npos; }) ||
                    std::any_of(aside.changed.begin(), aside.changed.end(),
                                [](const auto& l) { return l.find(" -> /") != std::string::npos; });
  if (kept && !s.journal.setAsideFolder.empty())
    std::fprintf(stderr,
                 "corvd exec: what was set aside is kept in %s, out of the project and its commits; nothing there "
                 "is run: look with `ls -la %s`, and remove it when done\n",
                 Shown(s.journal.setAsideFolder).c_str(), Shown(s.journal.setAsideFolder).c_str());
  clearSandboxActivePrimitive();
  const auto& result = *r.result;
  if (!result) {
    std::fprintf(stderr, "corvd exec: %s\n", result.error().Message().c_str());
    return 1;
  }
  return *result;
}

}  // namespace corvd::cmd
