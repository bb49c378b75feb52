// What a workspace holds that the project does not: the listing, the diff and the apply.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/encoding.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "sandbox/git_folders.hpp"
#include "sandbox/project_files.hpp"
#include "session/beneath.hpp"
#include "session/shadow.hpp"
#include "session/snapshot_record.hpp"

namespace fs = std::filesystem;

namespace corvd::session {

namespace {

// The regular files below the workspace in lexical order, relative; links are never
// offered (applying one could copy what it points to), nor is the apply backup.
base::Status WalkFiles(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  std::error_code ec;
  std::vector<std::pair<std::string, fs::file_type>> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    entries.emplace_back(it->path().filename().string(), it->symlink_status(e2).type());
  }
  if (ec) return std::unexpected(base::Error("open " + dir + ": " + ec.message()));
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, type] : entries) {
    const std::string r = rel.empty() ? name : std::string(rel).append("/").append(name);
    if (type == fs::file_type::directory) {
      if (rel.empty() && name == kOldApplyBackupDir) continue;
      if (auto st = WalkFiles(root, r, out); !st) return st;
    } else if (type == fs::file_type::regular) {
      out.push_back(r);
    }
  }
  return base::Ok();
}

std::optional<std::string> DigestBeneath(const std::string& root, const std::string& rel) {
  auto data = ReadFileBeneath(root, rel);
  if (!data) return std::nullopt;
  return base::Sha256Hex(*data);
}

bool IsLinkInProject(const std::string& root, const std::string& rel) {
  auto st = StatBeneath(root, rel);
  return st && S_ISLNK(st->st_mode);
}

}  // namespace

base::Result<ChangeSet> ListChanges(const std::string& workspace, const std::string& projectRoot) {
  std::vector<std::string> files;
  if (auto st = WalkFiles(workspace, "", files); !st) return std::unexpected(st.error());
  const auto rec = LoadSnapshotRecord(SessionDirOf(workspace));
  ChangeSet out;
  for (const auto& rel : files) {
    auto mine = DigestBeneath(workspace, rel);
    if (!mine) continue;  // unreadable counts as unchanged
    auto theirs = DigestBeneath(projectRoot, rel);
    if (!rec) {
      if (!theirs || *theirs != *mine) out.changed.push_back(rel);
      continue;
    }
    auto base = rec->find(rel);
    const bool agentChanged = base == rec->end() || base->second != *mine;
    if (!agentChanged || theirs == mine) continue;
    const bool projectMoved =
        IsLinkInProject(projectRoot, rel) || (base == rec->end() ? theirs.has_value() : theirs != base->second);
    (projectMoved ? out.conflicts : out.changed).push_back(rel);
  }
  // Offered for review, never for the apply.
  auto leftOut = [&](const std::string& rel) {
    return LeftOutOfApply(rel) || MakesGitFolder(workspace, projectRoot, rel);
  };
  for (auto* list : {&out.changed, &out.conflicts}) {
    for (const auto& rel : *list)
      if (leftOut(rel)) out.leftOut.push_back(rel);
    std::erase_if(*list, leftOut);
  }
  std::sort(out.leftOut.begin(), out.leftOut.end());
  return out;
}

base::Result<std::vector<std::string>> ListChangedFiles(const std::string& workspace, const std::string& projectRoot) {
  auto cs = ListChanges(workspace, projectRoot);
  if (!cs) return std::unexpected(cs.error());
  std::vector<std::string> all = cs->changed;
  all.insert(all.end(), cs->conflicts.begin(), cs->conflicts.end());
  all.insert(all.end(), cs->leftOut.begin(), cs->leftOut.end());
  std::sort(all.begin(), all.end());
  return all;
}

base::Status DiffSessions(const std::string& workspace, const std::string& projectRoot, std::FILE* out) {
  auto files = ListChangedFiles(workspace, projectRoot);
  if (!files) return std::unexpected(base::Wrap("diff", files.error()));
  if (files->empty()) {
    std::fprintf(out, "(no changes in shadow workspace)\n");
    return base::Ok();
  }
  auto diff = base::LookPath("diff");
  if (!diff) {
    std::fprintf(out, "diff not found on PATH; changed files:\n");
    for (const auto& f : *files) std::fprintf(out, "  %s\n", ShownName(f).c_str());
    return base::Ok();
  }
  std::fflush(out);
  for (const auto& f : *files) {
    base::ProcessOptions o;
    // The headers name the file as it is shown everywhere else, never raw.
    o.argv = {*diff,
              "-u",
              "--label",
              "project/" + ShownName(f),
              "--label",
              "session/" + ShownName(f),
              std::string(projectRoot).append("/").append(f),
              std::string(workspace).append("/").append(f)};
    o.stdoutMode = base::Stdio::Fd;
    o.stdoutFd = ::fileno(out);
    o.stderrMode = base::Stdio::Inherit;
    auto p = base::Process::Start(o);
    if (p) (void)(*p)->Wait();
  }
  return base::Ok();
}

bool MakesGitFolder(const std::string& workspace, const std::string& projectRoot, const std::string& relative) {
  const auto slash = relative.rfind('/');
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  if (name != "HEAD" && name != "config" && name != "commondir" && name != "gitdir") return false;
  for (const auto* root : {&workspace, &projectRoot}) {
    for (const char* beside : {"objects", "refs"})
      if (StatBeneath(*root, folder.empty() ? std::string(beside) : folder + "/" + beside)) return true;
    // A HEAD as git's discovery takes it, in the workspace or the project: git finds the objects
    // and references wherever a commondir names them (the sandbox sets such a HEAD aside alike).
    if (auto d = OpenDirBeneath(*root, folder, false, 0); d && sandbox::ValidHeadAt(d->Get())) return true;
  }
  return false;
}

std::string ShownName(const std::string& name) {
  return base::Quote(name);
}

bool HasControlCharacters(const std::string& name) {
  // Quote escapes exactly what is not shown as itself; a quote or a backslash is shown as itself.
  std::string plain;
  for (char c : name)
    if (c != '"' && c != '\\') plain += c;
  return base::Quote(plain).size() != plain.size() + 2;
}

bool LeftOutOfApply(const std::string& relative) {
  // What the sandbox keeps read-only and sets aside, at any depth: the same table.
  static const sandbox::ProjectFileTable table = sandbox::ObeyedFiles();
  if (sandbox::ObeyedPath(table, relative)) return true;
  static const std::vector<std::string> folders = {".git",    ".claude", ".codex",    ".cursor",
                                                   ".gemini", ".corvd",  ".quillmere"};
  static const std::vector<std::string> files = {".mcp.json", ".claude.json", "corvd.yaml"};
  std::string_view rest = relative, previous;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (std::find(folders.begin(), folders.end(), part) != folders.end()) return true;
    if (last &&
        (std::find(files.begin(), files.end(), part) != files.end() || (part == "mcp.json" && previous == ".vscode")))
      return true;
    if (last) break;
    previous = part;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace corvd::session
