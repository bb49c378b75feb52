#include "cmd/corvd/serve.hpp"

#include "cmd/corvd/daemon/daemon.hpp"

namespace corvd::cmd {

int RunDaemon(const DaemonFlags& flags) {
  Daemon daemon(flags);
  return daemon.Run();
}

}  // namespace corvd::cmd
