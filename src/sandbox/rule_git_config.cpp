// The files git reads as configuration for a repository the agent can reach, as git resolves
// them when the session starts: the system file, the global ones ($GIT_CONFIG_GLOBAL, or
// ~/.gitconfig and $XDG_CONFIG_HOME/git/config), each repository's own, and every file an
// [include] or [includeIf] names in any of them, whatever its condition (existing or not, since
// git would read it once made). Each one a writable folder holds is read-only inside. A
// configuration folder ($XDG_CONFIG_HOME) a writable folder holds keeps the same folders
// read-only as the home's ~/.config does.
#include <sys/stat.h>

#include <deque>
#include <set>

#include "base/files.hpp"
#include "base/git_command.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

namespace {

constexpr off_t kLargestConfig = 1 << 20;
constexpr size_t kMostFiles = 256;

// The include paths a configuration file names, read by git itself without following them; a
// file that is not a small regular file is not asked of (git would not read it as one either).
std::vector<std::string> IncludesOf(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestConfig) return {};
  // Most files name no include: git is asked only of those whose text has the word at all.
  auto text = base::ReadFile(file);
  if (!text || base::ToLower(*text).find("include") == std::string::npos) return {};
  base::ProcessOptions o;
  o.argv =
      base::GitArgv({"config", "--file", file, "--no-includes", "-z", "--get-regexp", "^include(if\\..*)?\\.path$"});
  o.dir = "/";
  o.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  o.stdoutMode = base::Stdio::Pipe;
  auto p = base::Process::Start(o);
  if (!p) return {};
  auto out = (*p)->Communicate({}, 4 * kLargestConfig);
  if (!out) (void)(*p)->Kill();
  (void)(*p)->Wait();
  if (!out) return {};
  std::vector<std::string> paths;
  // "<key>\n<value>\0" for each.
  for (const auto& entry : base::Split(out->out, std::string_view("\0", 1))) {
    const auto nl = entry.find('\n');
    if (nl != std::string::npos && nl + 1 < entry.size()) paths.push_back(entry.substr(nl + 1));
  }
  return paths;
}

// An include path as git takes it: "~/" is the home folder, a relative path is relative to the
// file that names it.
std::string IncludeTarget(const std::string& path, const std::string& from, const std::string& home) {
  if (path.starts_with("~/")) return home.empty() ? std::string() : home + path.substr(1);
  if (path.starts_with("/")) return path;
  return base::Dir(from) + "/" + path;
}

}  // namespace

std::vector<std::string> ConfigStartupFolders(const std::string& configHome) {
  if (configHome.empty()) return {};
  std::vector<std::string> out;
  for (const char* f : {"git", "autostart", "systemd", "environment.d"}) out.push_back(configHome + "/" + f);
  return out;
}

void GitConfigRule(RuleState& s) {
  const SessionPaths& p = s.p;
  std::deque<std::string> queue;
  queue.push_back(p.gitConfigSystem.empty() ? "/etc/gitconfig" : p.gitConfigSystem);
  if (!p.gitConfigGlobal.empty()) {
    queue.push_back(p.gitConfigGlobal);
  } else {
    if (!p.home.empty()) queue.push_back(p.home + "/.gitconfig");
    const std::string config = !p.xdgConfigHome.empty() ? p.xdgConfigHome : p.home.empty() ? "" : p.home + "/.config";
    if (!config.empty()) queue.push_back(config + "/git/config");
  }
  for (const auto& r : s.inventory.repositories) {
    queue.push_back(r.commonDir + "/config");
    queue.push_back(r.gitDir + "/config.worktree");
  }
  std::set<std::string> seen;
  while (!queue.empty() && seen.size() < kMostFiles) {
    const std::string file = base::RealPathOf(queue.front());
    queue.pop_front();
    if (file.empty() || !seen.insert(file).second) continue;
    if (UnderAny(file, s.c.writable)) s.files.push_back(file);
    for (const auto& inc : IncludesOf(file))
      if (auto target = IncludeTarget(inc, file, p.home); !target.empty()) queue.push_back(target);
  }
  if (!p.xdgConfigHome.empty() && UnderAny(p.xdgConfigHome, s.c.writable))
    for (auto& f : ConfigStartupFolders(p.xdgConfigHome)) s.folders.push_back(std::move(f));
}

}  // namespace corvd::sandbox
