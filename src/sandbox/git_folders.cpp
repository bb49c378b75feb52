#include "sandbox/git_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/git_command.hpp"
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

// git's own white space: blank, tab, line feed and carriage return.
bool GitSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool HexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool ValidHeadAt(int fd) {
  struct stat st {};
  if (::fstatat(fd, "HEAD", &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  char buf[256];
  if (S_ISLNK(st.st_mode)) {
    const ssize_t n = ::readlinkat(fd, "HEAD", buf, sizeof buf - 1);
    return n >= 5 && std::string_view(buf, static_cast<size_t>(n)).starts_with("refs/");
  }
  // git opens whatever is there; a FIFO is not waited on here (git would wait forever, and run
  // nothing).
  base::UniqueFd f(::openat(fd, "HEAD", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!f) return false;
  size_t len = 0;
  while (len < sizeof buf - 1) {
    const ssize_t n = ::read(f.Get(), buf + len, sizeof buf - 1 - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  std::string_view text(buf, len);
  text = text.substr(0, text.find('\0'));
  if (text.starts_with("ref:")) {
    std::string_view ref = text.substr(4);
    while (!ref.empty() && GitSpace(ref.front())) ref.remove_prefix(1);
    if (ref.starts_with("refs/")) return true;
  }
  return text.size() >= 40 && std::all_of(text.begin(), text.begin() + 40, HexDigit);
}

namespace {

// Where git looks for objects/ and refs/ of the folder at fd: the path its "commondir" file
// names (relative to the folder unless absolute), or the folder itself ("."). nullopt when the
// file is there but cannot be read: git stops there and runs nothing, and the folder is still
// taken for a git folder.
std::optional<std::string> CommonDirAt(int fd) {
  struct stat st {};
  if (::fstatat(fd, "commondir", &st, AT_SYMLINK_NOFOLLOW) != 0) return ".";
  base::UniqueFd f(::openat(fd, "commondir", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat fst {};
  if (!f || ::fstat(f.Get(), &fst) != 0 || !S_ISREG(fst.st_mode)) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0 || text.size() > 65536) break;
    text.append(buf, static_cast<size_t>(n));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text = text.substr(0, text.find('\0'));
  if (text.empty()) return std::nullopt;
  return text;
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
    if (LooksLikeGitFolder(path)) {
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
  const auto common = CommonDirAt(fd);
  if (!common) return true;
  // git asks access(X_OK): a folder, or a file with an execute bit, counts.
  for (const char* name : {"/objects", "/refs"})
    if (::faccessat(fd, (*common + name).c_str(), X_OK, 0) != 0) return false;
  return true;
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
std::optional<std::string> AskGit(const GitRepository& r, std::vector<std::string> args, size_t limit,
                                  base::GitHooks hooks = base::GitHooks::Off) {
  for (const auto& f : {r.gitDir + "/HEAD", r.gitDir + "/config", r.gitDir + "/commondir", r.commonDir + "/config"}) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
  }
  base::ProcessOptions o;
  args.insert(args.begin(), "--git-dir=" + r.gitDir);
  if (!r.workTree.empty()) args.insert(args.begin() + 1, "--work-tree=" + r.workTree);
  o.argv = base::GitArgv(args, hooks);
  o.dir = r.workTree.empty() ? r.gitDir : r.workTree;
  o.stdoutMode = base::Stdio::Pipe;
  o.env = base::GitEnv();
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
  // rev-parse runs no hook: core.hooksPath stays as configured, to be answered.
  auto out = AskGit(r, {"rev-parse", "--git-path", "hooks"}, 64 << 10, base::GitHooks::AsConfigured);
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
