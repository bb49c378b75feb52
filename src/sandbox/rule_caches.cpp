// ~/.cache and ~/.npm are the session's own: layered over the user's, each in a layer folder of
// its own below the session's (cache_layer.hpp), the kept caches written through. npx's folder,
// whose packages it runs later, is private when ~/.npm cannot be layered.
#include <sys/stat.h>

#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

void CachesRule(RuleState& s) {
  const SessionPaths& p = s.p;
  if (p.home.empty()) return;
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
}

}  // namespace corvd::sandbox
