// `corvd exec [options] [--] <command> [args...]`.
#include "cmd/corvd/exec_cmd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "blessedstack/blessedstack.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/exec_options.hpp"
#include "db/queries_native_tool_filters.hpp"
#include "discovery/descriptor_registry.hpp"
#include "llmproxy/proxy.hpp"
#include "platform/paths.hpp"
#include "sandbox/cache_layer.hpp"
#include "sandbox/client_files.hpp"
#include "sandbox/door.hpp"
#include "sandbox/git_exclude.hpp"
#include "sandbox/git_folders.hpp"
#include "sandbox/git_shadow.hpp"
#include "sandbox/host_sockets.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/sandbox_record.hpp"
#include "sandbox/session_journal.hpp"
#include "sandbox/session_paths.hpp"
#include "secrets/key_hold.hpp"
#include "secrets/keyfile.hpp"
#include "secrets/store.hpp"
#include "session/shadow.hpp"
#include "socketpath/socketpath.hpp"

namespace corvd::cmd {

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

// Everything a session sets up, undone in reverse order on every way out once registered.
struct Session {
  std::string id;
  std::string projectRoot;
  std::string dataDir;
  bool recorded = false;
  bool registered = false;
  bool entryWritten = false;
  std::unique_ptr<db::DB> filterDB;
  std::unique_ptr<db::DB> proxyDB;
  secrets::KeyHold keyHold;  // while the vault below keeps the key
  std::shared_ptr<secrets::SecretStore> vault;
  std::unique_ptr<llmproxy::LLMProxy> proxy;
  int proxyPort = 0;
  std::unique_ptr<sandbox::Door> door;
  std::optional<blessedstack::BlessedSession> stack;
  // What the session puts into the user's folders, for whoever finds it killed.
  sandbox::SessionJournal journal;
  std::string journalPath;

  ~Session() {
    // The door goes first: nothing more comes through it, and what the daemon still reads of its
    // connections is refused, their session having ended.
    door.reset();
    if (recorded) sandbox::ForgetSandbox(dataDir, id);
    if (stack) stack->Teardown();
    for (const auto& e : journal.excludes) sandbox::RemoveExclude(e);
    if (entryWritten) removeMcpToolsConfig(projectRoot, journal.createdMcpJson);
    filterDB.reset();
    if (registered) deregisterExecSession(id);
    proxy.reset();  // waits briefly for the records still being written
    vault.reset();
    proxyDB.reset();
    sandbox::RemoveLayer(journal.cacheLayer);
    // Last: everything it lists is undone.
    if (!journalPath.empty()) ::unlink(journalPath.c_str());
  }
};

void StartProxy(Session& s) {
  auto home = platform::HomeDir();
  if (!home) {
    base::log::Printf(
        "corvd exec: warning — LLM proxy unavailable (cannot determine home dir: {}); proceeding without LLM call "
        "logging",
        home.error().Message());
    return;
  }
  const std::string keyPath = *home + "/.corvd/vault.key";
  if (auto hold = secrets::KeyHold::Share(keyPath)) s.keyHold = std::move(*hold);
  auto key = secrets::LoadOrDeriveKey(keyPath);
  if (!key) {
    base::log::Printf(
        "corvd exec: warning — LLM proxy unavailable (vault key error: {}); proceeding without LLM call logging",
        key.error().Message());
    return;
  }
  auto d = openExecSettingsDB();
  if (!d) {
    base::log::Printf(
        "corvd exec: warning — LLM proxy unavailable (settings DB error: {}); proceeding without LLM call logging",
        d.error().Message());
    return;
  }
  s.proxyDB = std::move(*d);
  s.vault = std::make_shared<secrets::SecretStore>(s.proxyDB->Write(), *key);
  std::weak_ptr<secrets::SecretStore> vault = s.vault;
  auto reader = std::make_shared<llmproxy::VaultReaderFunc>(
      [vault](const base::Context& ctx, const std::string& name) -> base::Result<std::string> {
        auto v = vault.lock();
        if (!v) return std::unexpected(base::Error("vault closed"));
        auto secret = v->Get(ctx, name);
        if (!secret) return std::unexpected(secret.error());
        return secret->Value;
      });
  auto proxy = llmproxy::LLMProxy::New(&s.proxyDB->Write(), reader);
  if (!proxy) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  auto keys = (*proxy)->CheckVaultKeys(ctx);
  cancel();
  if (!keys) {
    base::log::Printf(
        "corvd exec: LLM proxy disabled (no vault key found; store one as \"anthropic-api-key\" with POST "
        "http://127.0.0.1:{}/api/secrets)",
        DaemonPort());
    return;
  }
  auto port = (*proxy)->Start();
  if (!port) {
    base::log::Printf("corvd exec: LLM proxy start failed: {} — proceeding without LLM call logging",
                      port.error().Message());
    return;
  }
  s.proxy = std::move(*proxy);
  s.proxyPort = *port;
  const std::string baseURL = "http://127.0.0.1:" + std::to_string(*port);
  ::setenv("ANTHROPIC_BASE_URL", baseURL.c_str(), 1);
  ::setenv("OPENAI_BASE_URL", (baseURL + "/openai").c_str(), 1);
  ::setenv("GEMINI_BASE_URL", (baseURL + "/gemini").c_str(), 1);
  ::setenv("GEMINI_BASEURL", (baseURL + "/gemini").c_str(), 1);
  base::log::Printf(
      "corvd exec: LLM proxy active on port {} (ANTHROPIC_BASE_URL, OPENAI_BASE_URL, GEMINI_BASE_URL injected)", *port);
}

std::vector<std::string> FilterArgs(Session& s, const std::string& rulesetId, const std::string& projectRoot,
                                    const std::string& cwd) {
  std::vector<std::string> out;
  auto d = openExecSettingsDB();
  if (!d) {
    base::log::Printf("[corvd] warning: could not open settings DB for filter loading: {}", d.error().Message());
    return out;
  }
  s.filterDB = std::move(*d);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  db::NativeToolFilterQueries q(s.filterDB->Read());
  std::vector<std::string> commands;
  std::vector<db::NativePathFilter> paths;
  if (auto c = q.ListCommandFilters(ctx, rulesetId))
    commands = c->value_or(std::vector<std::string>{});
  else
    base::log::Printf("[corvd] warning: could not load command filters: {}", c.error().Message());
  if (auto p = q.ListPathFilters(ctx, rulesetId))
    paths = p->value_or(std::vector<db::NativePathFilter>{});
  else
    base::log::Printf("[corvd] warning: could not load path filters: {}", p.error().Message());
  cancel();
  auto absolute = [&](const std::string& p) { return p.starts_with("/") ? p : cwd + "/" + p; };
  if (paths.empty() && !projectRoot.empty()) out.insert(out.end(), {"--allowed-path", absolute(projectRoot)});
  for (const auto& c : commands) out.insert(out.end(), {"--allowed-command", c});
  for (const auto& p : paths) out.insert(out.end(), {"--allowed-path", absolute(p.path)});
  return out;
}

// root is path or one of the folders above it.
bool Holds(const std::string& root, const std::string& path) {
  if (root.empty()) return false;
  return path == root || path.starts_with(root.ends_with('/') ? root : root + "/");
}

// The MCP configuration files of every client the system knows, and the names below a project
// they read.
void KnownClientFiles(std::vector<std::string>& global, std::vector<std::string>& projectNames) {
  const auto registry = discovery::loadRegistry(discovery::Logger{});
  for (const auto& d : registry.ordered) {
    for (auto& p : discovery::expandPaths(discovery::platformPaths(d)))
      if (p.starts_with("/")) global.push_back(std::move(p));
    if (!d.projectLocalPath.empty() && !d.projectLocalPath.starts_with("/") &&
        d.projectLocalPath.find("..") == std::string::npos)
      projectNames.push_back(d.projectLocalPath);
  }
}

// The setting sandbox.writable_paths: "~" and "~/..." name the home folder; each path absolute
// and without a trailing slash, so it compares with the session's folders.
std::vector<std::string> WritablePathsSetting(const std::string& home) {
  std::vector<std::string> out;
  for (auto p : getSandboxWritablePaths()) {
    if (!home.empty() && (p == "~" || p.starts_with("~/"))) p = std::string(home).append(p, 1);
    if (!p.starts_with("/")) continue;
    std::string normal = std::filesystem::path(p).lexically_normal().string();
    if (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
    out.push_back(std::move(normal));
  }
  return out;
}

std::string TerminalOfStdin() {
  char buf[256];
  ssize_t n = ::readlink("/proc/self/fd/0", buf, sizeof buf - 1);
  if (n <= 8) return {};
  std::string t(buf, static_cast<size_t>(n));
  return t.starts_with("/dev/pts/") ? t : std::string();
}

}  // namespace

int runExecCmd(const std::vector<std::string>& rawArgs) {
  auto parsed = ParseExecArgs(rawArgs);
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
  const ExecOptions& opts = parsed.options;
  const std::vector<std::string>& argv = opts.argv;
  const bool shadow = opts.shadow;
  const bool keepClientFiles = opts.keepClientFiles;
  const std::vector<std::string>& allowedSockets = opts.allowedSockets;
  const std::string home = platform::HomeDir().value_or("");
  // ~/.cache is the session's own but for the caches the user keeps, which must lie below it.
  std::vector<std::string> keptCaches;
  for (const auto& k : opts.keptCaches) {
    const std::string cache = home + "/.cache";
    std::string folder =
        std::filesystem::path(k.starts_with("/") ? k : std::string(cache).append("/").append(k)).lexically_normal();
    if (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    if (home.empty() || !Holds(cache, folder) || folder == cache) {
      std::fprintf(stderr,
                   "corvd exec: --keep-cache names a folder below ~/.cache: %s\nRun 'corvd exec --help' for usage.\n",
                   k.c_str());
      return 2;
    }
    keptCaches.push_back(folder);
  }
  if (sandbox::IsExcluded(argv[0], getExcludedCommands())) return RunDirect(argv);
  if (auto st = sandbox::checkPrerequisites(); !st) {
    std::fprintf(stderr,
                 "corvd exec: sandbox prerequisites not met\n\n%s\n\nRun `corvd doctor` for full diagnostics.\n",
                 st.error().Message().c_str());
    return 1;
  }
  char cwdBuf[4096];
  if (!::getcwd(cwdBuf, sizeof cwdBuf)) {
    std::fprintf(stderr, "corvd exec: cannot determine working directory: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string cwd = cwdBuf;
  const std::string projectRoot = blessedstack::DetectProjectRoot(cwd, home);
  const std::string gitRoot = blessedstack::DetectGitRoot(cwd).value_or("");
  auto cfg = blessedstack::LoadProjectConfig(projectRoot);
  if (!cfg) {
    std::fprintf(stderr, "corvd exec: corvd.yaml parse error: %s\n", cfg.error().Message().c_str());
    return 1;
  }

  // Said first: the agent may then change nothing in the home folder but its own state folders.
  if (!home.empty())
    for (const auto& [root, what] : {std::pair{projectRoot, "project"}, std::pair{gitRoot, "project's git work tree"}})
      if (Holds(root, home)) {
        std::fprintf(stderr,
                     "corvd exec: the %s is the home folder (%s): it stays read-only inside but for the agents' "
                     "state folders (~/.claude, ~/.codex, ~/.gemini); start in a project folder below it to let the "
                     "agent change files there\n",
                     what, root.c_str());
        break;
      }
  for (const auto& p : allowedSockets) {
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

  Session s;
  s.projectRoot = projectRoot;
  s.dataDir = platform::DataDir().value_or("");
  StartProxy(s);
  s.id = generateExecSessionID();
  ::setenv("CORVD_EXEC_SESSION_ID", s.id.c_str(), 1);
  if (s.proxy) s.proxy->SetExecSession(s.id);
  if (!s.dataDir.empty()) {
    // What killed sessions left goes before this one puts anything anywhere.
    (void)ReclaimKilledSessions(s.dataDir, [](const std::string& id) {
      deregisterExecSession(id);
      endStoredExecSession(id);
    });
    sandbox::ForgetEndedSandboxes(s.dataDir);
    s.journal = sandbox::JournalOfThisProcess(s.id, projectRoot);
    struct stat mcp {};
    s.journal.createdMcpJson = ::lstat((projectRoot + "/.mcp.json").c_str(), &mcp) != 0;
    s.journal.cacheLayer = s.dataDir + "/exec-caches/" + s.id;
    s.journal.temporaries = McpConfigTemporaries(projectRoot);
    const std::string path = sandbox::JournalPath(sandbox::RecordFolder(s.dataDir), s.id);
    if (auto st = sandbox::SaveJournal(path, s.journal); !st) {
      std::fprintf(stderr, "corvd exec: %s\n", st.error().Message().c_str());
      return 1;
    }
    s.journalPath = path;
  }
  const std::string profile = cfg->profile.empty() ? "personal" : cfg->profile;
  if (auto st = registerExecSession(s.id, profile, projectRoot); !st) {
    base::log::Printf("corvd exec: session registration warning: {}", st.error().Message());
    base::log::Printf("Governance continues but session won't be pinned in exec registry.");
  }
  // The deregistration belongs to the teardown from here on, whatever the reply was.
  s.registered = true;

  std::string workspace;
  if (shadow) {
    session::GCOrphanedSessions(std::chrono::hours(168), {s.id});
    auto ws = session::NewShadowWorkspace(s.id, projectRoot);
    if (!ws) {
      std::fprintf(stderr, "corvd exec: shadow workspace setup failed: %s\n", ws.error().Message().c_str());
      return 1;
    }
    workspace = ws->ShadowRoot;
    ::setenv("CORVD_SHADOW_ROOT", workspace.c_str(), 1);
    base::log::Printf("corvd exec: shadow workspace active at {}", workspace);
    base::log::Printf("corvd exec: AI writes are staged — run `corvd session diff` to review");
  }
  const auto filters = FilterArgs(s, ProfileRulesetID(profile), projectRoot, cwd);
  if (auto st = writeMcpToolsConfig(projectRoot, profile, projectRoot, gitRoot, filters); !st) {
    std::fprintf(stderr, "corvd exec: failed to write .mcp.json: %s\n", st.error().Message().c_str());
    return 1;
  }
  s.entryWritten = true;
  s.stack = blessedstack::SetupBlessedStack(projectRoot, gitRoot, *cfg, s.id);
  writeSandboxActivePrimitive("sandbox-exec");

  std::vector<std::string> agentArgs(argv.begin() + 1, argv.end());
  if (base::Base(argv[0]) == "claude") {
    std::string joined;
    for (const char* t : blessedstack::kNativeToolNames) joined += (joined.empty() ? "" : ",") + std::string(t);
    agentArgs.insert(agentArgs.begin(), {"--disallowed-tools", joined});
  }
  const std::string tty = TerminalOfStdin();
  if (!tty.empty()) ::setenv("CORVD_SANDBOX_TTY", tty.c_str(), 1);

  sandbox::SessionPaths paths;
  paths.home = home;
  paths.dataDir = s.dataDir;
  paths.projectRoot = projectRoot;
  paths.gitRoot = gitRoot;
  paths.workspace = workspace;
  paths.program = base::ExecutablePath().value_or("");
  paths.agent = base::LookPath(argv[0]).value_or("");
  paths.socket = socketpath::Resolve();
  paths.extraWritable = WritablePathsSetting(home);
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR")) paths.runtimeDir = rt;
  paths.hostSockets = sandbox::ListedSockets();
  paths.allowedSockets = allowedSockets;
  KnownClientFiles(paths.clientConfigFiles, paths.clientProjectNames);
  if (!home.empty()) {
    // Made when missing, as the programs that use them would; the kept caches too (asked for).
    (void)base::MkdirAll(home + "/.cache", 0700);
    (void)base::MkdirAll(home + "/.npm", 0700);
    for (const auto& folder : keptCaches) {
      if (auto st = base::MkdirAll(folder, 0700); !st) {
        std::fprintf(stderr, "corvd exec: %s\n", st.error().Message().c_str());
        return 1;
      }
      paths.keptCaches.push_back(folder);
    }
    if (!s.journal.cacheLayer.empty() && base::MkdirAll(s.journal.cacheLayer, 0700))
      paths.cacheLayer = s.journal.cacheLayer;
  }
  // The shadows of the git folders go with the session's cache layer (and its clean-up).
  if (!s.journal.cacheLayer.empty() && base::MkdirAll(s.journal.cacheLayer, 0700))
    paths.gitShadowFolder = s.journal.cacheLayer + "/git";
  auto confinement = sandbox::SessionConfinement(paths);
  if (!confinement.readOnlyHome.empty() && !Holds(projectRoot, home) && !Holds(gitRoot, home))
    std::fprintf(stderr,
                 "corvd exec: sandbox.writable_paths holds the home folder (%s): it stays read-only inside but for "
                 "the project and the agents' state folders\n",
                 home.c_str());
  // The socket's folder is hidden even before the daemon makes it, which it may do meanwhile.
  for (const auto& h : confinement.hidden) (void)base::MkdirAll(h, 0700);
  // The session's own way in to the daemon and to its LLM proxy.
  {
    if (paths.dataDir.empty()) {
      std::fprintf(stderr, "corvd exec: cannot determine the data folder\n");
      return 1;
    }
    const std::string doors = paths.dataDir + "/exec-doors";
    if (auto st = base::MkdirAll(doors, 0700); !st) {
      std::fprintf(stderr, "corvd exec: %s\n", st.error().Message().c_str());
      return 1;
    }
    sandbox::RemoveLeftoverDoors(doors);
    auto door = sandbox::Door::Open(paths.program, doors, s.id, socketpath::DoorSocket(paths.socket), s.proxyPort);
    if (!door) {
      std::fprintf(stderr, "corvd exec: the session's way in to the daemon could not be made: %s\n",
                   door.error().Message().c_str());
      return 1;
    }
    s.door = std::move(*door);
    confinement.door = s.door->Folder();
    confinement.llmPort = s.proxyPort;
    confinement.daemonPort = DaemonPort();
  }
  confinement.started = [&s](const std::string& pidNamespace, int initPid) -> base::Status {
    sandbox::SandboxRecord record{pidNamespace, initPid, s.door->RelayPid(), s.door->RelayStart()};
    if (auto st = sandbox::RecordSandbox(s.dataDir, s.id, record); !st) return st;
    s.recorded = true;
    return base::Ok();
  };
  std::vector<std::string> creatable = sandbox::WritableRoots(confinement);
  creatable.insert(creatable.end(), confinement.dataDirKept.begin(), confinement.dataDirKept.end());
  std::vector<std::string> folders = confinement.readOnlyFolders;
  folders.insert(folders.end(), confinement.privateFolders.begin(), confinement.privateFolders.end());
  // Each placeholder, folder and exclude line is in the journal before it is made.
  auto save = [&s] {
    if (!s.journalPath.empty()) (void)sandbox::SaveJournal(s.journalPath, s.journal);
  };
  auto clientFiles = sandbox::ClientFileWatch::Start(
      confinement.readOnlyFiles, creatable, folders,
      [&](const std::vector<sandbox::SessionJournal::Placeholder>& files, const std::vector<std::string>& made) {
        s.journal.placeholders = files;
        s.journal.folders = made;
        save();
      });
  // The placeholders (and a .mcp.json or backup the session made) are kept out of git.
  s.journal.placeholders = clientFiles.Placeholders();
  s.journal.folders = clientFiles.MadeFolders();
  std::vector<std::string> hidden;
  hidden.reserve(s.journal.placeholders.size() + 2);
  for (const auto& p : s.journal.placeholders) hidden.push_back(p.path);
  if (s.journal.createdMcpJson) hidden.push_back(projectRoot + "/.mcp.json");
  if (struct stat st{}; ::lstat((projectRoot + "/.mcp.json.corvd.bak").c_str(), &st) == 0)
    hidden.push_back(projectRoot + "/.mcp.json.corvd.bak");
  s.journal.excludes = sandbox::ExcludeFromGit(hidden, s.id, [&](const sandbox::SessionJournal::Exclude& e) {
    s.journal.excludes.push_back(e);
    save();
  });
  save();
  sandbox::GitShadowSync gitSync(confinement.gitShadows);
  auto result = sandbox::execInSandboxPlatform(argv[0], agentArgs, cwd, confinement);
  for (const auto& file : gitSync.Finish())
    std::fprintf(stderr, "corvd exec: warning — the session's %s could not be written (a lock is held there)\n",
                 file.c_str());
  for (const auto& line : sandbox::DisarmNewRepositories(confinement.repositoryRoots, confinement.repositories))
    std::fprintf(stderr,
                 "corvd exec: warning — a git repository the session made would run commands outside; moved aside "
                 "(to *.corvd-held) in %s\n",
                 line.c_str());
  for (const auto& line : clientFiles.Finish(keepClientFiles))
    std::fprintf(stderr, "corvd exec: client file %s\n", line.c_str());
  clearSandboxActivePrimitive();
  if (!result) {
    std::fprintf(stderr, "corvd exec: %s\n", result.error().Message().c_str());
    return 1;
  }
  return *result;
}

}  // namespace corvd::cmd
