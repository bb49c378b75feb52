#pragma once
// The ruleset injection: a server that a ruleset bound to a project uses is reachable in that
// project, and nothing of the user's is lost for it.
//
// For every active project whose folder exists, each routed place of such a server whose client
// reads a project file (Claude Code's .mcp.json, Cursor's .cursor/mcp.json, VS Code's
// .vscode/mcp.json) gets a shim entry, under the place's name, in that one file (the project's
// default ruleset's servers are the project sync's to write), with the control-plane entry beside
// them in a .mcp.json. A place in its client's global file is taken out of it only once a project
// file that client reads holds the server, and never for a server the default ruleset uses; the
// entry is kept as it stood and put back in its place as soon as no project gives a reason (the
// mode removed, the ruleset unbound, the project or its folder gone). An entry of the user's under
// the same name in a project file is never replaced. Entries the injection wrote that are no
// longer wanted go again, and a project file left empty by that goes with them.
//
// Each change (one project file; one entry taken out; one put back) is written with its record in
// the store as one step. Failures are logged and the next change follows.
#include <map>
#include <string>

#include "base/context.hpp"
#include "db/db.hpp"

namespace corvd::configwriter {

// The setting that marks the first start that took back what earlier versions moved.
inline constexpr const char* kEarlierMovesSetting = "migration.ruleset_moves_v2";
// Set once the shim entries earlier versions wrote into project files unrecorded are recorded.
inline constexpr const char* kAdoptedEntriesSetting = "migration.injected_entries_recorded";

class RulesetInjection {
 public:
  explicit RulesetInjection(db::DB& database) : db_(&database) {}

  // clientStates: discovery's client id -> state; a client "not_installed" (or any, when the map
  // is empty) has nothing taken out of its global file. moveOut false only gives back what has
  // lost its reason (a change made while the daemon runs); port: the daemon's port, for an entry
  // rebuilt to be put back.
  void Run(const base::Context& ctx, const std::map<std::string, std::string>& clientStates, bool moveOut, int port);

 private:
  db::DB* db_;
};

}  // namespace corvd::configwriter
