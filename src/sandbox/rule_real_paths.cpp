// One spelling for every path of the session: the same home folder reached through a link, with
// "//" or with a trailing "/" gets the same protection.
#include "base/real_path.hpp"
#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

void RealPathsRule(RuleState& s) {
  SessionPaths& p = s.p;
  for (std::string* one :
       {&p.home, &p.dataDir, &p.projectRoot, &p.gitRoot, &p.workspace, &p.program, &p.agent, &p.socket, &p.runtimeDir,
        &p.cacheLayer, &p.xdgConfigHome, &p.gitConfigGlobal, &p.gitConfigSystem})
    *one = base::RealPathOf(*one);
  for (auto* list : {&p.extraWritable, &p.hostSockets, &p.allowedSockets, &p.clientConfigFiles, &p.keptCaches})
    for (auto& one : *list) one = base::RealPathOf(one);
  for (const auto& dir : {p.projectRoot, p.gitRoot})
    if (!dir.empty()) s.projects.push_back(dir);
}

}  // namespace corvd::sandbox
