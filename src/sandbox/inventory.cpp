/*
 * Walks the given roots once and gathers the git repositories, the governance entries and, when a
 * table is passed, the table's entries below its own roots. For each folder visited,
 * CountingEntries picks the names that matter; their identities and links go into the known
 * entries, while Finder resolves what each git entry leads to. The visitor controls the walk
 * through its skip list, so whatever is recorded as a whole is not descended into. The identity
 * helpers turn a file into a comparable value and into text and back. Sorting comes last, once all
 * roots are walked.
 */
#include "sandbox/inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "base/files.hpp"
#include "base/real_path.hpp"

namespace corvd::sandbox {

namespace {

// The root folder already ends in a slash: "/" and "a" give "/a", not "//a".
std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Collects repositories keyed by git folder, so one reached by several ways is kept once, and
// Result lists them in order of that path.
class Finder {
 public:
  // A git folder, with its submodules' and linked work trees' folders.
  void GitFolder(const std::string& gitDir, const std::string& workTree) {
    GitRepository r{gitDir, workTree, GitCommonDir(gitDir)};
    std::vector<GitRepository> within;
    // Runs before r is moved into the map below, since the search reads it.
    GitFoldersWithin(r, within);
    Add(std::move(r));
    for (auto& w : within) Add(std::move(w));
  }

  // What the ".git" entry of the folder leads to: a folder, or a file naming one, through a link
  // as git follows it.
  void DotGit(const std::string& folder, unsigned char type) {
    // The type comes from the folder's listing and describes the link itself, so stat is needed to
    // learn what a link leads to. A dangling link adds nothing.
    const std::string path = Join(folder, ".git");
    struct stat st {};
    if (type == DT_DIR) {
      GitFolder(path, folder);
    } else if (type == DT_REG || (type == DT_LNK && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
      if (auto target = GitFileTarget(path); !target.empty()) GitFolder(target, folder);
    } else if (type == DT_LNK && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      GitFolder(base::RealPathOf(path), folder);
    }
  }

  std::vector<GitRepository> Result() const {
    std::vector<GitRepository> out;
    out.reserve(repos_.size());
    for (const auto& [_, r] : repos_) out.push_back(r);
    return out;
  }

 private:
  void Add(GitRepository r) {
    // The first record stays, but a missing work tree is filled in later. If the walk meets /a/g
    // as a git folder (work tree "") and then a .git file in /b names it, the record ends with
    // work tree /b.
    auto [it, added] = repos_.try_emplace(r.gitDir, r);
    if (!added && it->second.workTree.empty()) it->second.workTree = r.workTree;
  }
  std::map<std::string, GitRepository> repos_;
};

}  // namespace

std::string FileIdText(const FileId& id) {
  return std::to_string(id.dev) + ":" + std::to_string(id.ino) + ":" + std::to_string(id.birthNs);
}

std::optional<FileId> ParseFileId(std::string_view text) {
  FileId id;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  // Reads one number at p and moves p past it. All but the last must be followed by ':', and the
  // last must reach the end: "8:12:0" parses, while "8:12", "8:12:" and "8:12:0x" give nullopt.
  auto field = [&](auto& v, bool last) {
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc() || (last ? next != end : next == end || *next != ':')) return false;
    p = last ? next : next + 1;
    return true;
  };
  if (!field(id.dev, false) || !field(id.ino, false) || !field(id.birthNs, true)) return std::nullopt;
  return id;
}

std::optional<FileId> FileIdAt(int fd, const std::string& name) {
  struct statx sx {};
  // With an empty name, AT_EMPTY_PATH makes statx report on fd itself.
  const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(fd, name.c_str(), flags, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  FileId id;
  // Major number in the high half, minor in the low: 8 and 1 give 34359738369. This is not the
  // st_dev encoding, so compare it only with ids made here.
  id.dev = (uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor;
  id.ino = sx.stx_ino;
  // Without a birth time from the file system the field stays 0, and identity rests on device and
  // inode alone.
  if (sx.stx_mask & STATX_BTIME) id.birthNs = int64_t{sx.stx_btime.tv_sec} * 1000000000 + sx.stx_btime.tv_nsec;
  return id;
}

bool IsGovernanceName(std::string_view name) {
  return name == "corvd.yaml" || name == ".corvd" || name == ".quillmere";
}

// A folder can yield several entries; the one for the folder itself comes last, with an empty
// name.
std::vector<CountingEntry> CountingEntries(const FolderVisit& v) {
  std::vector<CountingEntry> out;
  bool head = false;
  for (const auto& e : v.entries) {
    if (e.name == ".git") out.push_back({e.name, true});
    if (IsGovernanceName(e.name)) out.push_back({e.name, false});
    // Seeing HEAD in the listing first spares other folders the closer look at the descriptor.
    head = head || e.name == "HEAD";
  }
  // HEAD must be the folder's own; objects and refs may be links, or in the common folder.
  if (head && LooksLikeGitFolderAt(v.fd)) out.push_back({"", true});
  return out;
}

namespace {

// The entries of the folder that the table names, with what each holds; a folder of the table is
// not entered (it counts as a whole).
void ObeyedEntriesOf(const FolderVisit& v, const ProjectFileTable& table, std::vector<ObeyedFile>& out,
                     std::vector<std::string>& skip) {
  const std::string folderName = base::Base(v.path);
  for (const auto& e : v.entries) {
    if (e.name == ".git") continue;  // told as git finds it
    if (!ObeyedEntry(table, folderName, e.name, e.type == DT_DIR)) continue;
    struct stat st {};
    // An entry removed since the listing is left out.
    if (::fstatat(v.fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only regular files keep their real link count, as a folder's count says nothing about hard
    // links; everything else is given 1.
    ObeyedFile f{Join(v.path, e.name), ContentDigestAt(v.fd, e.name), st.st_dev, st.st_ino,
                 static_cast<uint32_t>(S_ISREG(st.st_mode) ? st.st_nlink : 1)};
    out.push_back(std::move(f));
    if (e.type == DT_DIR) skip.push_back(e.name);
  }
}

}  // namespace

bool BelowAny(const std::string& path, const std::vector<std::string>& roots) {
  // False for an empty list, so a table without table roots matches nothing.
  return std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return base::PathUnder(path, r); });
}

SessionInventory TakeInventory(const std::vector<std::string>& roots, const ProjectFileTable* table,
                               const std::vector<std::string>& tableRoots) {
  SessionInventory inv;
  Finder finder;
  if (table) {
    inv.known.table = table->rows;
    inv.known.tableRoots = tableRoots;
  }
  for (const auto& root : roots) {
    if (root.empty()) continue;
    WalkFolders(base::LexicalPath(root), [&](const FolderVisit& v, std::vector<std::string>& skip) {
      // Adds to the same skip list as the loop below, so a folder named by either is not entered.
      if (table && BelowAny(v.path, tableRoots)) ObeyedEntriesOf(v, *table, inv.known.obeyed, skip);
      for (const auto& c : CountingEntries(v)) {
        if (auto id = FileIdAt(v.fd, c.name)) inv.known.ids.push_back(*id);
        // The empty name matches no listed entry, so a git folder visited as itself is never
        // recorded as a link.
        if (auto type =
                std::find_if(v.entries.begin(), v.entries.end(), [&](const auto& e) { return e.name == c.name; });
            type != v.entries.end() && type->type == DT_LNK)
          inv.known.links.push_back(Join(v.path, c.name));
        if (c.name.empty()) {
          // A git folder itself: what git finds through it is added; the walk still goes on below
          // it, for repositories and governance entries among its other entries.
          finder.GitFolder(v.path, "");
          continue;
        }
        // A .git is followed by the finder instead of the walk, and a governance folder counts as
        // a whole.
        skip.push_back(c.name);
        if (!c.repository) {
          inv.governance.push_back(Join(v.path, c.name));
          // Takes the identity of the holding folder, not of the entry, so that replacing the
          // entry in place leaves this record matching.
          if (auto folder = FileIdAt(v.fd, "")) inv.known.governance.push_back({Join(v.path, c.name), *folder});
          continue;
        }
        // Only ".git" gets this far, and CountingEntries took it from these same entries, so the
        // search finds it.
        auto type = std::find_if(v.entries.begin(), v.entries.end(), [](const auto& e) { return e.name == ".git"; });
        finder.DotGit(v.path, type->type);
      }
    });
  }
  inv.repositories = finder.Result();
  // unique drops only neighbouring duplicates, hence the sort first. The same id can turn up twice
  // through overlapping roots or hard links.
  std::sort(inv.known.ids.begin(), inv.known.ids.end());
  inv.known.ids.erase(std::unique(inv.known.ids.begin(), inv.known.ids.end()), inv.known.ids.end());
  std::sort(inv.known.links.begin(), inv.known.links.end());
  std::sort(inv.known.governance.begin(), inv.known.governance.end());
  std::sort(inv.known.obeyed.begin(), inv.known.obeyed.end());
  return inv;
}

// Does the full walk without a table and keeps only the repositories.
std::vector<GitRepository> FindGitRepositories(const std::vector<std::string>& roots) {
  return TakeInventory(roots).repositories;
}

}  // namespace corvd::sandbox
