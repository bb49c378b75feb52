/*
 * Brings paths to one spelling so that they can be compared as strings. RealPathOf keeps a stack
 * of parts still to visit and a resolved prefix; a link's target goes back onto the stack to be
 * walked in its turn. LexicalPath works on the text alone, and PathUnder compares two finished
 * spellings without touching the disk.
 */
#include "base/real_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <vector>

namespace corvd::base {

namespace {

// The parts of a path in reverse order, so that the next part is the last one.
void PushParts(const std::string& path, std::vector<std::string>& parts) {
  std::vector<std::string> forward;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    // Empty pieces are skipped, so "/a//b/" gives just a and b.
    if (end > at) forward.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  for (auto it = forward.rbegin(); it != forward.rend(); ++it) parts.push_back(std::move(*it));
}

std::string Parent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

std::string RealPathOf(const std::string& path) {
  if (path.empty()) return {};
  std::vector<std::string> parts;
  PushParts(path, parts);
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return {};
    // Pushed last, so the working folder's parts are popped before those of path.
    PushParts(cwd, parts);
  }
  std::string out = "/";
  bool missing = false;  // below here nothing exists, so nothing is a link
  int links = 0;
  while (!parts.empty()) {
    std::string part = std::move(parts.back());
    parts.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      // The links in out are already resolved, so ".." leaves the folder a link led to, not the
      // one that holds the link.
      out = Parent(out);
      continue;
    }
    std::string next = out;
    if (next != "/") next += '/';
    next += part;
    struct stat st {};
    // What cannot be looked at (missing, or in a folder we may not search) is taken as written.
    if (!missing && ::lstat(next.c_str(), &st) != 0) missing = true;
    // Only links are counted. From the 41st on they are kept as written, so links that point at
    // each other cannot loop forever.
    if (missing || !S_ISLNK(st.st_mode) || ++links > 40) {
      out = std::move(next);
      continue;
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
    // readlink cuts a long target without an error, so a full buffer may hold only part of it.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) {
      out = std::move(next);
      continue;
    }
    const std::string text(target, target + n);
    // A relative target is walked from out, which is still the folder that holds the link.
    if (text.starts_with('/')) out.assign(1, '/');
    PushParts(text, parts);
  }
  return out;
}

std::string LexicalPath(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  if (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

bool PathUnder(const std::string& path, const std::string& root) {
  if (root.empty() || path.empty()) return false;
  if (root == "/") return path.starts_with('/');
  // The test for '/' keeps "/srv/ab" from counting as below "/srv/a".
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace corvd::base
