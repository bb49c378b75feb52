#pragma once
// Who is on the other end of a local connection: the owner of a loopback TCP peer's socket
// (from /proc/net/tcp and tcp6), the process holding a socket, and whether that process runs
// in another PID namespace than ours (inside a sandbox, say).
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

// A process that holds the socket with that inode open; nullopt when none is visible to us.
std::optional<int> ProcessHoldingSocket(uint64_t inode);

// True when the process runs in a PID namespace other than ours; false when it cannot be told.
bool InOtherPIDNamespace(int pid);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackIP(const std::string& ip);

}  // namespace corvd::platform
