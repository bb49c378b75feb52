#pragma once
// The rules that make a session's confinement, in the order SessionConfinement applies them
// (session_confinement.cpp holds the list). One family of rules per file; each rule reads the
// session's paths, spelt by the first rule as their real paths, and what the rules before it
// found, and adds to the confinement. To add a rule: a function here, a file rule_<family>.cpp
// for it (or the family's own file), a row in the list where its order says what it may rely on,
// and a test with the paths it decides (tests/sandbox/).
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/real_path.hpp"
#include "sandbox/inventory.hpp"
#include "sandbox/session_paths.hpp"

namespace corvd::sandbox {

struct RuleState {
  SessionPaths p;
  Confinement c;
  std::vector<std::string> projects;  // the project and its git root
  SessionInventory inventory;         // what the writable folders held at the start
  // To be read-only inside, existing or not (placeholders are made for what is missing), until
  // the read-only lists are settled.
  std::vector<std::string> files, folders;
  // Folders read-only as a whole: nothing below them needs listing (but what a link there leads
  // to elsewhere).
  std::vector<std::string> covered;
  // The names found of each file with more than one (linked_files.hpp), by device and inode.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<std::string>> linkedNames;
};

struct Rule {
  const char* name;
  void (*apply)(RuleState&);
};

// rule_real_paths.cpp: every path of the session as its real path (links, "//", ".", a trailing
// "/"), so that each place has one spelling whatever the way it was named.
void RealPathsRule(RuleState& s);
// rule_writable.cpp: the folders the agent may change (never "/" as a whole).
void WritableRootsRule(RuleState& s);
// rule_agent_state.cpp: the agents' state folders, read-only but for their data.
void AgentStateRule(RuleState& s);
// rule_inventory.cpp: the walk of the writable folders for repositories and governance entries.
void InventoryRule(RuleState& s);
// rule_git.cpp: every git folder below the writable folders read-only as a whole, with the work
// trees' ".git" files, core.hooksPath, the folders of submodules not checked out, and the place of
// a ".git" the project lacks.
void GitFoldersRule(RuleState& s);
// rule_linked_files.cpp: files below the writable folders linked to names elsewhere (a package
// store's) read-only, their package folders as a whole.
void LinkedFilesRule(RuleState& s);
// rule_obeyed_files.cpp: the files of the table of what programs outside obey
// (project_files.hpp), at any depth, and every other name of each.
void ObeyedFilesRule(RuleState& s);
// rule_git_config.cpp: the files git reads as configuration (system, global, XDG, includes).
void GitConfigRule(RuleState& s);
// rule_governance.cpp: corvd.yaml, .corvd and .quillmere.
void GovernanceRule(RuleState& s);
// rule_client_files.cpp: the AI clients' MCP and settings files and what they name as commands.
void ClientFilesRule(RuleState& s);
// rule_home.cpp: a home folder a writable folder holds goes read-only again.
void HomeFolderRule(RuleState& s);
// rule_home.cpp: a layered home folder, with the writable folders and the data folder in it
// bound back real.
void HomeLayerRule(RuleState& s);
// rule_caches.cpp: ~/.cache and ~/.npm layered, npx's folder private.
void CachesRule(RuleState& s);
// rule_read_only.cpp: the read-only lists settled: real paths, nothing of the data folder,
// nothing a covered folder holds.
void SettleReadOnlyRule(RuleState& s);
// rule_pins.cpp: the folders on the way to what is read-only, mounted on themselves.
void PinsRule(RuleState& s);
// rule_sockets.cpp: the data folder, the daemon's socket and the host's sockets out of reach.
void SocketsRule(RuleState& s);
// rule_reachable.cpp: what must stay in sight (corvd, the agent, the shadow workspace).
void ReachableRule(RuleState& s);

// The folders of a configuration folder (~/.config, $XDG_CONFIG_HOME) whose files run at the
// next login, git command or desktop session.
std::vector<std::string> ConfigStartupFolders(const std::string& configHome);

// The shared test of the rules: path is one of roots or below one.
bool UnderAny(const std::string& path, const std::vector<std::string>& roots);
void SortUnique(std::vector<std::string>& v);

}  // namespace corvd::sandbox
