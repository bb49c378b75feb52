#include "sandbox/git_exclude.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/files.hpp"
#include "sandbox/git_folders.hpp"

namespace corvd::sandbox {

namespace {

struct Repository {
  std::string top;      // the work tree
  std::string exclude;  // its info/exclude (in the shared git folder)
};

// The work tree that holds path: the nearest folder above it with a ".git" that git takes for a
// repository (the empty ".git" a session puts in a project that is none is passed over, as git
// passes over it: its exclude file would be made in it and keep it from going at the end).
std::optional<Repository> RepositoryOf(const std::string& path) {
  // A line break cannot be written in a pattern.
  if (!path.starts_with("/") || path.find("/.git/") != std::string::npos || path.ends_with("/.git") ||
      path.find('\n') != std::string::npos)
    return std::nullopt;
  std::string dir = base::Dir(path);
  for (;;) {
    if (auto gitDir = GitFolderOf(dir); !gitDir.empty() && (gitDir != dir + "/.git" || LooksLikeGitFolder(gitDir)))
      return Repository{dir, GitCommonDir(gitDir) + "/info/exclude"};
    const std::string parent = base::Dir(dir);
    if (parent == dir) return std::nullopt;
    dir = parent;
  }
}

// The file's bytes, never read through a link (one planted in a repository must not make us copy
// what it points to); nullopt when missing, an error when it cannot be read as a file.
base::Result<std::optional<std::string>> ReadOwn(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(base::Error("open " + path));
  }
  auto text = base::ReadRegularFd(fd.Get(), path);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

mode_t ModeOr(const std::string& path, mode_t fallback) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return fallback;
}

}  // namespace

std::string ExcludePattern(const std::string& relative) {
  std::string out = "/";
  for (char c : relative) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']') out += '\\';
    out += c;
  }
  // Trailing blanks are dropped unless escaped.
  if (out.ends_with(' ')) out.insert(out.size() - 1, "\\");
  return out;
}

std::vector<SessionJournal::Exclude> ExcludeFromGit(const std::vector<std::string>& paths, const std::string& sessionId,
                                                    const std::function<void(const SessionJournal::Exclude&)>& before) {
  std::map<std::string, std::vector<std::string>> byFile;
  for (const auto& p : paths) {
    auto repo = RepositoryOf(p);
    if (!repo || !p.starts_with(repo->top + "/")) continue;
    byFile[repo->exclude].push_back(ExcludePattern(p.substr(repo->top == "/" ? 1 : repo->top.size() + 1)));
  }
  std::vector<SessionJournal::Exclude> out;
  for (const auto& [file, patterns] : byFile) {
    SessionJournal::Exclude e;
    e.file = file;
    const std::string folder = base::Dir(file);
    struct stat st {};
    e.createdFolder = ::lstat(folder.c_str(), &st) != 0;
    // Only a real folder: a link in its place would lead the file elsewhere.
    if (!e.createdFolder && !S_ISDIR(st.st_mode)) continue;
    auto old = e.createdFolder ? base::Result<std::optional<std::string>>(std::optional<std::string>()) : ReadOwn(file);
    if (!old) continue;
    e.createdFile = !old->has_value();
    std::string text = old->value_or("");
    if (!text.empty() && !text.ends_with('\n')) e.block = "\n";
    e.block += "# corvd exec " + sessionId + ": the session's placeholders, gone when it ends\n";
    for (const auto& p : patterns) e.block += p + "\n";
    // Written down before it is written, so that whatever ends us meanwhile leaves it listed.
    if (before) before(e);
    if (e.createdFolder && (!base::MkdirAll(folder, 0755) || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
      continue;
    if (!base::WriteFileAtomic(file, text + e.block, ModeOr(file, 0644))) {
      if (e.createdFolder) (void)::rmdir(folder.c_str());
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

void RemoveExclude(const SessionJournal::Exclude& e) {
  auto own = ReadOwn(e.file);
  if (!own || !own->has_value()) return;
  std::string* text = &**own;
  const auto at = text->rfind(e.block);
  if (at == std::string::npos || e.block.empty()) return;
  // The line break put before the block stays when the user's lines follow it.
  size_t from = at, size = e.block.size();
  if (e.block.starts_with('\n') && at + size < text->size()) ++from, --size;
  text->erase(from, size);
  if (text->empty() && e.createdFile) {
    ::unlink(e.file.c_str());
    if (e.createdFolder) (void)::rmdir(base::Dir(e.file).c_str());
    return;
  }
  (void)base::WriteFileAtomic(e.file, *text, ModeOr(e.file, 0644));
}

}  // namespace corvd::sandbox
