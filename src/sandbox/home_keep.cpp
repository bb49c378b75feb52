// What goes back from the session's home layer to the real home, and what stays there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "sandbox/home_layer.hpp"

namespace corvd::sandbox {

namespace {

// Bounds on what goes back: a session's transcripts are a few files of a few megabytes; what an
// agent makes beyond that stays in the layer, named.
constexpr off_t kLargestKept = off_t{256} << 20;
constexpr size_t kMostKept = 1000;

bool PlainName(const std::string& n) {
  return !n.empty() && n != "." && n != "..";
}

// The entries of the folder open at fd (which it keeps), each with whether it is a folder.
std::vector<std::pair<std::string, bool>> Entries(int fd) {
  std::vector<std::pair<std::string, bool>> out;
  int own = ::dup(fd);
  if (own < 0) return out;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return out;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!PlainName(name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.emplace_back(name, S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  return out;
}

// The folder below dir by that name, never through a link; made (0700) when missing and make.
base::UniqueFd Sub(int dir, const std::string& name, bool make) {
  base::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT && make && ::mkdirat(dir, name.c_str(), 0700) == 0)
    fd.Reset(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd;
}

// The folder at the relative path's folders below root.
base::UniqueFd Walk(int root, const std::vector<std::string>& parts, bool make) {
  base::UniqueFd fd(::dup(root));
  for (size_t i = 0; fd && i + 1 < parts.size(); ++i) fd = Sub(fd.Get(), parts[i], make);
  return fd;
}

// The candidates below upper that the keep list names, found without following a link.
std::vector<std::string> Candidates(int upper) {
  std::vector<std::string> out;
  for (const char* f : {".claude/history.jsonl", ".claude/.credentials.json", ".codex/history.jsonl",
                        ".codex/auth.json", ".gemini/oauth_creds.json", ".gemini/google_accounts.json"})
    out.emplace_back(f);
  if (auto projects = Walk(upper, {".claude", "projects", ""}, false))
    for (const auto& [p, dir] : Entries(projects.Get())) {
      if (!dir) continue;
      if (auto folder = Sub(projects.Get(), p, false))
        for (const auto& [f, sub] : Entries(folder.Get()))
          if (!sub) out.push_back(".claude/projects/" + p + "/" + f);
    }
  if (auto tmp = Walk(upper, {".gemini", "tmp", ""}, false))
    for (const auto& [h, dir] : Entries(tmp.Get())) {
      if (!dir) continue;
      if (auto chats = Walk(tmp.Get(), {h, "chats", ""}, false))
        for (const auto& [f, sub] : Entries(chats.Get()))
          if (!sub) out.push_back(".gemini/tmp/" + h + "/chats/" + f);
    }
  return out;
}

// One file back: "" or why not.
std::string CopyOne(int upper, int home, const std::string& relative) {
  const auto parts = base::Split(relative, "/");
  base::UniqueFd from = Walk(upper, parts, false);
  if (!from) return "not found in the layer";
  base::UniqueFd src(::openat(from.Get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src) return errno == ENOENT ? "not found in the layer" : std::string("open: ") + std::strerror(errno);
  struct stat st {};
  if (::fstat(src.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_size > kLargestKept) return "larger than 256 MiB";
  base::UniqueFd to = Walk(home, parts, true);
  if (!to) return std::string("a folder on the way is a link or cannot be made: ") + std::strerror(errno);
  const std::string temporary = "." + parts.back() + ".corvd-" + base::RandomHex(6);
  const mode_t mode = st.st_mode & 0666;
  base::UniqueFd dst(::openat(to.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!dst) return std::string("create: ") + std::strerror(errno);
  (void)::fchmod(dst.Get(), mode);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(src.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || ::write(dst.Get(), buf, static_cast<size_t>(n)) != n) {
      const std::string why = std::strerror(errno);
      ::unlinkat(to.Get(), temporary.c_str(), 0);
      return "copy: " + why;
    }
  }
  // The rename replaces a link at the name rather than writing where it leads.
  if (::renameat(to.Get(), temporary.c_str(), to.Get(), parts.back().c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlinkat(to.Get(), temporary.c_str(), 0);
    return "rename: " + why;
  }
  (void)::unlinkat(from.Get(), parts.back().c_str(), 0);
  return {};
}

}  // namespace

bool KeptFromHomeLayer(const std::string& relative) {
  static const char* const files[] = {".claude/history.jsonl",    ".claude/.credentials.json",
                                      ".codex/history.jsonl",     ".codex/auth.json",
                                      ".gemini/oauth_creds.json", ".gemini/google_accounts.json"};
  for (const char* f : files)
    if (relative == f) return true;
  const auto parts = base::Split(relative, "/");
  for (const auto& p : parts)
    if (!PlainName(p)) return false;
  // A Claude Code session's transcript, directly in its project's folder.
  if (parts.size() == 4 && parts[0] == ".claude" && parts[1] == "projects" && parts[3].ends_with(".jsonl") &&
      parts[3] != ".jsonl")
    return true;
  // A Gemini CLI chat.
  if (parts.size() == 5 && parts[0] == ".gemini" && parts[1] == "tmp" && parts[3] == "chats" &&
      parts[4].ends_with(".json") && parts[4] != ".json")
    return true;
  return false;
}

KeptBack CopyBackKept(const std::string& upper, const std::string& home) {
  KeptBack out;
  base::UniqueFd up(::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  base::UniqueFd real(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!up || !real) return out;
  for (const auto& relative : Candidates(up.Get())) {
    if (!KeptFromHomeLayer(relative)) continue;
    if (out.kept.size() >= kMostKept) {
      out.failed.push_back(relative + " (more than 1000 files to keep)");
      continue;
    }
    const std::string why = CopyOne(up.Get(), real.Get(), relative);
    if (why.empty())
      out.kept.push_back(relative);
    else if (why != "not found in the layer")
      out.failed.push_back(relative + " (" + why + ")");
  }
  return out;
}

std::vector<std::string> LayerEntries(const std::string& upper, size_t most) {
  std::vector<std::string> out;
  base::UniqueFd root(::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return out;
  // Breadth first without recursion, each folder opened from the top when its turn comes: a
  // hostile nesting holds up nothing but the count.
  std::vector<std::string> queue = {""};
  for (size_t i = 0; i < queue.size() && out.size() < most; ++i) {
    const std::string prefix = queue[i];
    base::UniqueFd fd;
    if (prefix.empty()) {
      fd.Reset(::dup(root.Get()));
    } else {
      auto parts = base::Split(prefix, "/");  // ends with "" after the last '/'
      fd = Walk(root.Get(), parts, false);
    }
    if (!fd) {
      out.push_back(prefix + " (unreadable)");
      continue;
    }
    const auto entries = Entries(fd.Get());
    if (entries.empty() && !prefix.empty()) out.push_back(prefix);
    for (const auto& [name, dir] : entries) {
      if (out.size() >= most) break;
      const std::string path = prefix + name;
      if (dir) {
        queue.push_back(path + "/");
        continue;
      }
      struct stat st {};
      if (::fstatat(fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == 0)
        out.push_back(path + " (removed)");
      else
        out.push_back(path);
    }
  }
  return out;
}

}  // namespace corvd::sandbox
