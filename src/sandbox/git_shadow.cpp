#include "sandbox/git_shadow.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/fd.hpp"

namespace corvd::sandbox {

namespace {

constexpr std::chrono::milliseconds kInterval{100};

// The state of a path, not followed: a regular file, or absent; anything else is "other".
struct Seen {
  FileState state;
  bool other = false;
};

FileState StateOf(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

Seen Look(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return {{}, true};
  return {StateOf(st), false};
}

// A git folder's names (a shadow's may hold whatever the agent makes: only so many are read).
std::vector<std::string> Names(const std::string& dir) {
  constexpr size_t kMost = 10000;
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (out.size() >= kMost) break;
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

// Copies from (a regular file, not followed) to dir/name by way of dir/name.lock, as git writes
// it. The states of both as copied; nullopt when the source is not a regular file, a lock is held
// there or the copy failed.
std::optional<std::pair<FileState, FileState>> CopyThroughLock(const std::string& from, const std::string& dir,
                                                               const std::string& name) {
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string target = dir + "/" + name, lock = target + ".lock";
  base::UniqueFd out(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (!out) return std::nullopt;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out.Get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      done += w > 0 ? w : 0;
    }
    if (!ok) break;
  }
  // The source as read: a change after this is seen on the next pass.
  struct stat copied {
  }, source{};
  if (!ok || ::fstat(out.Get(), &copied) != 0 || ::fstat(in.Get(), &source) != 0 ||
      ::rename(lock.c_str(), target.c_str()) != 0) {
    (void)::unlink(lock.c_str());
    return std::nullopt;
  }
  return std::make_pair(StateOf(source), StateOf(copied));
}

// Removes dir/name unless a lock is held there.
bool RemoveUnlessLocked(const std::string& dir, const std::string& name) {
  struct stat st {};
  const std::string target = dir + "/" + name;
  if (::lstat((target + ".lock").c_str(), &st) == 0) return false;
  return ::unlink(target.c_str()) == 0 || errno == ENOENT;
}

bool MakeMountPoint(const std::string& path, bool folder) {
  if (folder) return ::mkdir(path.c_str(), 0755) == 0;
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  return static_cast<bool>(fd);
}

// One git folder's shadow; nullopt when it cannot be made whole.
std::optional<GitShadow> MakeShadow(const std::string& gitDir, const std::string& shadow) {
  struct stat dirSt {};
  if (::lstat(gitDir.c_str(), &dirSt) != 0 || !S_ISDIR(dirSt.st_mode)) return std::nullopt;
  if (::mkdir(shadow.c_str(), dirSt.st_mode & 07777) != 0) return std::nullopt;
  GitShadow s{gitDir, shadow, {}, {}, {}};
  const auto& folders = GitWorkFolders();
  for (const auto& name : Names(gitDir)) {
    const std::string real = std::string(gitDir).append("/").append(name);
    const std::string copy = std::string(shadow).append("/").append(name);
    struct stat l {
    }, st{};
    if (::lstat(real.c_str(), &l) != 0) continue;
    if (name.ends_with(".lock") && IsGitWorkFile(name.substr(0, name.size() - 5))) continue;  // a writer's, passing
    if (std::find(folders.begin(), folders.end(), name) != folders.end() && S_ISDIR(l.st_mode)) {
      if (!MakeMountPoint(copy, true)) return std::nullopt;
      if (name == "objects") {
        // Alternates, the commit graph and the pack list stay as they are; git makes the folder.
        const std::string info = real + "/info";
        if (::mkdir(info.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
        struct stat is {};
        if (::stat(info.c_str(), &is) != 0 || !S_ISDIR(is.st_mode)) return std::nullopt;
        s.readOnly.push_back("objects/info");
      }
      s.writable.push_back(name);
      continue;
    }
    if (IsGitWorkFile(name) && S_ISREG(l.st_mode)) {
      auto copied = CopyThroughLock(real, shadow, name);
      if (!copied) return std::nullopt;
      s.synced.push_back({name, copied->first, copied->second});
      continue;
    }
    // Everything else as it is, read-only; what cannot be shown (a dangling link, a socket) is
    // left out, and what the agent makes in its place stays in the shadow.
    if (::stat(real.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) continue;
    if (!MakeMountPoint(copy, S_ISDIR(st.st_mode))) return std::nullopt;
    s.readOnly.push_back(name);
  }
  // info/ (exclude, attributes) may be made outside before the sandbox starts: its place is kept.
  if (std::find(s.readOnly.begin(), s.readOnly.end(), "info") == s.readOnly.end()) {
    if (!MakeMountPoint(shadow + "/info", true)) return std::nullopt;
    s.readOnly.push_back("info");
  }
  return s;
}

}  // namespace

bool IsGitWorkFile(std::string_view name) {
  for (const char* n :
       {"index", "HEAD", "ORIG_HEAD", "FETCH_HEAD", "MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "MERGE_AUTOSTASH",
        "AUTO_MERGE", "CHERRY_PICK_HEAD", "REVERT_HEAD", "COMMIT_EDITMSG", "packed-refs"})
    if (name == n) return true;
  return name.starts_with("sharedindex.") && name.size() > 12 && !name.ends_with(".lock");
}

const std::vector<std::string>& GitWorkFolders() {
  static const std::vector<std::string> folders = {"objects", "refs", "logs", "reftable"};
  return folders;
}

std::vector<GitShadow> MakeGitShadows(const std::vector<std::string>& gitDirs, const std::string& folder) {
  std::vector<std::string> dirs = gitDirs;
  std::sort(dirs.begin(), dirs.end());  // a folder before those below it
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  std::vector<GitShadow> out;
  if (folder.empty() || (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) return out;
  size_t n = 0;
  for (const auto& d : dirs) {
    const std::string shadow = folder + "/" + std::to_string(n++);
    if (auto s = MakeShadow(d, shadow)) out.push_back(std::move(*s));
  }
  return out;
}

void AppendGitShadowArgs(std::vector<std::string>& a, const std::vector<GitShadow>& shadows) {
  for (const auto& s : shadows) {
    a.insert(a.end(), {"--bind", s.shadow, s.gitDir});
    // "-try": an entry gone from the real folder since the shadow was made is simply not shown.
    for (const auto& w : s.writable) a.insert(a.end(), {"--bind-try", s.gitDir + "/" + w, s.gitDir + "/" + w});
    for (const auto& r : s.readOnly) a.insert(a.end(), {"--ro-bind-try", s.gitDir + "/" + r, s.gitDir + "/" + r});
  }
}

GitShadowSync::GitShadowSync(std::vector<GitShadow> shadows, bool watch) : shadows_(std::move(shadows)) {
  if (shadows_.empty() || !watch) return;
  watcher_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      Pass(true, nullptr);
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, stop, kInterval, [] { return false; });
    }
  });
}

GitShadowSync::~GitShadowSync() {
  (void)Finish();
}

bool GitShadowSync::SyncName(GitShadow& s, const std::string& name, std::vector<std::string>* failures) {
  auto it = std::find_if(s.synced.begin(), s.synced.end(), [&](const auto& e) { return e.name == name; });
  if (it == s.synced.end()) it = s.synced.insert(s.synced.end(), {name, {}, {}});
  const Seen real = Look(s.gitDir + "/" + name), copy = Look(s.shadow + "/" + name);
  const bool copyChanged = !copy.other && copy.state != it->copy;
  const bool realChanged = !real.other && real.state != it->real;
  if (!copyChanged && !realChanged) return true;
  bool done = false;
  if (copyChanged) {
    // The session's change goes out (and wins over one made outside meanwhile).
    if (copy.state.present) {
      if (auto c = CopyThroughLock(s.shadow + "/" + name, s.gitDir, name)) {
        it->copy = c->first, it->real = c->second, done = true;
      }
    } else if (RemoveUnlessLocked(s.gitDir, name)) {
      it->copy = it->real = {};
      done = true;
    }
    if (!done && failures) failures->push_back(s.gitDir + "/" + name);
    return done;
  }
  if (real.state.present) {
    if (auto c = CopyThroughLock(s.gitDir + "/" + name, s.shadow, name)) {
      it->real = c->first, it->copy = c->second, done = true;
    }
  } else if (RemoveUnlessLocked(s.shadow, name)) {
    it->copy = it->real = {};
    done = true;
  }
  return done;
}

void GitShadowSync::Pass(bool bothSides, std::vector<std::string>* failures) {
  for (auto& s : shadows_) {
    std::vector<std::string> names;
    names.reserve(s.synced.size());
    for (const auto& e : s.synced) names.push_back(e.name);
    for (const auto* dir : {&s.shadow, &s.gitDir}) {
      if (dir == &s.gitDir && !bothSides) continue;
      for (auto& n : Names(*dir))
        if (IsGitWorkFile(n)) names.push_back(std::move(n));
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& n : names) (void)SyncName(s, n, failures);
  }
}

void GitShadowSync::SyncOnce() {
  Pass(true, nullptr);
}

std::vector<std::string> GitShadowSync::Finish() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  std::vector<std::string> failures;
  // A lock held outside (the user's own git at work) is waited for a while.
  for (int attempt = 0; attempt < 30 && !shadows_.empty(); ++attempt) {
    failures.clear();
    Pass(false, &failures);
    if (failures.empty()) break;
    std::this_thread::sleep_for(kInterval);
  }
  shadows_.clear();
  return failures;
}

}  // namespace corvd::sandbox
