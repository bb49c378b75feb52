// `corvd _sandbox-init`: runs inside bwrap's namespaces, confines itself and becomes the agent.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "base/json.hpp"
#include "base/process.hpp"
#include "sandbox/door.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/socket_guard.hpp"

namespace corvd::sandbox {

namespace {

bool AllowPartial() {
  const char* v = std::getenv(kAllowPartialEnv);
  return v && std::strcmp(v, "1") == 0;
}

std::vector<std::string> WritableFromEnv() {
  std::vector<std::string> out;
  const char* v = std::getenv(kWritableEnv);
  if (!v) return out;
  auto parsed = base::json::Parse(v);
  if (parsed && parsed->is_array())
    for (const auto& e : parsed->get_array())
      if (e.is_string()) out.emplace_back(e.get_string());
  return out;
}

// The descriptor to the socket guard outside, kept from every program this one starts; -1
// without a guard (bwrap run by hand, or a kernel without what it needs), -2 when the one named
// is not there.
int GuardChannel() {
  const char* v = std::getenv(kGuardEnv);
  if (!v) return -1;
  const int fd = std::atoi(v);
  ::unsetenv(kGuardEnv);
  if (fd < 3 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -2;
  return fd;
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "corvd _sandbox-init: %s\n", msg.c_str());
  return 1;
}

// Tells the launcher that the sandbox is made and waits for its go. Without the launcher's
// descriptors (bwrap run by hand) there is nobody to wait for.
bool Hold() {
  const char* v = std::getenv(kHoldEnv);
  if (!v) return true;
  int hold = -1, ready = -1;
  if (std::sscanf(v, "%d,%d", &hold, &ready) != 2 || hold < 3 || ready < 3) return false;
  ::unsetenv(kHoldEnv);
  const bool launched = ::write(ready, "1", 1) == 1;
  const int err = errno;
  ::close(ready);
  if (!launched) {
    ::close(hold);
    return err == EBADF;
  }
  char go = 0;
  ssize_t n;
  while ((n = ::read(hold, &go, 1)) < 0 && errno == EINTR) {
  }
  ::close(hold);
  return n == 1 && go == '1';
}

// A layer the kernel lacks is skipped only when the user allowed it; it is always named.
bool Layer(const char* name, bool available, const std::function<base::Status()>& apply, int& failure) {
  if (!available) {
    if (!AllowPartial()) {
      failure = Fail(std::string(name) + " is not available");
      return false;
    }
    std::fprintf(stderr, "corvd exec: warning — sandbox running without %s (CORVD_SANDBOX_ALLOW_PARTIAL=1)\n", name);
    return true;
  }
  if (auto st = apply(); !st) {
    failure = Fail(st.error().Message());
    return false;
  }
  return true;
}

// The agent keeps no capability, whoever started exec: root in a container keeps none either.
// bwrap has dropped them already; this makes sure, and fails when some survive.
bool DropCapabilities() {
  for (int cap = 0; cap < 64; ++cap) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2]{};
  (void)::syscall(SYS_capset, &header, none);
  __user_cap_data_struct now[2]{};
  if (::syscall(SYS_capget, &header, now) != 0) return false;
  for (const auto& d : now)
    if (d.effective || d.permitted || d.inheritable) return false;
  return true;
}

// The launcher's relay: the socket to hand the terminal out on, and the streams it goes on.
bool RelayFromEnv(int& fd, std::vector<int>& streams) {
  const char* v = std::getenv(kRelayEnv);
  if (!v) return false;
  const std::string text = v;
  ::unsetenv(kRelayEnv);
  const auto colon = text.find(':');
  fd = std::atoi(text.substr(0, colon).c_str());
  if (colon != std::string::npos)
    for (char c : text.substr(colon + 1))
      if (c >= '0' && c <= '2') streams.push_back(c - '0');
  return fd > 2 && !streams.empty();
}

}  // namespace

int RunSandboxInit(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("no command given");
  if (!std::getenv("CORVD_SANDBOX")) return Fail("must be started by corvd exec");
  // The terminal goes out before we say we run, so the launcher has it once we have said so.
  std::string terminal;
  std::vector<int> terminalStreams;
  if (int fd = -1; std::getenv(kRelayEnv)) {
    if (!RelayFromEnv(fd, terminalStreams)) return Fail("bad " + std::string(kRelayEnv));
    auto side = HandTerminalOut(fd);
    ::close(fd);
    if (!side) return Fail(side.error().Message());
    terminal = *side;
  }
  if (!Hold()) return Fail("the session did not let the sandbox start");
  const auto writable = WritableFromEnv();
  ::unsetenv(kWritableEnv);
  const int guard = GuardChannel();
  if (guard == -2) return Fail("the socket guard's descriptor is missing");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail("no_new_privs failed");
  if (!DropCapabilities()) return Fail("capabilities could not be dropped");
  if (!terminal.empty()) {
    if (auto st = TakeTerminal(terminal, terminalStreams); !st) return Fail(st.error().Message());
  } else if (::setsid() < 0 && ::getpgrp() != ::getpid()) {
    // A session of its own: a signal to its process group (kill 0) stays in the sandbox.
    return Fail(std::string("setsid: ") + std::strerror(errno));
  }
  int failure = 1;
  if (!Layer(
          "Landlock", LandlockABI() >= 1, [&] { return ApplyLandlock(writable); }, failure))
    return failure;
  if (const int abi = LandlockABI(); abi >= 1 && abi < 6)
    std::fprintf(stderr,
                 "corvd exec: note — Landlock ABI %d cannot scope abstract sockets and signals; the sandbox's own "
                 "network and PID namespaces keep them apart\n",
                 abi);
  // Last: the deny-list must not stand in the way of the steps before it.
  if (!Layer(
          "seccomp", SeccompAvailable(), [guard] { return ApplySeccomp(guard); }, failure))
    return failure;
  if (guard >= 0) ::close(guard);

  // The session's LLM proxy on its port of the sandbox's own loopback, through the door.
  if (const char* port = std::getenv(kForwardPortEnv)) {
    const int p = std::atoi(port);
    ::unsetenv(kForwardPortEnv);
    if (p > 0 && p < 65536)
      if (auto st = StartForwarder(p, std::string(kDoorInside).append("/").append(kDoorLLMSocket)); !st)
        std::fprintf(stderr, "corvd exec: warning — the LLM proxy is not reachable inside: %s\n",
                     st.error().Message().c_str());
  }

  // The launcher ignores interrupts so that they reach the agent but not bwrap.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGQUIT, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);  // ours is ignored; the agent's pipelines expect the default
  auto path = base::LookPath(args[0]);
  if (!path) return Fail(path.error().Message());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(path->c_str(), argv.data());
  return Fail("exec " + *path + ": " + std::strerror(errno));
}

}  // namespace corvd::sandbox
