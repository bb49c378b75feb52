#include "sandbox/client_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fd.hpp"
#include "base/files.hpp"

namespace corvd::sandbox {

namespace {

// Client files are small; anything larger is compared by its first part only.
constexpr size_t kReadLimit = 8 << 20;

bool Under(const std::string& path, const std::string& root) {
  return !root.empty() && path.starts_with(root.ends_with('/') ? root : root + "/");
}

// A placeholder reads as an empty document, so a client that finds it is not led astray.
std::string PlaceholderText(const std::string& path) {
  return path.ends_with(".json") ? "{}\n" : "";
}

struct Seen {
  int kind = 0;  // 0 missing, 1 regular, 2 link, 3 other
  std::string bytes;
  mode_t mode = 0;
};

// The file as it is, never read through a link.
Seen Look(const std::string& path) {
  Seen s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    s.kind = 2;
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n > 0) s.bytes.assign(buf, static_cast<size_t>(n));
    return s;
  }
  if (!S_ISREG(st.st_mode)) {
    s.kind = 3;
    return s;
  }
  s.kind = 1;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return s;
  char buf[65536];
  while (s.bytes.size() < kReadLimit) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n <= 0) break;
    s.bytes.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// Folders below the writable one, made one by one so that the end can take them away again.
bool MakeFolders(const std::string& folder, const std::string& root, std::vector<std::string>& made) {
  if (folder == root || !Under(folder, root)) return folder == root;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!MakeFolders(base::Dir(folder), root, made)) return false;
  if (::mkdir(folder.c_str(), 0755) != 0) return false;
  made.push_back(folder);
  return true;
}

// The folders MakeFolders would make, added to planned (top first) unless there already.
bool PlanFolders(const std::string& folder, const std::string& root, std::vector<std::string>& planned) {
  if (folder == root || !Under(folder, root)) return folder == root;
  if (std::find(planned.begin(), planned.end(), folder) != planned.end()) return true;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!PlanFolders(base::Dir(folder), root, planned)) return false;
  planned.push_back(folder);
  return true;
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

ClientFileWatch ClientFileWatch::Start(const std::vector<std::string>& files, const std::vector<std::string>& writable,
                                       const std::vector<std::string>& folders, const BeforeMaking& before) {
  ClientFileWatch w;
  std::vector<std::pair<std::string, bool>> paths;
  paths.reserve(files.size() + folders.size());
  for (const auto& f : files) paths.emplace_back(f, false);
  for (const auto& f : folders) paths.emplace_back(f, true);
  // First what is there and what would be made, written down (before) before anything is made.
  std::vector<const std::string*> roots;
  std::vector<SessionJournal::Placeholder> plannedFiles;
  std::vector<std::string> plannedFolders;
  for (const auto& [path, folder] : paths) {
    Entry e;
    e.path = path;
    e.folder = folder;
    Seen s = Look(path);
    e.kind = static_cast<Entry::Kind>(s.kind);
    e.bytes = std::move(s.bytes);
    e.mode = s.mode;
    auto root = std::find_if(writable.begin(), writable.end(), [&](const auto& r) { return Under(path, r); });
    roots.push_back(root != writable.end() ? &*root : nullptr);
    if (e.kind == Entry::Kind::Missing && root != writable.end() &&
        PlanFolders(base::Dir(path), *root, plannedFolders)) {
      if (folder)
        plannedFolders.push_back(path);
      else
        plannedFiles.push_back({path, PlaceholderText(path)});
    }
    w.entries_.push_back(std::move(e));
  }
  if (before) before(plannedFiles, plannedFolders);
  for (size_t i = 0; i < w.entries_.size(); ++i) {
    Entry& e = w.entries_[i];
    const std::string* root = roots[i];
    if (e.kind == Entry::Kind::Missing && root && MakeFolders(base::Dir(e.path), *root, w.madeFolders_)) {
      if (e.folder) {
        if (::mkdir(e.path.c_str(), 0755) == 0) {
          e.placeholder = true;
          e.kind = Entry::Kind::Other;
          w.madeFolders_.push_back(e.path);
        }
      } else {
        const std::string text = PlaceholderText(e.path);
        base::UniqueFd fd(::open(e.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd && ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
          e.placeholder = true;
          e.bytes = text;
        }
      }
    }
    // A regular file or a folder is mounted read-only over itself; a link is not (the mount
    // lands on its target), nor is a name nothing could be made for.
    const bool covered = e.placeholder || e.kind == Entry::Kind::Regular || (e.folder && e.kind == Entry::Kind::Other);
    e.writable = root && !covered;
  }
  return w;
}

std::vector<std::string> ClientFileWatch::Finish(bool keep) {
  std::vector<std::string> report;
  for (const auto& e : entries_) {
    // Placeholder folders go with the folders made (when still empty); read-only ones and
    // what could not be written inside are not the session's doing.
    if (e.folder && e.placeholder) continue;
    if (!e.placeholder && !e.writable) continue;
    Seen now = Look(e.path);
    if (e.placeholder) {
      if (now.kind == 1 && now.bytes == e.bytes) {
        ::unlink(e.path.c_str());
        continue;
      }
      if (now.kind == 0) continue;
    }
    const bool wasThere = e.kind != Entry::Kind::Missing && !e.placeholder;
    if (!wasThere) {
      if (now.kind == 0) continue;
      if (keep) {
        report.push_back("created " + e.path + " (kept)");
      } else {
        RemoveAll(e.path);
        report.push_back("created " + e.path + " (removed)");
      }
      continue;
    }
    if (now.kind == static_cast<int>(e.kind) && now.bytes == e.bytes) continue;
    if (keep) {
      report.push_back("changed " + e.path + " (kept)");
      continue;
    }
    bool restored = false;
    if (e.kind == Entry::Kind::Regular) {
      // A link or folder put in its place is taken away first; the rename replaces a link itself.
      if (now.kind == 3) RemoveAll(e.path);
      restored = static_cast<bool>(base::WriteFileAtomic(e.path, e.bytes, e.mode));
    } else if (e.kind == Entry::Kind::Link) {
      if (now.kind != 0) RemoveAll(e.path);
      restored = ::symlink(e.bytes.c_str(), e.path.c_str()) == 0;
    }
    report.push_back("changed " + e.path + (restored ? " (restored)" : " (could not be restored)"));
  }
  // Folders made for placeholders go when nothing else came into them.
  for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it) (void)::rmdir(it->c_str());
  entries_.clear();
  madeFolders_.clear();
  return report;
}

std::vector<SessionJournal::Placeholder> ClientFileWatch::Placeholders() const {
  std::vector<SessionJournal::Placeholder> out;
  for (const auto& e : entries_)
    if (e.placeholder && !e.folder) out.push_back({e.path, e.bytes});
  return out;
}

}  // namespace corvd::sandbox
