// `corvd _sandbox-init`: the launcher's re-entry inside the sandbox.
#include "cmd/corvd/commands.hpp"
#include "sandbox/sandbox.hpp"

namespace corvd::cmd {

int runSandboxInit(const Args& args) {
  return sandbox::RunSandboxInit(args);
}

}  // namespace corvd::cmd
