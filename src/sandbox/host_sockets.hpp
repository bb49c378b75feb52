#pragma once
// The Unix sockets of processes outside the sandbox: a socket connected from inside could carry
// a descriptor, and with it a connection, to a process outside, or reach a service (a bus, a
// display, an agent, a container engine) that acts for the user.
#include <string>
#include <vector>

namespace corvd::sandbox {

// The folders that hold the host's sockets by convention and are hidden whole: the user's runtime
// folder and those of the system bus, the container engines and the display.
std::vector<std::string> SocketFolders(const std::string& runtimeDir);

// The pathname sockets in a table as /proc/net/unix has it (bound in our network namespace).
std::vector<std::string> ListedSockets(const std::string& table = "/proc/net/unix");

}  // namespace corvd::sandbox
