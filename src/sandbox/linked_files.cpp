#include "sandbox/linked_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "base/files.hpp"
#include "base/real_path.hpp"

namespace corvd::sandbox {

namespace {

constexpr std::size_t kFilesPerFolder = 8;

struct Names {
  nlink_t links = 0;
  std::vector<std::string> seen;
};

struct Walker {
  const std::vector<std::string>& skip;
  std::size_t left;
  LinkedFiles out;
  std::map<std::pair<dev_t, ino_t>, Names> linked_;

  // Whether the file is linked elsewhere, counting it as one entry looked at.
  bool Linked(int dirFd, const char* name, bool* isDir = nullptr) {
    if (left == 0) {
      out.cut = true;
      return false;
    }
    --left;
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (isDir) *isDir = S_ISDIR(st.st_mode);
    return S_ISREG(st.st_mode) && st.st_nlink > 1;
  }

  // Reads the folder's entries: its subfolders (never through a link) into folders, and each file
  // to onFile(name, linked elsewhere), until onFile says stop or the cut is reached.
  template <class OnFile>
  void Entries(DIR* d, std::vector<std::string>& folders, OnFile&& onFile) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (e->d_type == DT_DIR) {
        folders.emplace_back(name);
        continue;
      }
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      bool dir = false;
      const bool linked = Linked(::dirfd(d), e->d_name, &dir);
      if (out.cut) break;
      if (dir) {
        folders.emplace_back(name);
        continue;
      }
      if (!onFile(e->d_name, linked)) break;
    }
  }

  // The first regular file below the folder (depth first, never through a link) is linked: a
  // package is installed by one tool, which links all of its files or none.
  bool FirstFileLinked(int fd, int depth) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return false;
    }
    std::vector<std::string> folders;
    std::optional<bool> found;
    Entries(d, folders, [&](const char*, bool linked) {
      found = linked;
      return false;
    });
    for (size_t i = 0; !found && !out.cut && depth < 32 && i < folders.size(); ++i) {
      int sub = ::openat(::dirfd(d), folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0 && FirstFileLinked(sub, depth + 1)) found = true;
    }
    ::closedir(d);
    return found.value_or(false);
  }

  // A package folder (node_modules, pnpm's store in it, a site-packages): each package in it by
  // its first file, each file lying loose in it; sealed as a whole at the first linked one.
  void Package(int fd, const std::string& path) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    bool linked = false;
    std::vector<std::string> folders;
    Entries(d, folders, [&](const char*, bool isLinked) {
      linked = isLinked;
      return !linked;
    });
    for (size_t i = 0; !linked && !out.cut && i < folders.size(); ++i) {
      const std::string child = path + "/" + folders[i];
      if (std::any_of(skip.begin(), skip.end(), [&](const auto& s) { return base::PathUnder(child, s); })) continue;
      int sub = ::openat(::dirfd(d), folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      // pnpm's store is sealed on its own (node_modules stays usable), and a scope's packages are
      // looked at one by one (the scope sealed).
      const bool own = base::Base(path) == "node_modules" && (folders[i] == ".pnpm" || folders[i].starts_with("@"));
      if (own) {
        Package(sub, child);
      } else if (FirstFileLinked(sub, 0)) {
        linked = true;
      }
    }
    ::closedir(d);
    if (linked) out.folders.push_back(path);
  }

  void Walk(int fd, const std::string& path) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    std::vector<std::string> folders;
    Entries(d, folders, [&](const char* name, bool linked) {
      struct stat st {};
      if (linked && ::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        Names& n = linked_[{st.st_dev, st.st_ino}];
        n.links = st.st_nlink;
        n.seen.push_back(path + "/" + name);
      }
      return true;
    });
    for (size_t i = 0; !out.cut && i < folders.size(); ++i) {
      const std::string child = path + "/" + folders[i];
      if (std::any_of(skip.begin(), skip.end(), [&](const auto& s) { return base::PathUnder(child, s); })) continue;
      int sub = ::openat(::dirfd(d), folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      const std::string& n = folders[i];
      if (n == "node_modules" || n == "site-packages" || n == "dist-packages")
        Package(sub, child);
      else
        Walk(sub, child);
    }
    ::closedir(d);
  }
};

}  // namespace

LinkedFiles FindLinkedFiles(const std::vector<std::string>& roots, const std::vector<std::string>& skip,
                            std::size_t maxEntries) {
  Walker w{skip, maxEntries, {}, {}};
  for (const auto& root : roots) {
    if (std::any_of(skip.begin(), skip.end(), [&](const auto& s) { return base::PathUnder(root, s); })) continue;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) w.Walk(fd, root);
  }
  // Names all found below the roots are the project's own business; the rest lead elsewhere (or
  // beyond the cut, which counts as elsewhere).
  std::map<std::string, std::vector<std::string>> byFolder;
  for (const auto& [id, n] : w.linked_) w.out.names[{id.first, id.second}] = n.seen;
  for (auto& [id, n] : w.linked_)
    if (n.seen.size() < n.links)
      for (auto& f : n.seen) byFolder[base::Dir(f)].push_back(std::move(f));
  // A folder of many (a tree copied as links) goes as a whole: one mount, not one a file. Never a
  // root: the project itself stays writable.
  for (auto& [folder, files] : byFolder) {
    const bool isRoot = std::find(roots.begin(), roots.end(), folder) != roots.end();
    if (files.size() > kFilesPerFolder && !isRoot)
      w.out.folders.push_back(folder);
    else
      w.out.files.insert(w.out.files.end(), files.begin(), files.end());
  }
  for (auto* v : {&w.out.folders, &w.out.files}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  return w.out;
}

}  // namespace corvd::sandbox
