#include "sandbox/git_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/real_path.hpp"
#include "base/strings.hpp"
#include "sandbox/folder_walk.hpp"

namespace corvd::sandbox {

namespace {

// The subfolders of a folder, never through a link (a link put in a folder's place is not
// entered).
std::vector<std::string> Subfolders(const std::string& path) {
  std::vector<std::string> out;
  std::vector<FolderEntry> entries;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || !ListEntries(fd.Get(), entries)) return out;
  for (const auto& e : entries)
    if (e.type == DT_DIR) out.push_back(e.name);
  return out;
}

// The start of a regular file at name in the folder at fd (AT_FDCWD for a path), through links
// as git reads it; a FIFO or a device put in its place is not waited on.
std::string ReadSmallAt(int fd, const std::string& name) {
  base::UniqueFd f(::openat(fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!f || ::fstat(f.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  char buf[4096];
  ssize_t n = ::read(f.Get(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string ReadSmall(const std::string& path) {
  return ReadSmallAt(AT_FDCWD, path);
}

bool IsDirAt(int fd, const char* name) {
  struct stat st {};
  return ::fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// HEAD as git accepts it: a symbolic ref below refs/ or an object name (a link counts as what it
// holds).
bool ValidHeadAt(int fd) {
  std::string text(base::TrimSpace(ReadSmallAt(fd, "HEAD")));
  if (text.starts_with("ref:")) return base::TrimSpace(std::string_view(text).substr(4)).starts_with("refs/");
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// core.worktree of a submodule's folder, when it names one (absolute or relative to it).
std::string ReadWorktree(const std::string& gitDir) {
  const std::string cfg = ReadSmall(gitDir + "/config");
  for (const auto& line : base::Split(cfg, "\n")) {
    std::string_view l = base::TrimSpace(line);
    if (!l.starts_with("worktree")) continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos || base::TrimSpace(l.substr(0, eq)) != "worktree") continue;
    std::string v(base::TrimSpace(l.substr(eq + 1)));
    if (v.empty()) return {};
    return base::LexicalPath(v.starts_with("/") ? v : std::string(gitDir).append("/").append(v));
  }
  return {};
}

// Submodules' folders below modules/, under names that may hold slashes; each can have
// submodules of its own.
void Modules(const std::string& folder, int depth, std::vector<GitRepository>& out) {
  if (depth > 64) return;
  for (const auto& name : Subfolders(folder)) {
    std::string path = folder;
    path += '/';
    path += name;
    struct stat st {};
    if (::lstat((path + "/HEAD").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      GitRepository r{path, ReadWorktree(path), GitCommonDir(path)};
      out.push_back(r);
      GitFoldersWithin(r, out);
    } else {
      Modules(path, depth + 1, out);
    }
  }
}

}  // namespace

std::string GitFileTarget(const std::string& file) {
  std::string text = ReadSmall(file);
  if (!text.starts_with("gitdir: ")) return {};
  std::string target(base::TrimSpace(text.substr(8)));
  if (target.empty()) return {};
  return base::LexicalPath(target.starts_with("/") ? target : base::Dir(file) + "/" + target);
}

bool LooksLikeGitFolderAt(int fd) {
  if (fd < 0 || !ValidHeadAt(fd)) return false;
  // objects/ and refs/ are looked for in the common folder, when there is one.
  std::string common(base::TrimSpace(ReadSmallAt(fd, "commondir")));
  if (common.empty()) return IsDirAt(fd, "objects") && IsDirAt(fd, "refs");
  base::UniqueFd c(::openat(fd, common.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return c && IsDirAt(c.Get(), "objects") && IsDirAt(c.Get(), "refs");
}

bool LooksLikeGitFolder(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && LooksLikeGitFolderAt(fd.Get());
}

std::string GitFolderOf(const std::string& workTree) {
  std::string dotGit = workTree == "/" ? "/.git" : workTree + "/.git";
  struct stat st {};
  if (::stat(dotGit.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return dotGit;
  return S_ISREG(st.st_mode) ? GitFileTarget(dotGit) : std::string();
}

std::string GitCommonDir(const std::string& gitDir) {
  std::string c(base::TrimSpace(ReadSmall(gitDir + "/commondir")));
  if (c.empty()) return gitDir;
  return base::LexicalPath(c.starts_with("/") ? c : gitDir + "/" + c);
}

void GitFoldersWithin(const GitRepository& repo, std::vector<GitRepository>& out) {
  Modules(repo.gitDir + "/modules", 0, out);
  for (const auto& name : Subfolders(repo.gitDir + "/worktrees")) {
    const std::string admin = repo.gitDir + "/worktrees/" + name;
    // "gitdir" names the work tree's ".git" file.
    std::string link(base::TrimSpace(ReadSmall(admin + "/gitdir")));
    out.push_back({admin, link.starts_with("/") ? base::Dir(link) : std::string(), repo.gitDir});
  }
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

namespace {

// git's answer, run in the repository (its work tree, when it has one) without taking locks;
// nullopt when it fails or takes longer than a few seconds (a FIFO where it reads a file).
std::optional<std::string> AskGit(const GitRepository& r, std::vector<std::string> args, size_t limit) {
  for (const auto& f : {r.gitDir + "/HEAD", r.gitDir + "/config", r.gitDir + "/commondir", r.commonDir + "/config"}) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
  }
  base::ProcessOptions o;
  o.argv = {"git", "--git-dir=" + r.gitDir};
  if (!r.workTree.empty()) o.argv.push_back("--work-tree=" + r.workTree);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = r.workTree.empty() ? r.gitDir : r.workTree;
  o.stdoutMode = base::Stdio::Pipe;
  o.env = {{"GIT_OPTIONAL_LOCKS", "0"}};
  auto p = base::Process::Start(o);
  if (!p) return std::nullopt;
  // A configuration file that never ends (a FIFO an include names) must not hold the session's
  // start: git is stopped after a few seconds, which ends its output.
  std::jthread watchdog([&process = **p](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, stop, std::chrono::seconds(5), [] { return false; });
    if (!stop.stop_requested()) (void)process.Kill();
  });
  auto out = (*p)->Communicate({}, limit);
  if (!out) (void)(*p)->Kill();
  watchdog.request_stop();
  watchdog.join();
  auto ended = (*p)->Wait();
  if (!out || !ended || !ended->Success()) return std::nullopt;
  return std::move(out->out);
}

}  // namespace

std::string HooksFolder(const GitRepository& r) {
  auto out = AskGit(r, {"rev-parse", "--git-path", "hooks"}, 64 << 10);
  if (!out) return {};
  std::string path(base::TrimSpace(*out));
  if (path.empty() || path.find('\n') != std::string::npos) return {};
  const std::string at = r.workTree.empty() ? r.gitDir : r.workTree;
  return base::LexicalPath(path.starts_with("/") ? path : at + "/" + path);
}

std::vector<std::string> UnpopulatedSubmodules(const GitRepository& r) {
  std::vector<std::string> out;
  struct stat st {};
  // Submodules come with their .gitmodules; without one the index is not read.
  if (r.workTree.empty() || ::lstat((r.workTree + "/.gitmodules").c_str(), &st) != 0) return out;
  auto listed = AskGit(r, {"ls-files", "--stage", "-z"}, size_t{256} << 20);
  if (!listed) return out;
  for (const auto& entry : base::Split(*listed, std::string_view("\0", 1))) {
    // "<mode> <object> <stage>\t<path>"; a gitlink's mode is 160000.
    const auto tab = entry.find('\t');
    if (!entry.starts_with("160000 ") || tab == std::string::npos) continue;
    const std::string folder = r.workTree + "/" + entry.substr(tab + 1);
    if (::lstat((folder + "/.git").c_str(), &st) != 0) out.push_back(base::LexicalPath(folder));
  }
  return out;
}

}  // namespace corvd::sandbox
