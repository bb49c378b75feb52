// The sandbox's own network: bwrap gives it an empty network namespace, and slirp4netns, a
// user-space stack outside, carries its outbound traffic with the host's loopback left out, so
// the host's loopback services (the daemon's ports among them) and its abstract sockets stay out
// of reach.
#include "sandbox/network.hpp"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "base/fd.hpp"
#include "base/strings.hpp"

namespace corvd::sandbox {

namespace {

constexpr const char* kStack = "slirp4netns";

base::Error Fail(const std::string& what) {
  return base::Error("sandbox: network: " + what);
}

// What the stack wrote before it ended, for the message.
std::string Tail(int fd) {
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = ::pread(fd, buf, sizeof buf, at)) > 0 && text.size() < 16384) {
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return std::string(base::TrimSpace(text));
}

}  // namespace

base::Status NetworkPrerequisite() {
  if (!base::LookPath(kStack))
    return std::unexpected(base::Error(
        "slirp4netns not found on PATH (install the slirp4netns package): exec runs the agent in a network of its "
        "own and will not fall back to the host's network"));
  return base::Ok();
}

std::vector<std::string> StackArgs(int readyFd, int exitFd, int usernsFd, int netnsFd) {
  const auto fd = [](int n) { return "/proc/self/fd/" + std::to_string(n); };
  return {"--configure",
          "--mtu=65520",
          "--disable-host-loopback",
          "--ready-fd=" + std::to_string(readyFd),
          "--exit-fd=" + std::to_string(exitFd),
          "--userns-path=" + fd(usernsFd),
          "--netns-type=path",
          fd(netnsFd),
          "tap0"};
}

base::Result<std::unique_ptr<SandboxNetwork>> SandboxNetwork::Attach(int initPid, std::chrono::milliseconds limit) {
  auto stack = base::LookPath(kStack);
  if (!stack) return std::unexpected(Fail(NetworkPrerequisite().error().Message()));
  // The stack joins the user namespace that owns the network namespace: bwrap, run by an ordinary
  // user, may put the sandbox into a user namespace nested below that one.
  base::UniqueFd netns(::open(("/proc/" + std::to_string(initPid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  if (!netns) return std::unexpected(Fail(std::string("open the sandbox's namespace: ") + std::strerror(errno)));
  base::UniqueFd userns(::ioctl(netns.Get(), NS_GET_USERNS));
  if (!userns) return std::unexpected(Fail(std::string("the namespace's owner: ") + std::strerror(errno)));
  int ready[2], exit[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::unexpected(Fail("pipe failed"));
  base::UniqueFd readyRead(ready[0]), readyWrite(ready[1]);
  if (::pipe2(exit, O_CLOEXEC) != 0) return std::unexpected(Fail("pipe failed"));
  base::UniqueFd exitRead(exit[0]);
  std::unique_ptr<SandboxNetwork> net(new SandboxNetwork);
  net->exitWrite_ = base::UniqueFd(exit[1]);
  // Its messages go to a file without a name, read back only when it fails.
  base::UniqueFd log(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  base::ProcessOptions o;
  o.argv = {*stack};
  auto a = StackArgs(3, 4, 5, 6);
  o.argv.insert(o.argv.end(), a.begin(), a.end());
  o.extraFds = {readyWrite.Get(), exitRead.Get(), userns.Get(), netns.Get()};
  if (log) {
    o.stdoutMode = o.stderrMode = base::Stdio::Fd;
    o.stdoutFd = o.stderrFd = log.Get();
  }
  auto p = base::Process::Start(o);
  if (!p) return std::unexpected(Fail(p.error().Message()));
  net->stack_ = std::move(*p);
  readyWrite.Reset();
  exitRead.Reset();
  pollfd pfd{readyRead.Get(), POLLIN, 0};
  int n = ::poll(&pfd, 1, static_cast<int>(limit.count()));
  char c = 0;
  if (n <= 0 || ::read(readyRead.Get(), &c, 1) != 1) {
    (void)net->stack_->Signal(SIGKILL);
    auto st = net->stack_->Wait();
    std::string why = Tail(log.Get());
    if (why.empty()) why = n <= 0 ? "not ready in time" : (st ? st->String() : st.error().Message());
    net->stack_.reset();
    return std::unexpected(Fail("slirp4netns could not set up the sandbox's network: " + why));
  }
  return net;
}

SandboxNetwork::~SandboxNetwork() {
  if (!stack_) return;
  exitWrite_.Reset();  // its sign to end
  auto ended = stack_->WaitFor(std::chrono::seconds(2));
  if (!ended || !*ended) {
    (void)stack_->Signal(SIGKILL);
    (void)stack_->Wait();
  }
}

}  // namespace corvd::sandbox
