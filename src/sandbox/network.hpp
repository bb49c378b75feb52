#pragma once
// The sandbox's network namespace of its own and the user-space stack that carries its
// outbound traffic (see network.cpp).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"

namespace corvd::sandbox {

// No error when the stack is installed; the text says what to install otherwise.
base::Status NetworkPrerequisite();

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
