// corvd shim: the shim run from the main program (its team-gateway "auth" sub-commands apart).
#include "cmd/corvd/commands.hpp"
#include "shim/runner.hpp"

namespace corvd::cmd {

namespace {
// The version `corvd shim` reports, whatever the program's own.
constexpr const char* kShimCommandVersion = "1.0.0";
}  // namespace

int runShimCmd(const Args& args) {
  if (!args.empty() && args.front() == "auth") return NotAvailable("shim auth");
  shim::RunProxy(args, kShimCommandVersion);
  return 0;
}

}  // namespace corvd::cmd
