// The home folder around the agent's run: from a layered home the clients' plain data goes back
// (home_layer.hpp); otherwise what the agent linked in the agents' data folders goes with the
// session (state_links.hpp).
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/real_path.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/exec_run.hpp"
#include "sandbox/cache_layer.hpp"
#include "sandbox/home_layer.hpp"
#include "sandbox/state_links.hpp"

namespace corvd::cmd {

namespace {

// The data folders whose links are looked at: the project's are the project's, and a layered
// folder goes with the session anyway.
std::vector<std::string> LinkFolders(const sandbox::Confinement& c) {
  std::vector<std::string> folders;
  for (const auto& w : c.writableAgain) {
    auto under = [&](const std::string& root) { return base::PathUnder(w, root); };
    if (std::any_of(c.writable.begin(), c.writable.end(), under)) continue;
    if (std::any_of(c.caches.begin(), c.caches.end(), [&](const auto& k) { return base::PathUnder(w, k.folder); }))
      continue;
    folders.push_back(w);
  }
  return folders;
}

}  // namespace

std::optional<int> MarkStateData(ExecRun& r) {
  // A second early: a link's change time is taken from a clock that may lag behind this one.
  r.agentStart = std::time(nullptr) - 1;
  // Written down before the agent starts, for whoever finds the session killed.
  r.s.journal.linkFolders = LinkFolders(r.confinement);
  r.s.journal.linkSince = r.agentStart;
  r.s.SaveJournal();
  return std::nullopt;
}

namespace {

// A path as the terminal shows it: quoted, with escapes, when it holds a character that is not
// printable (the agent chose the names in its layer).
std::string Shown(const std::string& s) {
  std::string q = base::Quote(s);
  return q.size() == s.size() + 2 ? s : q;
}

}  // namespace

std::optional<int> KeepFromHomeLayer(ExecRun& r) {
  Session& s = r.s;
  const std::string layer = r.confinement.homeLayer;
  if (layer.empty()) return std::nullopt;
  const auto back = sandbox::CopyBackKept(layer + "/upper", r.home);
  for (const auto& k : back.kept)
    std::fprintf(stderr, "corvd exec: kept from the session's home layer: %s\n", Shown(r.home + "/" + k).c_str());
  for (const auto& f : back.failed)
    std::fprintf(stderr, "corvd exec: warning — could not keep from the session's home layer: %s\n",
                 Shown(r.home + "/" + f).c_str());
  s.journal.homeLayer.clear();
  s.SaveJournal();
  if (sandbox::LayerEntries(layer + "/upper", 1).empty()) {
    sandbox::RemoveLayer(layer);
    return std::nullopt;
  }
  std::fprintf(stderr,
               "corvd exec: what the agent wrote outside the project stays with the session in %s/upper; nothing "
               "there reaches your home folder: `corvd session home --session-id %s` lists it, with --remove "
               "removes it\n",
               layer.c_str(), s.id.c_str());
  return std::nullopt;
}

std::optional<int> RemoveStateLinks(ExecRun& r) {
  for (const auto& path : sandbox::RemoveLinksMadeSince(r.s.journal.linkFolders, r.agentStart))
    std::fprintf(stderr, "corvd exec: removed a link made in an agent's data folder during the session: %s\n",
                 path.c_str());
  return std::nullopt;
}

}  // namespace corvd::cmd
