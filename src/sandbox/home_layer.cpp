/*
 * Puts an overlay over the home folder, so that writes land in the layer folder's "upper" while
 * the home itself is only the lower side. HomeLayerRefusal tries the mount in a forked child's own
 * namespaces and names the stage that failed; MountHomeLayer does it in its caller's namespace and
 * then binds the listed folders back. Both use the same folders and option text, so the trial asks
 * the kernel for the same overlay. Errors come back as text, and nullopt means success.
 */
#include "sandbox/home_layer.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/real_path.hpp"

namespace corvd::sandbox {

namespace {

// The overlay's option text takes ',' and ':' as separators.
bool PlainForOptions(const std::string& path) {
  return path.find_first_of(",:\\") == std::string::npos;
}

std::string Options(const std::string& home, const std::string& layer) {
  // Mounted from a user namespace, the overlay cannot write trusted.* attributes; userxattr makes
  // it keep its marks in user.* ones.
  return "lowerdir=" + home + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work,userxattr";
}

std::optional<std::string> MakeLayerFolders(const std::string& layer) {
  // The layer comes first because the other two lie in it. A folder that exists is accepted, so
  // the mount can use what the probe made.
  for (const std::string& f : {layer, layer + "/upper", layer + "/work"})
    if (::mkdir(f.c_str(), 0700) != 0 && errno != EEXIST) return "mkdir " + f + ": " + std::strerror(errno);
  return std::nullopt;
}

// Writes text to an open /proc file; async-signal-safe (for the probe's child).
bool WriteAll(const char* path, const char* text, size_t n) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return ok;
}

}  // namespace

std::string HomeLayerFolder(const std::string& dataDir, const std::string& sessionId) {
  return dataDir + "/exec-home/" + sessionId;
}

std::optional<std::string> HomeLayerRefusal(const std::string& home, const std::string& layerFolder) {
  if (!PlainForOptions(home) || !PlainForOptions(layerFolder)) return "a path holds ',', ':' or '\\'";
  if (auto st = base::MkdirAll(base::Dir(layerFolder), 0700); !st) return st.error().Message();
  if (auto why = MakeLayerFolders(layerFolder)) return why;
  // Everything the child needs is made before the fork: it runs only system calls.
  const std::string options = Options(home, layerFolder);
  // Maps the user to the same number inside: uid 1000 gives "1000 1000 1", a range of one.
  const std::string uidMap = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1\n";
  const std::string gidMap = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1\n";
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return std::string("fork: ") + std::strerror(errno);
  }
  if (pid == 0) {
    int failure[2] = {0, 0};
    auto fail = [&](int stage) {
      failure[0] = stage;
      failure[1] = errno;
      (void)!::write(report[1], failure, sizeof failure);
      ::_exit(1);
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail(1);
    (void)WriteAll("/proc/self/setgroups", "deny", 4);
    // An unprivileged process may write gid_map only once setgroups is denied, so the order of
    // these writes matters.
    if (!WriteAll("/proc/self/uid_map", uidMap.data(), uidMap.size()) ||
        !WriteAll("/proc/self/gid_map", gidMap.data(), gidMap.size()))
      fail(2);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(3);
    if (::mount("overlay", home.c_str(), "overlay", 0, options.c_str()) != 0) fail(4);
    ::_exit(0);
  }
  ::close(report[1]);
  int failure[2] = {0, 0};
  ssize_t n;
  // The parent has closed its write end, so a child that reports nothing gives end of file here,
  // not a hang; the exit status then decides.
  while ((n = ::read(report[0], failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (n != static_cast<ssize_t>(sizeof failure)) return "the kernel's answer could not be read";
  static const char* const stages[] = {"", "a user namespace", "the user namespace's map", "private mounts",
                                       "an overlay on the home folder"};
  const int stage = failure[0] >= 1 && failure[0] <= 4 ? failure[0] : 0;
  return std::string(stages[stage]) + ": " + std::strerror(failure[1]);
}

std::optional<std::string> MountHomeLayer(const std::string& home, const std::string& layerFolder,
                                          const std::vector<std::string>& through) {
  if (!PlainForOptions(home) || !PlainForOptions(layerFolder)) return "a path holds ',', ':' or '\\'";
  // The real folders, taken before the overlay covers them; parents first, so a folder below
  // another is bound over it.
  std::vector<std::string> order = through;
  // A folder's path is longer than its parent's, so sorting by length is enough: /home/u/a (9)
  // comes before /home/u/a/b (11).
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<std::pair<std::string, base::UniqueFd>> real;
  for (const auto& t : order) {
    if (!base::PathUnder(t, home) || t == home) return "not below the home folder: " + t;
    base::UniqueFd fd(::open(t.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      // A missing folder has nothing to bind; its path stays part of the overlay.
      if (errno == ENOENT) continue;
      return "open " + t + ": " + std::strerror(errno);
    }
    real.emplace_back(t, std::move(fd));
  }
  if (auto why = MakeLayerFolders(layerFolder)) return why;
  if (::mount("overlay", home.c_str(), "overlay", 0, Options(home, layerFolder).c_str()) != 0)
    return "overlay on " + home + ": " + std::strerror(errno);
  for (const auto& [path, fd] : real) {
    // The descriptor still refers to the real folder; looking the path up by name would now find
    // the overlay's.
    const std::string source = "/proc/self/fd/" + std::to_string(fd.Get());
    if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return "bind " + path + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace corvd::sandbox
