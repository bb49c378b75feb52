#include "sandbox/linked_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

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
  std::map<std::pair<dev_t, ino_t>, Names> linked;

  // The package folder a child of path named name begins, given the one path lies in ("" for none).
  static std::string PackageFolder(const std::string& package, const std::string& path, const std::string& name) {
    const std::string child = path + "/" + name;
    if (package.empty())
      return name == "node_modules" || name == "site-packages" || name == "dist-packages" ? child : "";
    // pnpm's store in the project: node_modules itself stays usable.
    if (name == ".pnpm" && package == path && base::Base(path) == "node_modules") return child;
    return package;
  }

  // Walks the folder open at fd; returns true once the package folder it lies in is settled.
  bool Walk(int fd, const std::string& path, const std::string& package) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return false;
    }
    std::vector<std::string> folders;
    bool settled = false;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (left == 0) {
        out.cut = true;
        break;
      }
      --left;
      if (e->d_type == DT_DIR) {
        folders.push_back(name);
        continue;
      }
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) folders.push_back(name);
      if (!S_ISREG(st.st_mode) || st.st_nlink < 2) continue;
      if (!package.empty()) {
        out.folders.push_back(package);
        settled = true;
        break;
      }
      Names& n = linked[{st.st_dev, st.st_ino}];
      n.links = st.st_nlink;
      n.seen.push_back(path + "/" + name);
    }
    for (size_t i = 0; !settled && !out.cut && i < folders.size(); ++i) {
      const std::string child = path + "/" + folders[i];
      if (std::any_of(skip.begin(), skip.end(), [&](const auto& s) { return base::PathUnder(child, s); })) continue;
      int sub = ::openat(::dirfd(d), folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      const std::string inner = PackageFolder(package, path, folders[i]);
      // A package folder settled below: the rest of the one this folder lies in needs no look.
      if (Walk(sub, child, inner) && inner == package && !package.empty()) settled = true;
    }
    ::closedir(d);
    return settled;
  }
};

}  // namespace

LinkedFiles FindLinkedFiles(const std::vector<std::string>& roots, const std::vector<std::string>& skip,
                            std::size_t maxEntries) {
  Walker w{skip, maxEntries, {}, {}};
  for (const auto& root : roots) {
    if (std::any_of(skip.begin(), skip.end(), [&](const auto& s) { return base::PathUnder(root, s); })) continue;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) w.Walk(fd, root, "");
  }
  // Names all found below the roots are the project's own business; the rest lead elsewhere (or
  // beyond the cut, which counts as elsewhere).
  std::map<std::string, std::vector<std::string>> byFolder;
  for (auto& [id, n] : w.linked)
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
