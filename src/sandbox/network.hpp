#pragma once
// The sandbox's network namespace of its own and the user-space stack that carries its
// outbound traffic (see network.cpp).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"

namespace corvd::sandbox {

// No error when the stack is installed; the text says what to install otherwise.
base::Status NetworkPrerequisite();

// The stack's resolver, which forwards to the host's nameservers from outside the sandbox.
inline constexpr const char* kStackNameserver = "10.0.2.3";

// The sandbox's /etc/resolv.conf given the host's text (nullopt when the host has none): the
// host's nameservers on its own loopback (a local resolver such as 127.0.0.53, or none named,
// which means 127.0.0.1) are out of the sandbox's reach, so they give way to the stack's
// resolver; nullopt keeps the host's file as it is.
std::optional<std::string> SandboxResolvConf(const std::optional<std::string>& host);

// The stack's arguments, given the sandbox's namespaces as descriptors (exposed for tests).
std::vector<std::string> StackArgs(int readyFd, int exitFd, int usernsFd, int netnsFd);

class SandboxNetwork {
 public:
  // Starts the stack for the sandbox's namespaces and waits until it has configured them.
  static base::Result<std::unique_ptr<SandboxNetwork>> Attach(int initPid, std::chrono::milliseconds limit);
  ~SandboxNetwork();
  SandboxNetwork(const SandboxNetwork&) = delete;
  SandboxNetwork& operator=(const SandboxNetwork&) = delete;

 private:
  SandboxNetwork() = default;
  std::unique_ptr<base::Process> stack_;
  base::UniqueFd exitWrite_;
};

}  // namespace corvd::sandbox
