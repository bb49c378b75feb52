// corvd shim: the shim run from the main program (its team-gateway "auth" sub-commands apart).
#include "cmd/corvd/commands.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"
#include "migrate/migrate.hpp"
#include "shim/runner.hpp"

namespace corvd::cmd {

namespace {
// The version `corvd shim` reports, whatever the program's own.
constexpr const char* kShimCommandVersion = "1.0.0";
}  // namespace

int runShimCmd(const Args& args) {
  if (!args.empty() && args.front() == "auth") return runAuthSubcommand(Args(args.begin() + 1, args.end()));
  shim::RunProxy(args, kShimCommandVersion, migrate::NewestVersion());
  return 0;
}

}  // namespace corvd::cmd
