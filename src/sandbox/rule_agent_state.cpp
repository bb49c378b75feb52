// The agents' state folders (~/.claude, ~/.codex, ~/.gemini, and the same names in the project)
// hold what the client obeys at its next start outside (its launcher, settings, hooks, .env
// files, rules, commands, plug-ins) beside what it stores as it works. Each goes read-only as a
// whole, its data entries writable again; an entry kept as a link counts as where it leads, and
// only when that lies in the same state folder. Some of that data is read back as code by the
// user's other sessions of the client: Claude Code sources its shell snapshots and session
// environment files before each command, follows its IDE lock files to a server, and Gemini CLI
// keeps each project's checkpoints as a git repository it runs git in with HOME pointing there.
// Those folders are layered with the caches (rule_caches.cpp): the agent reads what is there and
// what it writes goes with the session.
#include <sys/stat.h>

#include <map>

#include "base/files.hpp"
#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

std::vector<std::string> AgentStateFolders(const std::string& folder) {
  if (folder.empty()) return {};
  return {folder + "/.claude", folder + "/.codex", folder + "/.gemini"};
}

const StateData& AgentStateData(const std::string& name) {
  static const std::map<std::string, StateData> data = {
      {".claude",
       {{"projects", "todos", "shell-snapshots", "statsig", "ide", "debug", "file-history", "session-env", "plans",
         "logs"},
        {"history.jsonl", ".credentials.json"}}},
      {".codex", {{"sessions", "archived_sessions", "log"}, {"history.jsonl", "auth.json"}}},
      {".gemini", {{"tmp", "history"}, {"oauth_creds.json", "google_accounts.json", "installation_id", "user_id"}}},
  };
  static const StateData none;
  auto it = data.find(name);
  return it == data.end() ? none : it->second;
}

const std::vector<std::string>& AgentStateCode(const std::string& name) {
  static const std::map<std::string, std::vector<std::string>> code = {
      {".claude", {"shell-snapshots", "session-env", "ide"}},
      {".gemini", {"history"}},
  };
  static const std::vector<std::string> none;
  auto it = code.find(name);
  return it == code.end() ? none : it->second;
}

namespace {

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The state folder (real) read-only, its data writable again. makeData: the data folders that
// are missing are made first, as the client would make them (it cannot inside).
void StateFolder(RuleState& s, const std::string& folder, bool makeData) {
  const std::string real = base::RealPathOf(folder);
  s.covered.push_back(real);
  s.folders.push_back(real);
  if (!IsDir(real)) return;
  const StateData& data = AgentStateData(base::Base(folder));
  auto writable = [&](const std::string& name, bool dir) {
    const std::string entry = real + "/" + name;
    if (dir && makeData) (void)base::MkdirAll(entry, 0700);
    const std::string target = base::RealPathOf(entry);
    struct stat st {};
    if (target == real || !base::PathUnder(target, real) || ::stat(target.c_str(), &st) != 0) return;
    if (dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) s.c.writableAgain.push_back(target);
  };
  for (const auto& d : data.folders) writable(d, true);
  for (const auto& f : data.files) writable(f, false);
}

}  // namespace

void AgentStateRule(RuleState& s) {
  // A layered home's are the session's own (home_layer.hpp).
  if (!s.p.home.empty() && s.p.homeLayer.empty())
    for (const auto& f : AgentStateFolders(s.p.home)) StateFolder(s, f, true);
  // A project's are read-only only where the agent could write them: elsewhere they are already.
  for (const auto& dir : s.projects)
    for (const auto& f : AgentStateFolders(dir))
      if (UnderAny(base::RealPathOf(f), s.c.writable)) StateFolder(s, f, false);
  SortUnique(s.c.writableAgain);
}

}  // namespace corvd::sandbox
