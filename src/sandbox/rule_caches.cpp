// ~/.cache and ~/.npm are the session's own: layered over the user's, each in a layer folder of
// its own below the session's (cache_layer.hpp), the kept caches written through. npx's folder,
// whose packages it runs later, is private when ~/.npm cannot be layered. So are the data folders
// of the agents' state folders in the home that their clients read back as code (AgentStateCode).
#include <sys/stat.h>

#include <algorithm>

#include "base/files.hpp"
#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

void CachesRule(RuleState& s) {
  const SessionPaths& p = s.p;
  // A layered home holds them in its layer.
  if (p.home.empty() || !p.homeLayer.empty()) return;
  bool npmLayered = false;
  for (const char* name : {".cache", ".npm"}) {
    const std::string folder = p.home + "/" + name;
    struct stat st {};
    if (base::PathUnder(folder, p.dataDir) || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Confinement::Cache cache;
    cache.folder = folder;
    if (!p.cacheLayer.empty()) cache.layer = p.cacheLayer + "/" + (name + 1);
    if (std::string(name) == ".cache") cache.kept = p.keptCaches;
    npmLayered = npmLayered || std::string(name) == ".npm";
    s.c.caches.push_back(std::move(cache));
  }
  if (!npmLayered) s.c.privateFolders.push_back(p.home + "/.npm/_npx");
  for (const auto& state : AgentStateFolders(p.home)) {
    const std::string real = base::RealPathOf(state), name = base::Base(state);
    for (const auto& data : AgentStateCode(name)) {
      // Only where the agent could write it: a data folder made writable again by the state rule.
      std::string inside = real;
      inside.append("/").append(data);
      const std::string folder = base::RealPathOf(inside);
      const auto& again = s.c.writableAgain;
      if (std::find(again.begin(), again.end(), folder) == again.end()) continue;
      Confinement::Cache layer;
      layer.folder = folder;
      if (!p.cacheLayer.empty()) {
        layer.layer = p.cacheLayer;
        layer.layer.append("/").append(name.substr(1)).append("-").append(data);
      }
      s.c.caches.push_back(std::move(layer));
    }
  }
}

}  // namespace corvd::sandbox
