#pragma once
#include <string>

namespace corvd::cmd {

struct DaemonFlags {
  int port = 8765;
  std::string bindAddr;
  bool noBrowser = false;
  bool noTray = false;
};

// The daemon: runs the start-up, serves until a signal, shuts down; returns the exit status.
int RunDaemon(const DaemonFlags& flags);

}  // namespace corvd::cmd
