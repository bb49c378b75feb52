// The bwrap side of the sandbox: the mount view, the namespaces, and the wait for the agent
// with the signal handling of a shell running a foreground command.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "sandbox/sandbox.hpp"

namespace corvd::sandbox {

namespace {

bool Under(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (path == root) return true;
  std::string r = root.ends_with('/') ? root : root + "/";
  return path.starts_with(r);
}

bool Exists(const std::string& p) {
  return !p.empty() && ::access(p.c_str(), F_OK) == 0;
}

std::string PidNamespace(int pid) {
  char buf[64];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Passes a signal to every process of the sandbox but its init (bwrap's child, which does
// not act on it): the agent and what it started.
void SignalSandbox(int bwrapPid, int sig) {
  std::ifstream in("/proc/" + std::to_string(bwrapPid) + "/task/" + std::to_string(bwrapPid) + "/children");
  int init = 0;
  if (!(in >> init) || init <= 0) return;
  const std::string ns = PidNamespace(init);
  if (ns.empty() || ns == PidNamespace(::getpid())) return;
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (dirent* e = ::readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid > 0 && pid != init && PidNamespace(pid) == ns) ::kill(pid, sig);
  }
  ::closedir(proc);
}

// SIGTERM and SIGHUP reach the watcher through a pipe; a handler may do nothing more.
std::atomic<int> gSignalPipe{-1};
void OnSignal(int sig) {
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
}

}  // namespace

std::vector<std::string> BwrapArgs(const std::string& self, const std::string& command,
                                   const std::vector<std::string>& args, const std::string& dir, const Confinement& c) {
  std::vector<std::string> a = {"--die-with-parent", "--unshare-pid", "--unshare-ipc", "--unshare-uts"};
  if (::geteuid() != 0) a.push_back("--unshare-user");
  a.insert(a.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});
  // What must stay visible although it lies below the private /tmp.
  for (const auto& r : c.reachable)
    if (Exists(r) && Under(r, "/tmp")) a.insert(a.end(), {"--ro-bind", r, r});
  for (const auto& w : c.writable)
    if (Exists(w)) a.insert(a.end(), {"--bind", w, w});
  // After the writable folders, so a project that holds the data folder does not show it.
  if (Exists(c.dataDir) || Under(c.dataDir, "/tmp")) a.insert(a.end(), {"--tmpfs", c.dataDir});
  for (const auto& k : c.dataDirKept)
    if (Exists(k)) a.insert(a.end(), {"--bind", k, k});
  for (const auto& f : c.readOnlyFiles)
    if (Exists(f)) a.insert(a.end(), {"--ro-bind", f, f});
  if (Exists(c.tty)) a.insert(a.end(), {"--dev-bind", c.tty, c.tty});

  boost::json::array writable;
  for (const auto& w : c.writable) writable.emplace_back(w);
  for (const auto& k : c.dataDirKept) writable.emplace_back(k);
  writable.emplace_back("/tmp");
  writable.emplace_back("/dev/null");
  if (!c.tty.empty()) writable.emplace_back(c.tty);
  a.insert(a.end(), {"--setenv", "CORVD_SANDBOX", "1", "--setenv", kWritableEnv, base::json::Marshal(writable)});
  a.insert(a.end(), {"--chdir", dir, "--", self, "_sandbox-init", command});
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

base::Result<int> execInSandboxPlatform(const std::string& command, const std::vector<std::string>& args,
                                        const std::string& dir, const Confinement& confinement) {
  if (auto st = checkPrerequisites(); !st) return std::unexpected(st.error());
  auto bwrap = base::LookPath("bwrap");
  if (!bwrap) return std::unexpected(bwrap.error());
  auto self = base::ExecutablePath();
  if (!self) return std::unexpected(base::Wrap("resolve corvd path", self.error()));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::Error("sandbox: pipe failed"));
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  gSignalPipe = writeEnd.Get();
  struct sigaction forward {
  }, ignore{}, oldInt{}, oldQuit{}, oldTerm{}, oldHup{};
  forward.sa_handler = OnSignal;
  sigemptyset(&forward.sa_mask);
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &forward, &oldTerm);
  ::sigaction(SIGHUP, &forward, &oldHup);

  base::ProcessOptions o;
  o.argv = {*bwrap};
  auto a = BwrapArgs(*self, command, args, dir, confinement);
  o.argv.insert(o.argv.end(), a.begin(), a.end());
  // The agent stays in our process group, the terminal's foreground group: it keeps the
  // terminal, and a Ctrl-C reaches it while we ignore it, as a shell does. bwrap inherits the
  // ignoring (a Ctrl-C must not end the sandbox under the agent); _sandbox-init gives the
  // agent the default handling back.
  o.ownProcessGroup = false;
  o.stdinMode = o.stdoutMode = o.stderrMode = base::Stdio::Inherit;
  ::sigaction(SIGINT, &ignore, &oldInt);
  ::sigaction(SIGQUIT, &ignore, &oldQuit);
  auto proc = base::Process::Start(o);

  std::atomic<bool> done{false};
  std::jthread watcher;
  if (proc) {
    base::Process* p = proc->get();
    watcher = std::jthread([&, p, rfd = readEnd.Get()] {
      while (!done) {
        pollfd pfd{rfd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        unsigned char sig = 0;
        if (::read(rfd, &sig, 1) != 1) continue;
        SignalSandbox(p->Pid(), sig);
        // An agent that does not end on the signal is stopped with its sandbox.
        auto ended = p->WaitFor(std::chrono::seconds(5));
        if (ended && !*ended) (void)p->Signal(SIGKILL);
      }
    });
  }
  base::Result<base::ExitStatus> st =
      proc ? (*proc)->Wait() : base::Result<base::ExitStatus>(std::unexpected(proc.error()));
  done = true;
  if (watcher.joinable()) watcher.join();
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  gSignalPipe = -1;
  if (!st) return std::unexpected(st.error());
  return st->signal ? 128 + st->signal : st->code;
}

}  // namespace corvd::sandbox
