#include "sandbox/git_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// The start of a regular file, through links as git reads it; a FIFO or a device put in its
// place is not waited on.
std::string ReadSmall(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

bool IsDirFollowing(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// HEAD as git accepts it: a symbolic ref below refs/ or an object name (a link counts as what it
// holds).
bool ValidHead(const std::string& file) {
  std::string text(base::TrimSpace(ReadSmall(file)));
  if (text.starts_with("ref:")) return base::TrimSpace(std::string_view(text).substr(4)).starts_with("refs/");
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

bool LooksLikeGitFolder(const std::string& dir) {
  // objects/ and refs/ are looked for in the common folder, when there is one.
  const std::string common = GitCommonDir(dir);
  return ValidHead(dir + "/HEAD") && IsDirFollowing(common + "/objects") && IsDirFollowing(common + "/refs");
}

namespace {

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
  // loop; the depth ends it. Folders are entered only as themselves (a link to one is not
  // walked), but what git follows is followed: a ".git" link, and the HEAD, objects and refs that
  // make a folder a git folder.
  void Walk(int fd, const std::string& dir, int depth) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    std::vector<std::string> folders;
    unsigned char dotGit = DT_UNKNOWN + 1;  // none
    bool head = false;
    while (dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
      }
      if (std::strcmp(name, ".git") == 0) {
        dotGit = type;
        continue;
      }
      head = head || std::strcmp(name, "HEAD") == 0;
      if (type == DT_DIR) folders.emplace_back(name);
    }
    // HEAD must be the folder's own; objects and refs may be links, or in the common folder.
    if (head && base::Base(dir) != ".git" && LooksLikeGitFolder(dir)) GitFolder(dir, "");  // bare, or made so
    const std::string gitPath = Join(dir, ".git");
    if (dotGit == DT_DIR) GitFolder(gitPath, dir);
    // A ".git" file leads to the work tree's git folder elsewhere (a submodule's, a linked work
    // tree's); a link to a folder or to such a file is followed as git follows it.
    if (dotGit == DT_REG)
      if (auto target = GitFileTarget(gitPath); !target.empty()) GitFolder(target, dir);
    if (dotGit == DT_LNK) {
      if (IsDirFollowing(gitPath)) {
        if (auto real = RealPath(gitPath); !real.empty()) GitFolder(real, dir);
      } else if (auto target = GitFileTarget(gitPath); !target.empty()) {
        GitFolder(target, dir);
      }
    }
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
  if (::stat(dotGit.c_str(), &st) != 0) return {};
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

// Configuration keys (as `git config --list` writes them: section and name in lower case) whose
// value git runs, by itself in ordinary commands or under a name the user types (an alias of the
// repository's own hides the user's).
bool RunsACommand(std::string_view key) {
  for (const char* k : {"core.fsmonitor",
                        "core.hookspath",
                        "core.sshcommand",
                        "core.pager",
                        "core.editor",
                        "core.askpass",
                        "core.gitproxy",
                        "core.worktree",
                        "core.alternaterefscommand",
                        "diff.external",
                        "diff.tool",
                        "diff.guitool",
                        "merge.tool",
                        "merge.guitool",
                        "sequence.editor",
                        "gpg.program",
                        "gpg.ssh.defaultkeycommand",
                        "uploadpack.packobjectshook",
                        "interactive.difffilter",
                        "web.browser"})
    if (key == k) return true;
  for (const char* prefix : {"include.", "includeif.", "pager.", "alias.", "sendemail.", "url.", "protocol."})
    if (key.starts_with(prefix)) return true;
  // <section>.<subsection>.<name> for the subsections a user names (drivers, remotes, tools).
  const auto sub = [&](std::string_view section, std::initializer_list<std::string_view> names) {
    if (!key.starts_with(section) || key.size() <= section.size() || key[section.size()] != '.') return false;
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) {
      return key.size() > section.size() + n.size() + 1 && key.ends_with(n) && key[key.size() - n.size() - 1] == '.';
    });
  };
  return sub("filter", {"clean", "smudge", "process"}) || sub("diff", {"textconv", "command"}) ||
         sub("merge", {"driver"}) || sub("gpg", {"program"}) || sub("credential", {"helper"}) ||
         key == "credential.helper" || sub("remote", {"uploadpack", "receivepack", "vcs"}) ||
         sub("submodule", {"update"}) || sub("difftool", {"cmd", "path"}) || sub("mergetool", {"cmd", "path"}) ||
         sub("browser", {"cmd", "path"}) || sub("man", {"cmd", "path"}) || sub("guitool", {"cmd"}) ||
         sub("trailer", {"command", "cmd"});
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

// A hooks folder holds a hook when it holds anything but git's samples; a link in its place
// leads anywhere.
bool HoldsHooks(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  for (const auto& e : List(folder))
    if (!e.name.ends_with(".sample")) return true;
  return false;
}

}  // namespace

std::vector<std::string> DisarmNewRepositories(const std::vector<std::string>& roots,
                                               const std::vector<std::string>& known) {
  std::vector<std::string> report;
  std::vector<std::string> realRoots;
  for (const auto& root : roots)
    if (auto r = RealPath(root); !r.empty()) realRoots.push_back(r == "/" ? "" : r);
  std::vector<std::string> done;
  for (const auto& k : known)
    if (auto r = RealPath(k); !r.empty()) done.push_back(r);
  // A git folder as it really is: a ".git" file or link may lead anywhere, and only what lies
  // below a root is the session's.
  auto disarm = [&](const std::string& path) {
    const std::string dir = RealPath(path);
    if (dir.empty() || std::find(done.begin(), done.end(), dir) != done.end() ||
        std::none_of(realRoots.begin(), realRoots.end(),
                     [&](const std::string& root) { return dir.starts_with(root + "/"); }))
      return;
    done.push_back(dir);
    std::vector<std::string> moved;
    for (const char* name : {"config", "config.worktree"}) {
      const std::string file = dir + "/" + name;
      if (auto keys = CommandKeys(file); !keys.empty() && ::rename(file.c_str(), (file + ".corvd-held").c_str()) == 0)
        moved.push_back(std::string(name) + " (" + base::Join(keys, ", ") + ")");
    }
    const std::string hooks = dir + "/hooks";
    if (HoldsHooks(hooks) && ::rename(hooks.c_str(), (hooks + ".corvd-held").c_str()) == 0) moved.push_back("hooks");
    if (!moved.empty()) report.push_back(dir + ": " + base::Join(moved, ", "));
  };
  // Each new git folder, and the common folder it names, whose configuration and hooks are the
  // ones git uses for it (the user's own, when it names a known one, stay as they are).
  for (const auto& r : FindGitRepositories(roots)) {
    disarm(r.gitDir);
    disarm(r.commonDir);
  }
  return report;
}

}  // namespace corvd::sandbox
