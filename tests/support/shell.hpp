#pragma once
// Small helpers of the black-box tests: a shell command's output and a free loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace corvd::testing {

// Runs a shell command and returns its standard output as it is.
inline std::string ShellOutput(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Runs a shell command and returns its standard output without trailing line breaks.
inline std::string Shell(const std::string& cmd) {
  std::string out = ShellOutput(cmd);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A loopback TCP port that was free a moment ago, chosen outside the kernel's ephemeral range:
// a port from that range can be handed meanwhile to another test's listener on port 0 or to an
// outgoing connection, and a test would then talk to a stranger that answers as well.
inline uint16_t FreeLoopbackPort() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  // The band below the ephemeral range (above the ports services are given), else the one above it.
  int from = 20000, to = low - 1;
  if (to - from < 1000) from = high + 1, to = 65535;
  auto bindsFree = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  if (to - from >= 1000) {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> port(from, to);
    for (int i = 0; i < 200; ++i)
      if (int p = port(pick); bindsFree(p)) return static_cast<uint16_t>(p);
  }
  // No room outside the range: the kernel's choice.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace corvd::testing
