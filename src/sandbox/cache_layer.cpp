/*
 * Lets a confined program write to the home and cache folders while the user's own files stay as
 * they are. CachePrepArgs turns a Confinement into the command line of a helper process, and
 * RunCachePrep reads that line back, so the two must agree on the options and their order. The
 * helper enters its own user and mount namespaces, mounts the home's layer, then each cache's, and
 * finally replaces itself with the program after "--", which inherits the mounts. What was written
 * stays in the layer folders until RemoveLayer deletes them. CodeInCache stands apart and only
 * describes well-known cache folders.
 */
#include "sandbox/cache_layer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "sandbox/home_layer.hpp"

namespace corvd::sandbox {

namespace {

// Returns the exit status, so that a caller can report and leave in one statement.
int Fail(const std::string& msg) {
  std::fprintf(stderr, "corvd _sandbox-cache: %s\n", msg.c_str());
  return 1;
}

// Has to be called straight after the failing call, before another one changes errno.
std::string Errno() {
  return std::strerror(errno);
}

// The kernel takes an id map in a single write, so a short write counts as a failure and is not
// continued.
bool WriteProc(const char* path, const std::string& text) {
  base::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The overlay's option text takes ',' and ':' as separators.
bool PlainForOptions(const std::string& path) {
  // The backslash is refused as well, since overlay reads it as an escape. A folder such as
  // "/home/u/a,b" would otherwise be cut at the comma and the rest read as another option.
  return path.find_first_of(",:\\") == std::string::npos;
}

// Removes what is in the folder open at fd, making each folder usable first.
void RemoveContents(int fd) {
  // From here on the stream owns fd and closedir closes it; only when fdopendir fails must it be
  // closed by hand.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  // The names are gathered before anything is removed, because deleting while readdir runs may
  // make it miss entries.
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A link is looked at itself, so a link to a folder counts as a file: the link is removed and
    // its target is left alone.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(name, S_ISDIR(st.st_mode));
  }
  for (const auto& [name, dir] : entries) {
    if (dir) {
      (void)::fchmodat(::dirfd(d), name.c_str(), 0700, 0);
      // The chmod before this matters: overlay leaves a folder without any permissions in its work
      // folder, which an ordinary user could not open. The call below takes over sub and closes
      // it. If something inside can't be removed, the rmdir fails too and the folder stays.
      int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) RemoveContents(sub);
      (void)::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR);
    } else {
      (void)::unlinkat(::dirfd(d), name.c_str(), 0);
    }
  }
  ::closedir(d);
}

}  // namespace

// The order carries meaning: "--layer" and "--keep" belong to the last "--folder" before them. A
// cache /c with layer /l and kept folder /c/k becomes --folder /c --layer /l --keep /c/k.
std::vector<std::string> CachePrepArgs(const std::string& self, const Confinement& c, const std::string& bwrap) {
  std::vector<std::string> a = {self, "_sandbox-cache"};
  if (!c.homeLayer.empty()) {
    a.insert(a.end(), {"--home", c.layeredHome, "--home-layer", c.homeLayer});
    for (const auto& t : c.homeThrough) a.insert(a.end(), {"--through", t});
  }
  for (const auto& cache : c.caches) {
    a.insert(a.end(), {"--folder", cache.folder});
    // Without a layer the option is left out, and Layer then gives the program an empty folder
    // instead.
    if (!cache.layer.empty()) a.insert(a.end(), {"--layer", cache.layer});
    for (const auto& k : cache.kept) a.insert(a.end(), {"--keep", k});
  }
  // What follows "--" is run as it stands, so anything appended to the returned list becomes an
  // argument of bwrap.
  a.insert(a.end(), {"--", bwrap});
  return a;
}

namespace {

// One folder's layer (or its empty stand-in), the kept folders bound back over it. 0, or the
// failure's status after saying why.
int Layer(const Confinement::Cache& c) {
  // The kept caches as the user has them, taken before anything covers them.
  std::vector<base::UniqueFd> keptFds;
  // Once the folder is covered, these paths lead into the layer. The open descriptors still point
  // at the user's own folders and must stay open until the binds below are done. A kept folder
  // that is missing or is a link ends the run.
  for (const auto& k : c.kept) {
    base::UniqueFd fd(::open(k.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Fail("open " + k + ": " + Errno());
    keptFds.push_back(std::move(fd));
  }
  const std::string& folder = c.folder;
  std::string why = "no layer folder";
  bool layered = false;
  if (!c.layer.empty()) {
    const std::string upper = c.layer + "/upper", work = c.layer + "/work";
    // The work path needs no test of its own, as it differs from upper only in its fixed last
    // part.
    if (!PlainForOptions(folder) || !PlainForOptions(upper)) {
      why = "a path holds ',' or ':'";
    } else if ((::mkdir(c.layer.c_str(), 0700) != 0 && errno != EEXIST) ||
               (::mkdir(upper.c_str(), 0700) != 0 && errno != EEXIST) ||
               (::mkdir(work.c_str(), 0700) != 0 && errno != EEXIST)) {
      // Folders that exist already are accepted, so a layer from an earlier run is taken up again
      // with what was written to it.
      why = "mkdir " + c.layer + ": " + Errno();
    } else {
      // Overlay needs upper and work on the same file system, hence side by side in one layer
      // folder. userxattr makes it keep its marks in user attributes, since the trusted ones are
      // closed to a mount made inside a user namespace.
      const std::string options = "lowerdir=" + folder + ",upperdir=" + upper + ",workdir=" + work + ",userxattr";
      // Mounted over its own lower folder: the path stays the same for the program, but reads show
      // both parts merged and writes go to upper.
      layered = ::mount("overlay", folder.c_str(), "overlay", 0, options.c_str()) == 0;
      if (!layered) why = "overlay: " + Errno();
    }
  }
  // Without the overlay the user's folder must still be covered, or the program would write
  // straight into it. If even the tmpfs fails, the run ends; if it works, the warning is all that
  // is reported and the result is 0.
  if (!layered) {
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
      return Fail("tmpfs on " + folder + ": " + Errno());
    std::fprintf(stderr,
                 "corvd exec: warning — the agent gets an empty cache of its own (%s could not be layered: %s)\n",
                 folder.c_str(), why.c_str());
  }
  for (size_t i = 0; i < c.kept.size(); ++i) {
    // On the empty cache the folder is made first; on the layer it is there (it is in the user's).
    if (!layered) (void)base::MkdirAll(c.kept[i], 0700);
    // Names the folder by its descriptor, because the path itself now leads to what covers it.
    // Writes below this bind reach the user's own folder.
    const std::string source = "/proc/self/fd/" + std::to_string(keptFds[i].Get());
    if (::mount(source.c_str(), c.kept[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return Fail("bind " + c.kept[i] + ": " + Errno());
  }
  return 0;
}

}  // namespace

// Returns only on failure, as success replaces the process.
int RunCachePrep(const std::vector<std::string>& args) {
  std::vector<Confinement::Cache> caches;
  std::string home, homeLayer;
  std::vector<std::string> through;
  std::vector<std::string> program;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      program.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // Each option takes a value, so this one test covers the ++i in the branches below.
    if (i + 1 >= args.size()) return Fail("bad arguments");
    if (args[i] == "--home")
      home = args[++i];
    else if (args[i] == "--home-layer")
      homeLayer = args[++i];
    else if (args[i] == "--through")
      through.push_back(args[++i]);
    else if (args[i] == "--folder")
      caches.push_back({args[++i], {}, {}});
    else if (args[i] == "--layer" && !caches.empty())
      caches.back().layer = args[++i];
    else if (args[i] == "--keep" && !caches.empty())
      caches.back().kept.push_back(args[++i]);
    else
      return Fail("bad arguments");
  }
  // There must be something to layer and a program to run, and the home and its layer come
  // together or not at all.
  if ((caches.empty() && homeLayer.empty()) || program.empty() || home.empty() != homeLayer.empty())
    return Fail("bad arguments");
  if (!home.empty() && (!home.starts_with("/") || !homeLayer.starts_with("/"))) return Fail("bad arguments");
  for (const auto& c : caches)
    if (!c.folder.starts_with("/")) return Fail("bad arguments");

  // Read before unshare: in the new namespace the ids show as the overflow id until the maps are
  // written.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // Our own user namespace: an ordinary user may mount there, and root's mounts stay there too.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return Fail("unshare: " + Errno());
  (void)WriteProc("/proc/self/setgroups", "deny");
  // Maps the user to the same id, for example "1000 1000 1", so files keep their owner. The "deny"
  // above has to come first, since the kernel otherwise refuses a gid map from an ordinary user.
  if (!WriteProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !WriteProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
    return Fail("user namespace map: " + Errno());
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("private mounts: " + Errno());
  // The home first: the caches below it are then layered over its view.
  if (!home.empty())
    if (auto why = MountHomeLayer(home, homeLayer, through)) return Fail("the home folder's layer: " + *why);
  for (const auto& c : caches)
    if (int failed = Layer(c); failed != 0) return failed;
  // The pointers lead into the strings of program, which must not change before execv; the null
  // ends the list.
  std::vector<char*> argv;
  argv.reserve(program.size() + 1);
  for (auto& a : program) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program[0].c_str(), argv.data());
  return Fail("exec " + program[0] + ": " + Errno());
}

void RemoveLayer(const std::string& folder) {
  if (folder.empty()) return;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A folder that is missing or is a link is left alone without a word.
  if (fd < 0) return;
  // Takes over fd and closes it, so it is not closed here.
  RemoveContents(fd);
  (void)::rmdir(folder.c_str());
}

std::string CodeInCache(const std::string& relative) {
  static const std::pair<const char*, const char*> known[] = {
      {"pre-commit", "pre-commit's hook environments, run at your git commits"},
      {"uv", "the tools and environments uvx and uv run start"},
      {"pypoetry", "the virtual environments poetry runs"},
      {"go-build", "the compiled packages go build links into programs"},
      {"ms-playwright", "the browsers Playwright starts"},
      {"puppeteer", "the browsers Puppeteer starts"},
      {"Cypress", "the Cypress program"},
      {"electron", "the Electron programs that builds start"},
      {"node", "the package managers corepack runs"},
      {"deno", "the modules deno runs"},
      {"yarn", "the packages yarn installs into projects"},
      {"pip", "the wheels pip installs"},
      {"bazel", "bazel's build outputs and tools"},
      {"huggingface", "the model code transformers loads with trust_remote_code"},
      {"torch", "the code torch.hub loads"},
  };
  // Only the first part counts and must match in full: "uv/archive" and "uv" both find "uv", while
  // "uvx" finds nothing.
  const std::string first = relative.substr(0, relative.find('/'));
  for (const auto& [name, what] : known)
    if (first == name) return what;
  // Empty means that the folder is not in the table, not that it holds no code.
  return {};
}

}  // namespace corvd::sandbox
