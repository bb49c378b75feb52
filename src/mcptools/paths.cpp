/*
 * Turns a path as given into the path the kernel would reach, then compares it with the allowed
 * roots. AbsolutePath puts the working folder in front, ResolvePath walks the elements with lstat
 * and readlink, and Within compares the results as text. That comparison holds only between
 * resolved paths, so PathAllowList resolves its entries the same way as the target.
 */
#include "mcptools/paths.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "base/strings.hpp"

namespace corvd::mcptools {

namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit on links in one lookup

// Drops empty and "." elements but keeps "..", which only the walk can apply correctly.
std::deque<std::string> Elements(std::string_view path) {
  std::deque<std::string> out;
  for (auto& e : base::Split(path, "/"))
    if (!e.empty() && e != ".") out.push_back(std::move(e));
  return out;
}

// The parent of "/" is "/", so surplus ".." elements stop at the top.
std::string Parent(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

std::string Join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

base::Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return std::unexpected(base::ErrnoError("getwd", errno));
  std::string out(buf);
  if (!path.empty()) out = Join(out, path);
  return out;
}

base::Result<std::string> ResolvePath(std::string_view absolute) {
  std::deque<std::string> rest = Elements(absolute);
  std::string cur = "/";
  int links = 0;
  // Elements appended after the first missing one: they are not looked up until ".." walks
  // back out of them into what exists.
  std::size_t missing = 0;
  // cur is the resolved part and rest the elements still to walk. For "/a/link/../x" with link
  // pointing to "/srv/d", rest becomes srv, d, .., x and the result is "/srv/x", not "/a/x".
  while (!rest.empty()) {
    std::string e = std::move(rest.front());
    rest.pop_front();
    if (e == "..") {
      cur = Parent(cur);
      // In "/a/gone/../b" this brings missing back to 0, so b is looked up on disk again.
      if (missing > 0) --missing;
      continue;
    }
    std::string next = Join(cur, e);
    if (missing > 0) {
      ++missing;
      cur = std::move(next);
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Missing, under a file or unreadable: the kernel would stop here, so the rest is
      // taken as written.
      missing = 1;
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return base::Fail("lstat " + next + ": too many levels of symbolic links");
    // Some links, such as those in /proc, report size 0, so PATH_MAX stands in.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(base::ErrnoError("readlink " + next, errno));
    target.resize(static_cast<std::size_t>(n));
    // A relative target continues from cur, which is still the folder holding the link.
    if (!target.empty() && target.front() == '/') cur = "/";
    auto linked = Elements(target);
    rest.insert(rest.begin(), linked.begin(), linked.end());
  }
  return cur;
}

base::Result<std::string> ResolveGiven(std::string_view path) {
  auto abs = AbsolutePath(path);
  if (!abs) return abs;
  return ResolvePath(*abs);
}

bool Within(std::string_view root, std::string_view target) {
  // "/" already ends in the slash that the general test looks for after the root.
  if (root == "/") return !target.empty() && target.front() == '/';
  return target == root || (target.starts_with(root) && target.size() > root.size() && target[root.size()] == '/');
}

std::string RelativeBelow(std::string_view root, std::string_view target) {
  if (target == root) return "";
  if (root == "/") return std::string(target.substr(1));
  return std::string(target.substr(root.size() + 1));
}

bool PathAllowList::Allows(std::string_view resolvedTarget) const {
  if (entries_.empty()) return true;
  for (const auto& entry : entries_) {
    std::string_view root = entry;
    if (root.ends_with("/**")) root.remove_suffix(3);
    if (root.ends_with("**")) root.remove_suffix(2);
    // Resolved on each call, so a link changed since the last call counts. An entry that cannot be
    // resolved matches nothing.
    auto resolved = ResolveGiven(root);
    if (!resolved) continue;
    if (Within(*resolved, resolvedTarget)) return true;
  }
  return false;
}

// Returns the resolved path that was compared, not the given text; opening that one keeps check
// and use together.
base::Result<std::string> PathAllowList::Check(std::string_view given) const {
  auto target = ResolveGiven(given);
  if (!target) return base::Fail("corvd: cannot resolve path: " + target.error().Message());
  if (!Allows(*target))
    return base::Fail(
        "corvd: path '" + std::string(given) +
        "' is outside the allowed paths list. Configure allowed paths in the Corvendal ruleset settings.");
  return target;
}

}  // namespace corvd::mcptools
