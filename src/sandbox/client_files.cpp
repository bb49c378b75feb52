#include "sandbox/client_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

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

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

ClientFileWatch ClientFileWatch::Start(const std::vector<std::string>& files, const std::vector<std::string>& writable,
                                       const std::string& journal, const std::vector<std::string>& folders) {
  ClientFileWatch w;
  std::vector<std::pair<std::string, bool>> paths;
  for (const auto& f : files) paths.emplace_back(f, false);
  for (const auto& f : folders) paths.emplace_back(f, true);
  for (const auto& [path, folder] : paths) {
    Entry e;
    e.path = path;
    e.folder = folder;
    Seen s = Look(path);
    e.kind = static_cast<Entry::Kind>(s.kind);
    e.bytes = std::move(s.bytes);
    e.mode = s.mode;
    auto root = std::find_if(writable.begin(), writable.end(), [&](const auto& r) { return Under(path, r); });
    if (e.kind == Entry::Kind::Missing && root != writable.end() &&
        MakeFolders(base::Dir(path), *root, w.madeFolders_)) {
      if (folder) {
        if (::mkdir(path.c_str(), 0755) == 0) {
          e.placeholder = true;
          e.kind = Entry::Kind::Other;
          w.madeFolders_.push_back(path);
        }
      } else {
        const std::string text = PlaceholderText(path);
        base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd && ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
          e.placeholder = true;
          e.bytes = text;
        }
      }
    }
    // A regular file or a folder is mounted read-only over itself; a link is not (the mount
    // lands on its target), nor is a name nothing could be made for.
    const bool covered = e.placeholder || e.kind == Entry::Kind::Regular || (folder && e.kind == Entry::Kind::Other);
    e.writable = root != writable.end() && !covered;
    w.entries_.push_back(std::move(e));
  }
  boost::json::array placeholders, made;
  for (const auto& e : w.entries_)
    if (e.placeholder && !e.folder) placeholders.push_back(boost::json::object{{"path", e.path}, {"text", e.bytes}});
  for (const auto& f : w.madeFolders_) made.emplace_back(f);
  if (!journal.empty() && !(placeholders.empty() && made.empty())) {
    const std::string text = base::json::Marshal(
        boost::json::object{{"pid", ::getpid()}, {"placeholders", placeholders}, {"folders", made}});
    if (base::MkdirAll(base::Dir(journal), 0700) && base::WriteFileAtomic(journal, text, 0600)) w.journal_ = journal;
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
  if (!journal_.empty()) ::unlink(journal_.c_str());
  entries_.clear();
  madeFolders_.clear();
  journal_.clear();
  return report;
}

void CleanLeftoverPlaceholders(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> journals;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.ends_with(".placeholders")) journals.push_back(folder + "/" + name);
  }
  ::closedir(d);
  for (const auto& journal : journals) {
    auto text = base::ReadFile(journal);
    if (!text || text->size() > (1 << 20)) continue;
    auto v = base::json::Parse(*text);
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    const auto* pid = o.if_contains("pid");
    // A session whose process still runs (or a number now given to another) is left alone.
    if (!pid || !pid->is_int64() || pid->get_int64() <= 0) continue;
    if (::kill(static_cast<pid_t>(pid->get_int64()), 0) == 0 || errno != ESRCH) continue;
    if (const auto* list = o.if_contains("placeholders"); list && list->is_array())
      for (const auto& p : list->get_array()) {
        if (!p.is_object()) continue;
        const auto* path = p.get_object().if_contains("path");
        const auto* want = p.get_object().if_contains("text");
        if (!path || !path->is_string() || !want || !want->is_string()) continue;
        const std::string file(path->get_string());
        Seen now = Look(file);
        if (now.kind == 1 && now.bytes == std::string_view(want->get_string())) ::unlink(file.c_str());
      }
    if (const auto* list = o.if_contains("folders"); list && list->is_array()) {
      const auto& a = list->get_array();
      for (auto it = a.rbegin(); it != a.rend(); ++it)
        if (it->is_string()) (void)::rmdir(std::string(it->get_string()).c_str());
    }
    ::unlink(journal.c_str());
  }
}

}  // namespace corvd::sandbox
