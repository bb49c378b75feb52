/*
 * Gathers where Unix sockets of the host can be found: a fixed list of folders, and the pathname
 * sockets read from a kernel table.
 */
#include "sandbox/host_sockets.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace corvd::sandbox {

std::vector<std::string> SocketFolders(const std::string& runtimeDir) {
  std::vector<std::string> out = {"/run/user",       "/run/dbus",  "/run/docker",   "/run/podman",
                                  "/run/containerd", "/run/snapd", "/tmp/.X11-unix"};
  // A relative or empty runtime folder is left out.
  if (!runtimeDir.empty() && runtimeDir.starts_with("/")) out.insert(out.begin(), runtimeDir);
  return out;
}

std::vector<std::string> ListedSockets(const std::string& table) {
  std::vector<std::string> out;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    // Num RefCount Protocol Flags Type St Inode Path: the path is the rest of the line.
    std::istringstream ss(line);
    std::string field;
    int n = 0;
    while (n < 7 && ss >> field) ++n;
    if (n < 7) continue;
    std::string path;
    std::getline(ss >> std::ws, path);
    // Unnamed sockets leave the path empty and abstract ones start with '@', so both are dropped
    // here.
    if (path.starts_with("/")) out.push_back(path);
  }
  // unique removes only neighbouring duplicates, so the sort comes first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace corvd::sandbox
