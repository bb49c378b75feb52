// A layered home folder (home_layer.hpp) takes the agent's writes in the session's layer, the
// real project and the other writable folders bound back over it; none of the rules below apply
// to it. Otherwise, a home folder a writable folder holds (the project is the home folder, or
// sandbox.writable_paths names it or a folder above it) is bound read-only again over it, but
// for the writable folders below it: no list of start-up files could name every program's. The
// files and folders whose contents run at the next login, shell, git or ssh command are listed
// as well, for their placeholders.
#include "base/files.hpp"
#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

std::vector<std::string> HomeStartupFiles(const std::string& home) {
  if (home.empty()) return {};
  std::vector<std::string> out;
  for (const char* f :
       {".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".zshrc", ".zprofile", ".zshenv",
        ".zlogin", ".zlogout", ".xprofile", ".xsessionrc", ".xinitrc", ".xsession", ".pam_environment", ".gitconfig"})
    out.push_back(home + "/" + f);
  return out;
}

std::vector<std::string> HomeStartupFolders(const std::string& home) {
  if (home.empty()) return {};
  std::vector<std::string> out = ConfigStartupFolders(home + "/.config");
  for (const char* f : {".ssh", ".local/bin", ".local/share/applications"}) out.push_back(home + "/" + f);
  return out;
}

void HomeFolderRule(RuleState& s) {
  const std::string& home = s.p.home;
  if (home.empty() || !s.p.homeLayer.empty() ||
      !std::any_of(s.c.writable.begin(), s.c.writable.end(),
                   [&](const auto& w) { return base::PathUnder(home, w) && !base::PathUnder(w, s.p.dataDir); }))
    return;
  for (auto& f : HomeStartupFiles(home)) s.files.push_back(std::move(f));
  for (auto& f : HomeStartupFolders(home)) s.folders.push_back(std::move(f));
  s.c.readOnlyHome = home;
  for (const auto& w : s.c.writable)
    if (w != home && base::PathUnder(w, home)) s.c.writableInHome.push_back(w);
  SortUnique(s.c.writableInHome);
}

void HomeLayerRule(RuleState& s) {
  const SessionPaths& p = s.p;
  if (p.home.empty() || p.homeLayer.empty()) return;
  s.c.layeredHome = p.home;
  s.c.homeLayer = p.homeLayer;
  for (const auto& w : s.c.writable)
    if (w != p.home && base::PathUnder(w, p.home)) s.c.homeThrough.push_back(w);
  if (!p.dataDir.empty() && p.dataDir != p.home && base::PathUnder(p.dataDir, p.home))
    s.c.homeThrough.push_back(p.dataDir);
  SortUnique(s.c.homeThrough);
}

}  // namespace corvd::sandbox
