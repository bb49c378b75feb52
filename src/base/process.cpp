// Starting child processes with posix_spawn (vfork-based in glibc: cheap, and safe in a
// program with many threads because nothing but the spawn itself runs in the child).
#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/child_watch.hpp"

extern char** environ;

namespace corvd::base {

namespace {

// Builds "KEY=value" entries: ours (when inherited) with the overrides applied.
std::vector<std::string> BuildEnvironment(const ProcessOptions& o) {
  std::vector<std::string> env;
  auto keyOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  if (o.inheritEnv) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool overridden = false;
      for (const auto& [k, v] : o.env) {
        if (keyOf(entry) == k) overridden = true;
      }
      if (!overridden) env.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : o.env) {
    // A later override of the same key wins.
    std::erase_if(env, [&](const std::string& entry) { return keyOf(entry) == k; });
    std::string entry = k;
    entry += '=';
    entry += v;
    env.push_back(std::move(entry));
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// RAII for the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// One standard stream of the child: the file action that sets it up and, for a pipe,
// our end.
Status SetUpStream(SpawnSetup& s, int target, Stdio mode, int givenFd, UniqueFd& ours, UniqueFd& childEnd) {
  switch (mode) {
    case Stdio::Inherit:
      return Ok();
    case Stdio::Null:
      posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      return Ok();
    case Stdio::Fd:
      if (givenFd < 0) return Fail("exec: invalid descriptor for a standard stream", ErrorKind::InvalidArgument);
      posix_spawn_file_actions_adddup2(&s.actions, givenFd, target);
      return Ok();
    case Stdio::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", errno));
      // stdin: the child reads p[0]; stdout/stderr: the child writes p[1].
      ours.Reset(target == 0 ? p[1] : p[0]);
      childEnd.Reset(target == 0 ? p[0] : p[1]);
      posix_spawn_file_actions_adddup2(&s.actions, childEnd.Get(), target);
      return Ok();
    }
  }
  return Ok();
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal != 0) {
    std::string name = strsignal(signal);
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return fmt::format("exit status {}", code);
}

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& o) {
  if (o.argv.empty() || o.argv[0].empty()) return Fail("exec: no command", ErrorKind::InvalidArgument);
  auto path = LookPath(o.argv[0]);
  if (!path) return std::unexpected(path.error());
  if (!o.dir.empty()) {
    struct stat st {};
    if (::stat(o.dir.c_str(), &st) != 0) return std::unexpected(ErrnoError("chdir " + o.dir, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ErrnoError("chdir " + o.dir, ENOTDIR));
  }

  std::unique_ptr<Process> p(new Process());
  p->path_ = *path;
  p->ownGroup_ = o.ownProcessGroup || o.newSession;

  SpawnSetup s;
  UniqueFd childIn, childOut, childErr;  // the child's pipe ends, closed here once it runs
  if (auto st = SetUpStream(s, 0, o.stdinMode, o.stdinFd, p->stdin_, childIn); !st) return std::unexpected(st.error());
  if (auto st = SetUpStream(s, 1, o.stdoutMode, o.stdoutFd, p->stdout_, childOut); !st)
    return std::unexpected(st.error());
  if (auto st = SetUpStream(s, 2, o.stderrMode, o.stderrFd, p->stderr_, childErr); !st)
    return std::unexpected(st.error());
  // The handed-on descriptors are copied above their final places first, so that moving one
  // into place cannot close another still to be moved.
  const int firstFree = 3 + static_cast<int>(o.extraFds.size());
  std::vector<UniqueFd> handedOn;
  for (size_t i = 0; i < o.extraFds.size(); ++i) {
    int copy = ::fcntl(o.extraFds[i], F_DUPFD_CLOEXEC, firstFree);
    if (copy < 0) return std::unexpected(ErrnoError("dup", errno));
    handedOn.emplace_back(copy);
    posix_spawn_file_actions_adddup2(&s.actions, copy, 3 + static_cast<int>(i));
  }
  // Whatever else is open here (descriptors of other threads or libraries) stays here.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, firstFree);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, o.dir.c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&s.attr, &none);
  // We ignore SIGPIPE; the child must get the default back, or a shell pipeline it runs
  // would not stop when its reader goes away.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (o.newSession) {
    flags |= POSIX_SPAWN_SETSID;  // also a group of its own; setpgid would fail on a session leader
  } else if (o.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<std::string> argvStrings = o.argv;
  std::vector<std::string> envStrings = BuildEnvironment(o);
  std::vector<char*> argv = CStrings(argvStrings);
  std::vector<char*> envp = CStrings(envStrings);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, p->path_.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(ErrnoError("fork/exec " + p->path_, rc));
  p->pid_ = pid;
  // A pidfd (close-on-exec by design) lets waits sleep until the child ends.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) p->pidfd_.Reset(pidfd);
  if (o.endWithUs) p->watcher_ = WatchChild(pid, p->ownGroup_);
  return p;
}

Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return std::unexpected(ErrnoError("readlink /proc/self/exe", errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace corvd::base
