// What must stay in sight inside: corvd itself (the agent's client starts tools-serve and the
// shim), the agent's program (even below the private /tmp) and the shadow workspace, which lies
// in the hidden data folder and stays writable.
#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

void ReachableRule(RuleState& s) {
  if (!s.p.workspace.empty()) s.c.dataDirKept.push_back(s.p.workspace);
  for (const auto& r : {s.p.program, s.p.agent})
    if (!r.empty()) s.c.reachable.push_back(r);
}

}  // namespace corvd::sandbox
