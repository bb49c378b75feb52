#include "cmd/corvd/tui_cmd.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/process.hpp"
#include "cmd/corvd/tui/program.hpp"
#include "cmd/corvd/tui/root.hpp"
#include "http/client.hpp"

namespace corvd::cmd {

namespace {

constexpr const char* kHealthURL = "http://localhost:8765/api/health";

bool gatewayAnswers(const http::Client& client) {
  http::ClientRequest req;
  req.url = kHealthURL;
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

  std::fputs("\rStarting corvd gateway...", stderr);
  std::fflush(stderr);
  auto self = base::ExecutablePath();
  if (!self) return base::WrapFail("could not determine executable path", self.error());
  if (auto st = startDetached(*self, {"serve", "--no-browser"}); !st)
    return base::WrapFail("failed to start gateway", st.error());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (gatewayAnswers(client)) {
      std::fputs("\r", stderr);
      std::fflush(stderr);
      return base::Ok();
    }
  }
  return base::Fail("gateway did not start within 3 seconds — run 'corvd serve' manually");
}

int runTUICmd(const Args&) {
  if (auto st = ensureGatewayRunning(); !st) {
    std::fprintf(stderr, "corvd: %s\nRun 'corvd serve' manually.\n", st.error().Message().c_str());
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
