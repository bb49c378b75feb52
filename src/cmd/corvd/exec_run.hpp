#pragma once
// One run of `corvd exec`: the state its steps fill in turn (exec_cmd.cpp lists them), and the
// session's teardown, which undoes in reverse order what the steps reached on every way out.
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blessedstack/blessedstack.hpp"
#include "cmd/corvd/exec_options.hpp"
#include "db/db.hpp"
#include "llmproxy/proxy.hpp"
#include "sandbox/client_files.hpp"
#include "sandbox/door.hpp"
#include "sandbox/session_journal.hpp"
#include "sandbox/session_paths.hpp"
#include "secrets/key_hold.hpp"
#include "secrets/store.hpp"

namespace corvd::cmd {

// Everything a session sets up, undone in reverse order on every way out once registered.
struct Session {
  std::string id;
  std::string projectRoot;
  std::string dataDir;
  bool recorded = false;
  bool registered = false;
  bool entryWritten = false;
  std::shared_ptr<db::DB> filterDB;
  std::shared_ptr<db::DB> proxyDB;
  secrets::KeyHold keyHold;  // while the vault below keeps the key
  std::shared_ptr<secrets::SecretStore> vault;
  std::unique_ptr<llmproxy::LLMProxy> proxy;
  int proxyPort = 0;
  std::unique_ptr<sandbox::Door> door;
  std::optional<blessedstack::BlessedSession> stack;
  // What the session puts into the user's folders, for whoever finds it killed.
  sandbox::SessionJournal journal;
  std::string journalPath;

  void SaveJournal();
  ~Session();
};

struct ExecRun {
  ExecOptions opts;
  std::vector<std::string> keptCaches;  // absolute, below ~/.cache
  std::string home;                     // real path
  std::string cwd, projectRoot, gitRoot;
  blessedstack::CorvdYAML cfg;
  std::string profile;
  std::string workspace;  // the shadow workspace, "" without one
  std::vector<std::string> filters;
  std::vector<std::string> agentArgs;
  sandbox::SessionPaths paths;
  sandbox::Confinement confinement;
  std::optional<sandbox::ClientFileWatch> clientFiles;
  std::optional<base::Result<int>> result;  // the agent's, once it has run
  std::time_t agentStart = 0;               // a moment before the agent's start
  // Declared last, so that it is torn down first.
  Session s;
};

// A step of the run: nullopt goes on to the next, a value ends exec with that status (after the
// teardown of what was reached).
struct ExecStep {
  const char* name;
  std::optional<int> (*run)(ExecRun&);
};

// exec_steps_start.cpp
std::optional<int> ReadArguments(ExecRun& r);
std::optional<int> RunExcludedCommand(ExecRun& r);
std::optional<int> OpenTheStore(ExecRun& r);
std::optional<int> CheckSandbox(ExecRun& r);
std::optional<int> FindProject(ExecRun& r);
std::optional<int> SayWhatIsWritable(ExecRun& r);
// exec_proxy.cpp
std::optional<int> StartProxy(ExecRun& r);
// exec_steps_session.cpp
std::optional<int> OpenSession(ExecRun& r);
std::optional<int> RegisterSession(ExecRun& r);
std::optional<int> MakeShadowWorkspace(ExecRun& r);
std::optional<int> WriteToolsEntry(ExecRun& r);
std::optional<int> StartTrustedServers(ExecRun& r);
std::optional<int> AgentArguments(ExecRun& r);
// exec_steps_sandbox.cpp
std::optional<int> Confine(ExecRun& r);
std::optional<int> OpenDoor(ExecRun& r);
std::optional<int> WatchClientFiles(ExecRun& r);
std::optional<int> RunAgent(ExecRun& r);
std::optional<int> EndOfAgent(ExecRun& r);
// exec_steps_state.cpp
std::optional<int> MarkStateData(ExecRun& r);
std::optional<int> KeepFromHomeLayer(ExecRun& r);
std::optional<int> RemoveStateLinks(ExecRun& r);

// The filter arguments of the tools server (exec_proxy.cpp).
std::vector<std::string> FilterArgs(Session& s, const std::string& rulesetId, const std::string& projectRoot,
                                    const std::string& cwd);

// Once per run: the git folders are read-only inside, and commits are the user's.
void SayCommitsAreYours();

// root is path or one of the folders above it.
bool Holds(const std::string& root, const std::string& path);

}  // namespace corvd::cmd
