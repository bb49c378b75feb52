#include "cmd/corvd/tui_cmd.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/process.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/tui/program.hpp"
#include "cmd/corvd/tui/root.hpp"
#include "http/client.hpp"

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
// child here and runs on after the terminal UI ends.
base::Status startDetached(const std::string& path, const std::vector<std::string>& args) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::unexpected(base::ErrnoError("pipe", errno));
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t mid = ::fork();
  if (mid < 0) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return std::unexpected(base::ErrnoError("fork", errno));
  }
  if (mid == 0) {
    ::close(errPipe[0]);
    ::setsid();
    const pid_t daemon = ::fork();
    if (daemon != 0) ::_exit(daemon < 0 ? 1 : 0);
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
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int execErr = 0;
  const ssize_t n = ::read(errPipe[0], &execErr, sizeof execErr);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) return std::unexpected(base::ErrnoError("fork/exec " + path, execErr));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail("fork: could not start the daemon");
  return base::Ok();
}

}  // namespace

base::Status ensureGatewayRunning() {
  const http::Client client(http::ClientOptions{.connectTimeout = std::chrono::milliseconds(1000),
                                                .timeout = std::chrono::milliseconds(1000)});
  if (gatewayAnswers(client)) return base::Ok();

  auto self = base::ExecutablePath();
  if (!self) return base::WrapFail("could not determine executable path", self.error());
  if (auto st = startDetached(*self, {"serve", "--no-browser"}); !st)
    return base::WrapFail("failed to start gateway", st.error());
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
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  bool answered = false;
  while (!g_stopWaiting && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (g_stopWaiting) break;
    if (gatewayAnswers(client)) {
      answered = true;
      break;
    }
  }
  ::sigaction(SIGINT, &previous, nullptr);
  if (answered) return base::Ok();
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
