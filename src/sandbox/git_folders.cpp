#include "sandbox/git_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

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
std::vector<Entry> List(const std::string& path, std::set<std::pair<dev_t, ino_t>>* seen = nullptr) {
  std::vector<Entry> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (seen && (::fstat(fd, &st) != 0 || !seen->insert({st.st_dev, st.st_ino}).second)) {
    ::close(fd);
    return out;
  }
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

// What git itself takes for a git folder: HEAD, objects and refs.
bool IsGitFolder(const std::vector<Entry>& entries) {
  return Has(entries, "HEAD", false) && Has(entries, "objects", true) && Has(entries, "refs", true);
}

std::string ReadSmall(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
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
    for (auto line : base::Split(cfg, "\n")) {
      std::string_view l = base::TrimSpace(line);
      if (!l.starts_with("worktree")) continue;
      auto eq = l.find('=');
      if (eq == std::string_view::npos || base::TrimSpace(l.substr(0, eq)) != "worktree") continue;
      std::string v(base::TrimSpace(l.substr(eq + 1)));
      if (v.empty()) return {};
      return Normal(v.starts_with("/") ? v : gitDir + "/" + v);
    }
    return {};
  }

  void Walk(const std::string& root) {
    std::vector<std::string> stack = {root};
    while (!stack.empty()) {
      const std::string dir = std::move(stack.back());
      stack.pop_back();
      const auto entries = List(dir, &seen_);
      if (base::Base(dir) != ".git" && IsGitFolder(entries)) {
        GitFolder(dir, "");  // a bare repository
        continue;
      }
      for (const auto& e : entries) {
        const std::string path = Join(dir, e.name);
        if (e.name == ".git") {
          if (e.dir) {
            GitFolder(path, dir);
          } else if (e.regular) {
            // A ".git" file leads to the work tree's git folder elsewhere (a submodule's, a linked
            // work tree's).
            if (auto target = GitFileTarget(path); !target.empty()) GitFolder(target, dir);
          }
          continue;
        }
        if (e.dir) stack.push_back(path);
      }
    }
  }

  std::vector<GitRepository> Result() const {
    std::vector<GitRepository> out;
    for (const auto& [_, r] : repos_) out.push_back(r);
    return out;
  }

 private:
  std::map<std::string, GitRepository> repos_;
  std::set<std::pair<dev_t, ino_t>> seen_;
};

// The hooks folder git uses for the repository, as git itself says (core.hooksPath from any
// configuration file, "~" and a path relative to the work tree resolved); "" when git cannot say.
std::string HooksFolder(const GitRepository& r) {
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
  const std::string dotGit = Join(workTree, ".git");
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

}  // namespace corvd::sandbox
