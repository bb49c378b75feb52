// The folders the agent may change: the project, its git work tree, the folders the setting
// sandbox.writable_paths names and the caches kept. The file system's root is never one as a
// whole: it would hand the agent every file its user may write.
#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

void WritableRootsRule(RuleState& s) {
  auto add = [&](const std::string& w) {
    if (!w.empty() && w != "/") s.c.writable.push_back(w);
  };
  for (const auto& w : s.projects) add(w);
  for (const auto& w : s.p.extraWritable) add(w);
  for (const auto& k : s.p.keptCaches) add(k);
}

}  // namespace corvd::sandbox
