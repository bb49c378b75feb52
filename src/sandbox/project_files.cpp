/*
 * Decides which entries of a project count as obeyed, and takes digests that show whether an entry
 * has changed. The table joins fixed rows with names from the caller; a path is tested part by
 * part, each with the name of the folder holding it. Digests work relative to an open folder and
 * do not follow a link in the entry's own name, so a link counts by its target's text.
 */
#include "sandbox/project_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "sandbox/folder_walk.hpp"

namespace corvd::sandbox {

namespace {

constexpr const char* kFixedRows[] = {
    // The clients' own project files, whatever the descriptors add.
    ".mcp.json", ".claude.json", ".claude/settings.json", ".claude/settings.local.json", ".cursor/mcp.json",
    ".cursor/hooks.json", ".vscode/mcp.json", ".gemini/settings.json", ".codex/config.toml", ".roo/mcp.json",
    ".amazonq/mcp.json", ".amazonq/cli-agents/", ".windsurf/hooks.json", ".continue/mcpServers/", ".clinerules/hooks/",
    // The editors' settings and tasks (a folder-open task runs when the folder is opened).
    ".vscode/settings.json", ".vscode/tasks.json", ".vscode/launch.json", ".zed/settings.json", ".zed/tasks.json",
    // Governance.
    "corvd.yaml", ".corvd", ".quillmere"};

// Digests are taken of small things; beyond this a file counts by its size and change time.
constexpr off_t kDigestLimit = 16 << 20;
constexpr int kDigestDepth = 16;

// A row's closing slash demands a folder and is then dropped. ".amazonq/cli-agents/" therefore
// matches the folder "cli-agents" directly in ".amazonq", while a row of one part, such as
// "corvd.yaml", matches in any folder.
bool Matches(std::string_view row, std::string_view folderName, std::string_view name, bool folder) {
  const bool folderRow = row.ends_with('/');
  if (folderRow) {
    if (!folder) return false;
    row.remove_suffix(1);
  }
  const auto slash = row.find('/');
  if (slash == std::string_view::npos) return row == name;
  return row.substr(slash + 1) == name && row.substr(0, slash) == folderName;
}

// Each kind of entry has its own prefix, so a file replaced by a link or a folder gets another
// digest. Empty text means the entry could not be looked at.
std::string DigestAt(int dirFd, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    const ssize_t n = ::readlinkat(dirFd, name.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : "link:" + base::Sha256Hex(std::string_view(buf, static_cast<size_t>(n)));
  }
  if (S_ISREG(st.st_mode)) {
    if (st.st_size > kDigestLimit)
      return "large:" + std::to_string(st.st_size) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
             std::to_string(st.st_ctim.tv_nsec);
    // The entry may have been replaced since the stat: O_NOFOLLOW refuses a link, and O_NONBLOCK
    // keeps a FIFO from holding up the open.
    base::UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return "unreadable:" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_ctim.tv_sec);
    std::string text;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      // The size is checked again here because the file may grow while it is read.
      if (static_cast<off_t>(text.size()) > kDigestLimit) break;
    }
    return "file:" + base::Sha256Hex(text);
  }
  if (S_ISDIR(st.st_mode)) {
    // Each level holds a folder open during its recursion, so this bounds the descriptors as well
    // as the stack.
    if (depth >= kDigestDepth) return "deep";
    base::UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<FolderEntry> entries;
    if (!fd || !ListEntries(fd.Get(), entries)) return "unreadable-folder";
    // Folders list their entries in no fixed order; sorting makes equal contents give equal
    // digests.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::string listing;
    // A file name cannot contain a zero byte, so it marks where the name ends and the digest
    // begins.
    for (const auto& e : entries) listing += e.name + '\0' + DigestAt(fd.Get(), e.name, depth + 1) + '\n';
    return "folder:" + base::Sha256Hex(listing);
  }
  return "other:" + std::to_string(st.st_mode & S_IFMT);
}

}  // namespace

ProjectFileTable ObeyedFiles(const std::vector<std::string>& clientNames) {
  ProjectFileTable t;
  for (const char* r : kFixedRows) t.rows.emplace_back(r);
  for (const auto& n : clientNames) {
    // Names below a project, of one or two parts.
    if (n.empty() || n.starts_with("/") || n.find("..") != std::string::npos) continue;
    // The closing slash is not counted as a separator: "a/b/" has one and stays, "a/b/c" has two
    // and is skipped.
    std::string_view body = n;
    if (body.ends_with('/')) body.remove_suffix(1);
    if (body.empty() || std::count(body.begin(), body.end(), '/') > 1) continue;
    t.rows.push_back(n);
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first.
  std::sort(t.rows.begin(), t.rows.end());
  t.rows.erase(std::unique(t.rows.begin(), t.rows.end()), t.rows.end());
  return t;
}

bool ObeyedEntry(const ProjectFileTable& t, std::string_view folderName, std::string_view name, bool folder) {
  return std::any_of(t.rows.begin(), t.rows.end(),
                     [&](const auto& row) { return Matches(row, folderName, name, folder); });
}

// For "web/.vscode/tasks.json" the tests are "web", then ".vscode" in "web", then "tasks.json" in
// ".vscode", which matches. ".corvd/x" already matches at its first part. An empty path matches
// nothing.
bool ObeyedPath(const ProjectFileTable& t, std::string_view relative) {
  // Each part of the path is an entry of the folder before it, a folder when more follows; a row
  // that is a folder here (".corvd") holds what lies below it.
  std::string_view folderName, rest = relative;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (ObeyedEntry(t, folderName, part, !last)) return true;
    if (last) break;
    folderName = part;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

std::string ContentDigestAt(int dirFd, const std::string& name) {
  return DigestAt(dirFd, name, 0);
}

}  // namespace corvd::sandbox
