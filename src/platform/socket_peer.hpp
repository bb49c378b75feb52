#pragma once
// Who is on the other end of a local connection: the owner of a loopback TCP peer's socket
// (from /proc/net/tcp and tcp6), the processes holding a socket, and the PID namespace a
// process runs in (a sandbox's, say).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvd::platform {

struct SocketRow {
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// One socket of a /proc/net/tcp-style table; addresses as the table writes them ("0100007F:1F90").
struct ProcNetRow {
  std::string local, remote, state;
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// The rows of such a table (the header and short lines left out); none when it cannot be read.
std::vector<ProcNetRow> ReadProcNetTCP(const std::string& path);

// The row of the TCP socket whose local end is (peerIP, peerPort) and remote end (ip, port):
// the peer's socket of a connection we accepted on (ip, port).
std::optional<SocketRow> TCPPeerSocket(const std::string& ip, uint16_t port, const std::string& peerIP,
                                       uint16_t peerPort);

// Every process that holds the socket with that inode open (as far as we can see them), in the
// descriptor table of any of its threads.
std::vector<int> ProcessesHoldingSocket(uint64_t inode);
// Whether one process holds it so.
bool HoldsSocket(int pid, uint64_t inode);
// The process and every process below it (through each thread's children).
std::vector<int> ProcessTree(int root);

// The process's PID namespace as its /proc link reads ("pid:[4026531836]"); "" when it cannot
// be read (the process is gone, say).
std::string PIDNamespaceOf(int pid);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackIP(const std::string& ip);

}  // namespace corvd::platform
