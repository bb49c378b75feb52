#include "cmd/corvd/tui_cmd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/tui/program.hpp"
#include "cmd/corvd/tui/root.hpp"
#include "http/client.hpp"
#include "platform/paths.hpp"

namespace corvd::cmd {

namespace {

// How long the terminal UI waits for a daemon it started: a start on a loaded machine takes
// well over the few seconds it takes on a quiet one.
constexpr std::chrono::seconds kStartWait{30};

volatile std::sig_atomic_t g_stopWaiting = 0;

bool gatewayAnswers(const http::Client& client) {
  http::ClientRequest req;
  req.url = DaemonBaseURL() + "/api/health";
  // Any HTTP reply counts, whatever its status.
  return client.Do(base::Context::Background(), req).has_value();
}

// Starts path with args in a session of its own, streams on /dev/null, and does not wait for
// it: an intermediate child forks the daemon and ends at once, so the daemon is nobody's
// child here and runs on after the terminal UI ends. The daemon's process id.
base::Result<pid_t> startDetached(const std::string& path, const std::vector<std::string>& args) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::unexpected(base::ErrnoError("pipe", errno));
  int pidPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return std::unexpected(base::ErrnoError("pipe", errno));
  }
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t mid = ::fork();
  if (mid < 0) {
    for (int fd : {errPipe[0], errPipe[1], pidPipe[0], pidPipe[1]}) ::close(fd);
    return std::unexpected(base::ErrnoError("fork", errno));
  }
  if (mid == 0) {
    ::close(errPipe[0]);
    ::close(pidPipe[0]);
    ::setsid();
    const pid_t daemon = ::fork();
    if (daemon != 0) {
      if (daemon > 0) (void)!::write(pidPipe[1], &daemon, sizeof daemon);
      ::_exit(daemon < 0 ? 1 : 0);
    }
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (devnull > 2) ::close(devnull);
    }
    ::execv(path.c_str(), argv.data());
    const int err = errno;
    (void)!::write(errPipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(errPipe[1]);
  ::close(pidPipe[1]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t daemon = 0;
  const ssize_t got = ::read(pidPipe[0], &daemon, sizeof daemon);
  ::close(pidPipe[0]);
  int execErr = 0;
  const ssize_t n = ::read(errPipe[0], &execErr, sizeof execErr);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) return std::unexpected(base::ErrnoError("fork/exec " + path, execErr));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != static_cast<ssize_t>(sizeof daemon))
    return base::Fail("fork: could not start the daemon");
  return daemon;
}

// Tells when a process that is not our child has ended: its pidfd turns readable then; where
// there is none, the process is looked for every time.
class ExitWatch {
 public:
  explicit ExitWatch(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  // Waits up to d; true once the process has ended.
  bool WaitFor(std::chrono::milliseconds d) const {
    if (!fd_) {
      std::this_thread::sleep_for(d);
      return Gone();
    }
    pollfd p{fd_.Get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) > 0;
  }

 private:
  // No such process, or one that has ended and awaits its reaper.
  bool Gone() const {
    if (::kill(pid_, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }
  pid_t pid_;
  base::UniqueFd fd_;
};

// The daemon's log, and how far it reached before the start: what a failed start wrote is
// what came after.
struct LogMark {
  std::string path;
  std::uintmax_t size = 0;
};

LogMark MarkLog() {
  LogMark m;
  auto home = platform::HomeDir();
  if (!home) return m;
  m.path = (std::filesystem::path(*home) / ".corvd" / "corvd.log").string();
  std::error_code ec;
  m.size = std::filesystem::file_size(m.path, ec);
  if (ec) m.size = 0;
  return m;
}

// Why the started daemon ended, from the lines it logged: its last own line that is not about
// its shutdown; "" when it logged nothing (it ended before its log was open).
std::string WhyItEnded(const LogMark& mark) {
  if (mark.path.empty()) return "";
  std::ifstream in(mark.path, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const auto end = static_cast<std::uintmax_t>(in.tellg());
  // A log rotated meanwhile starts anew.
  in.seekg(static_cast<std::streamoff>(mark.size <= end ? mark.size : 0));
  std::string line, why, last;
  while (std::getline(in, line)) {
    std::string_view l = base::TrimSpace(line);
    if (l.empty()) continue;
    last = std::string(l);
    if (!l.starts_with("corvd: ") || l.starts_with("corvd: shutting down") || l.starts_with("corvd: shutdown"))
      continue;
    why = std::string(l.substr(std::string_view("corvd: ").size()));
  }
  return why.empty() ? last : why;
}

}  // namespace

base::Status ensureGatewayRunning() {
  const http::Client client(DaemonClientOptions(
      {.connectTimeout = std::chrono::milliseconds(1000), .timeout = std::chrono::milliseconds(1000)}));
  if (gatewayAnswers(client)) return base::Ok();

  auto self = base::ExecutablePath();
  if (!self) return base::WrapFail("could not determine executable path", self.error());
  const LogMark mark = MarkLog();
  auto daemon = startDetached(*self, {"serve", "--no-browser"});
  if (!daemon) return base::WrapFail("failed to start gateway", daemon.error());
  std::fprintf(stderr, "Starting the corvd gateway: waiting up to %d s for it to answer (Ctrl+C stops waiting)...\n",
               static_cast<int>(kStartWait.count()));
  std::fflush(stderr);

  // Ctrl+C ends the wait, not the program's chance to say what happened; the started daemon
  // carries on.
  g_stopWaiting = 0;
  struct sigaction stop {};
  stop.sa_handler = [](int) { g_stopWaiting = 1; };
  ::sigemptyset(&stop.sa_mask);
  struct sigaction previous {};
  ::sigaction(SIGINT, &stop, &previous);
  const ExitWatch watch(*daemon);
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  bool answered = false;
  bool ended = false;
  while (!g_stopWaiting && std::chrono::steady_clock::now() < deadline) {
    // A daemon that has ended will not answer: no point waiting out the rest.
    if (watch.WaitFor(std::chrono::milliseconds(200))) {
      ended = true;
      break;
    }
    if (g_stopWaiting) break;
    if (gatewayAnswers(client)) {
      answered = true;
      break;
    }
  }
  ::sigaction(SIGINT, &previous, nullptr);
  if (answered) return base::Ok();
  // Another daemon may have taken its place meanwhile.
  if (ended && gatewayAnswers(client)) return base::Ok();
  if (ended) {
    const std::string why = WhyItEnded(mark);
    if (why.empty())
      return base::Fail("the gateway it started has ended without answering; run 'corvd serve' to see why");
    return base::Fail("the gateway it started has ended without answering: " + why);
  }
  if (g_stopWaiting)
    return base::Fail("stopped waiting; the gateway goes on starting in the background (see 'corvd status')");
  return base::Failf(
      "gateway did not answer within {} seconds; it may still be starting (see 'corvd status' and "
      "~/.corvd/corvd.log)",
      kStartWait.count());
}

int runTUICmd(const Args&) {
  if (auto st = ensureGatewayRunning(); !st) {
    std::fprintf(stderr, "corvd: %s\n", st.error().Message().c_str());
    return 1;
  }
  tui::RootModel root;
  if (auto st = tui::RunProgram(root); !st) {
    std::fprintf(stderr, "corvd tui: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace corvd::cmd
