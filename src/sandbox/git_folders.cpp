#include "sandbox/git_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

namespace corvd::sandbox {

namespace {

std::string Normal(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  if (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

struct Entry {
  std::string name;
  bool dir = false;
  bool regular = false;
};

// A folder's entries, links never followed. Empty when it cannot be opened as a folder (a link
// put in a folder's place is not entered).
std::vector<Entry> List(const std::string& path) {
  std::vector<Entry> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry en{name};
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat est {};
      if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISREG(est.st_mode) ? DT_REG : DT_LNK;
    }
    en.dir = type == DT_DIR;
    en.regular = type == DT_REG;
    out.push_back(std::move(en));
  }
  ::closedir(d);
  return out;
}

bool Has(const std::vector<Entry>& entries, const char* name, bool dir) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const Entry& e) { return e.name == name && (dir ? e.dir : e.regular); });
}

// The start of a regular file; a FIFO or a device put in its place is not waited on.
std::string ReadSmall(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  char buf[4096];
  ssize_t n = ::read(fd.Get(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Where a ".git" file leads ("gitdir: <path>", relative to its folder); "" when it does not.
std::string GitFileTarget(const std::string& file) {
  std::string text = ReadSmall(file);
  if (!text.starts_with("gitdir: ")) return {};
  std::string target(base::TrimSpace(text.substr(8)));
  if (target.empty()) return {};
  return Normal(target.starts_with("/") ? target : base::Dir(file) + "/" + target);
}

class Finder {
 public:
  void Add(GitRepository r) {
    auto [it, added] = repos_.try_emplace(r.gitDir, r);
    if (!added && it->second.workTree.empty()) it->second.workTree = r.workTree;
  }

  // A git folder: itself, its submodules' folders and its linked work trees' folders.
  void GitFolder(const std::string& gitDir, const std::string& workTree) {
    Add({gitDir, workTree, GitCommonDir(gitDir)});
    Modules(gitDir + "/modules", 0);
    for (const auto& e : List(gitDir + "/worktrees")) {
      if (!e.dir) continue;
      const std::string admin = gitDir + "/worktrees/" + e.name;
      // "gitdir" names the work tree's ".git" file.
      std::string link(base::TrimSpace(ReadSmall(admin + "/gitdir")));
      Add({admin, link.starts_with("/") ? base::Dir(link) : std::string(), gitDir});
    }
  }

  // Submodules' folders below modules/, under names that may hold slashes; each can have
  // submodules of its own.
  void Modules(const std::string& folder, int depth) {
    if (depth > 64) return;
    for (const auto& e : List(folder)) {
      if (!e.dir) continue;
      const std::string path = folder + "/" + e.name;
      const auto entries = List(path);
      if (Has(entries, "HEAD", false)) {
        std::string wt(base::TrimSpace(ReadWorktree(path)));
        GitFolder(path, wt);
      } else {
        Modules(path, depth + 1);
      }
    }
  }

  // core.worktree of a submodule's folder, when it names one (absolute or relative to it).
  static std::string ReadWorktree(const std::string& gitDir) {
    const std::string cfg = ReadSmall(gitDir + "/config");
    for (const auto& line : base::Split(cfg, "\n")) {
      std::string_view l = base::TrimSpace(line);
      if (!l.starts_with("worktree")) continue;
      auto eq = l.find('=');
      if (eq == std::string_view::npos || base::TrimSpace(l.substr(0, eq)) != "worktree") continue;
      std::string v(base::TrimSpace(l.substr(eq + 1)));
      if (v.empty()) return {};
      return Normal(v.starts_with("/") ? v : std::string(gitDir).append("/").append(v));
    }
    return {};
  }

  void Walk(const std::string& root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) Walk(fd, root, 0);
  }

  // One folder, open at fd (taken over), and those below it, each opened from its parent: a
  // project's tree of dependencies has tens of thousands of folders. A bind mount may make a
  // loop; the depth ends it.
  void Walk(int fd, const std::string& dir, int depth) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    std::vector<std::string> folders;
    unsigned char dotGit = DT_UNKNOWN + 1;  // none
    bool head = false, objects = false, refs = false;
    while (dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (std::strcmp(name, ".git") == 0) {
        dotGit = type;
        continue;
      }
      head = head || (type == DT_REG && std::strcmp(name, "HEAD") == 0);
      objects = objects || (type == DT_DIR && std::strcmp(name, "objects") == 0);
      refs = refs || (type == DT_DIR && std::strcmp(name, "refs") == 0);
      if (type == DT_DIR) folders.emplace_back(name);
    }
    if (head && objects && refs && base::Base(dir) != ".git") {
      GitFolder(dir, "");  // a bare repository
      ::closedir(d);
      return;
    }
    const std::string gitPath = Join(dir, ".git");
    if (dotGit == DT_DIR) GitFolder(gitPath, dir);
    // A ".git" file leads to the work tree's git folder elsewhere (a submodule's, a linked work
    // tree's).
    if (dotGit == DT_REG)
      if (auto target = GitFileTarget(gitPath); !target.empty()) GitFolder(target, dir);
    if (depth < 256)
      for (const auto& f : folders) {
        int sub = ::openat(::dirfd(d), f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) Walk(sub, Join(dir, f), depth + 1);
      }
    ::closedir(d);
  }

  std::vector<GitRepository> Result() const {
    std::vector<GitRepository> out;
    out.reserve(repos_.size());
    for (const auto& [_, r] : repos_) out.push_back(r);
    return out;
  }

 private:
  std::map<std::string, GitRepository> repos_;
};

// The hooks folder git uses for the repository, as git itself says (core.hooksPath from any
// configuration file, "~" and a path relative to the work tree resolved); "" when git cannot say.
std::string HooksFolder(const GitRepository& r) {
  // git would wait on a FIFO put where it reads a file; such a repository is not asked.
  for (const auto& f : {r.gitDir + "/HEAD", r.gitDir + "/config", r.gitDir + "/commondir", r.commonDir + "/config"}) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {};
  }
  const std::string at = r.workTree.empty() ? r.gitDir : r.workTree;
  base::ProcessOptions o;
  o.argv = {"git", "--git-dir=" + r.gitDir};
  if (!r.workTree.empty()) o.argv.push_back("--work-tree=" + r.workTree);
  o.argv.insert(o.argv.end(), {"rev-parse", "--git-path", "hooks"});
  o.dir = at;
  o.stdoutMode = base::Stdio::Pipe;
  o.env = {{"GIT_OPTIONAL_LOCKS", "0"}};
  auto p = base::Process::Start(o);
  if (!p) return {};
  // A configuration file that never ends (a FIFO) must not hold the session's start.
  auto ended = (*p)->WaitFor(std::chrono::seconds(5));
  if (!ended || !*ended) {
    (void)(*p)->Kill();
    (void)(*p)->Wait();
    return {};
  }
  if (!(*ended)->Success()) return {};
  auto out = (*p)->Communicate({}, 64 << 10);
  if (!out) return {};
  std::string path(base::TrimSpace(out->out));
  if (path.empty() || path.find('\n') != std::string::npos) return {};
  return Normal(path.starts_with("/") ? path : at + "/" + path);
}

}  // namespace

std::string GitFolderOf(const std::string& workTree) {
  std::string dotGit = Join(workTree, ".git");
  struct stat st {};
  if (::lstat(dotGit.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return dotGit;
  return S_ISREG(st.st_mode) ? GitFileTarget(dotGit) : std::string();
}

std::string GitCommonDir(const std::string& gitDir) {
  std::string c(base::TrimSpace(ReadSmall(gitDir + "/commondir")));
  if (c.empty()) return gitDir;
  return Normal(c.starts_with("/") ? c : gitDir + "/" + c);
}

std::vector<GitRepository> FindGitRepositories(const std::vector<std::string>& roots) {
  Finder f;
  for (const auto& r : roots)
    if (!r.empty()) f.Walk(Normal(r));
  return f.Result();
}

const std::vector<std::string>& GitHookNames() {
  static const std::vector<std::string> names = {
      "applypatch-msg",     "pre-applypatch",     "post-applypatch",       "pre-commit",       "pre-merge-commit",
      "prepare-commit-msg", "commit-msg",         "post-commit",           "pre-rebase",       "post-checkout",
      "post-merge",         "pre-push",           "pre-receive",           "update",           "proc-receive",
      "post-receive",       "post-update",        "reference-transaction", "push-to-checkout", "pre-auto-gc",
      "post-rewrite",       "sendemail-validate", "fsmonitor-watchman",    "p4-changelist",    "p4-prepare-changelist",
      "p4-post-changelist", "p4-pre-submit",      "post-index-change"};
  return names;
}

GitProtection ProtectGitRepositories(const std::vector<GitRepository>& repos) {
  GitProtection p;
  for (const auto& r : repos) {
    for (const auto& dir : {r.gitDir, r.commonDir}) {
      // core.fsmonitor, core.hooksPath, aliases and filters run on the user's next git command.
      p.files.push_back(dir + "/config");
      p.files.push_back(dir + "/config.worktree");
      p.folders.push_back(dir + "/hooks");
    }
    if (auto hooks = HooksFolder(r); !hooks.empty()) p.folders.push_back(hooks);
  }
  for (auto* v : {&p.files, &p.folders}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  return p;
}

namespace {

// Configuration keys (as `git config --list` writes them) whose value git runs by itself, in
// the course of ordinary commands.
bool RunsACommand(std::string_view key) {
  for (const char* k : {"core.fsmonitor", "core.hookspath", "core.sshcommand", "core.pager", "core.editor",
                        "core.askpass", "core.gitproxy", "diff.external", "sequence.editor", "gpg.program",
                        "uploadpack.packobjectshook", "core.worktree"})
    if (key == k) return true;
  if (key.starts_with("include.") || key.starts_with("includeif.") || key.starts_with("pager.")) return true;
  if (key.starts_with("filter.") && (key.ends_with(".clean") || key.ends_with(".smudge") || key.ends_with(".process")))
    return true;
  if (key.starts_with("diff.") && (key.ends_with(".textconv") || key.ends_with(".command"))) return true;
  if (key.starts_with("merge.") && key.ends_with(".driver")) return true;
  return key.starts_with("gpg.") && key.ends_with(".program");
}

// The keys of a configuration file that run a command; read by git itself, without includes,
// from a folder outside any repository. A file that cannot be read as a small configuration is
// moved aside all the same.
std::vector<std::string> CommandKeys(const std::string& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return {"(not a file)"};
  constexpr off_t kLargest = 1 << 20;
  if (st.st_size > kLargest) return {"(too large)"};
  base::ProcessOptions o;
  o.argv = {"git", "config", "--no-includes", "--file", file, "--list", "--name-only"};
  o.dir = "/";
  o.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  o.stdoutMode = base::Stdio::Pipe;
  auto p = base::Process::Start(o);
  if (!p) return {};  // without git, nothing outside runs what it holds
  // The file is regular and small, so git reads it to its end at once; a section name repeated
  // on every key can still make the list long.
  auto out = (*p)->Communicate({}, 4 * kLargest);
  if (!out) (void)(*p)->Kill();
  auto ended = (*p)->Wait();
  if (!out || !ended) return {"(unreadable)"};
  std::vector<std::string> keys;
  for (const auto& line : base::Split(out->out, "\n"))
    if (RunsACommand(line)) keys.push_back(line);
  if (!ended->Success() && keys.empty()) keys.push_back("(unreadable)");
  return keys;
}

bool HoldsHooks(const std::string& folder) {
  for (const auto& e : List(folder))
    if (!e.name.ends_with(".sample")) return true;
  return false;
}

}  // namespace

std::vector<std::string> DisarmNewRepositories(const std::vector<std::string>& roots,
                                               const std::vector<std::string>& known) {
  std::vector<std::string> report;
  // Only what really lies below a root: a ".git" file may lead through a link to anywhere.
  auto real = [](const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
  };
  std::vector<std::string> realRoots;
  for (const auto& root : roots)
    if (auto r = real(root); !r.empty()) realRoots.push_back(r == "/" ? "" : r);
  for (const auto& r : FindGitRepositories(roots)) {
    if (std::find(known.begin(), known.end(), r.gitDir) != known.end()) continue;
    const std::string dir = real(r.gitDir);
    if (dir.empty() || std::none_of(realRoots.begin(), realRoots.end(),
                                    [&](const std::string& root) { return dir.starts_with(root + "/"); }))
      continue;
    std::vector<std::string> moved;
    for (const char* name : {"config", "config.worktree"}) {
      const std::string file = dir + "/" + name;
      if (auto keys = CommandKeys(file); !keys.empty() && ::rename(file.c_str(), (file + ".corvd-held").c_str()) == 0)
        moved.push_back(std::string(name) + " (" + base::Join(keys, ", ") + ")");
    }
    const std::string hooks = dir + "/hooks";
    if (HoldsHooks(hooks) && ::rename(hooks.c_str(), (hooks + ".corvd-held").c_str()) == 0) moved.push_back("hooks");
    if (!moved.empty()) report.push_back(dir + ": " + base::Join(moved, ", "));
  }
  return report;
}

}  // namespace corvd::sandbox
