#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "http/reply.hpp"
#include "server/crosssite.hpp"

namespace corvd::server {
namespace {

// The address as /proc/net/tcp{,6} prints it: each 32-bit word of the raw address in %08X.
std::optional<std::string> ProcHex(const std::string& ip, bool asV6) {
  unsigned char bytes[16] = {};
  std::string out;
  if (!asV6) {
    if (inet_pton(AF_INET, ip.c_str(), bytes) != 1) return std::nullopt;
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", word);
    return std::string(buf);
  }
  if (inet_pton(AF_INET6, ip.c_str(), bytes) != 1) {
    // An IPv4 peer as seen by a dual-stack socket: ::ffff:a.b.c.d.
    unsigned char v4[4];
    if (inet_pton(AF_INET, ip.c_str(), v4) != 1) return std::nullopt;
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes + 12, v4, 4);
  }
  for (int i = 0; i < 4; ++i) {
    uint32_t word;
    std::memcpy(&word, bytes + std::ptrdiff_t{4} * i, 4);
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", word);
    out += buf;
  }
  return out;
}

std::string Endpoint(const std::string& hex, uint16_t port) {
  char buf[8];
  std::snprintf(buf, sizeof buf, ":%04X", port);
  return hex + buf;
}

std::optional<uint32_t> FindOwner(const char* file, const std::string& local, const std::string& remote) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::vector<std::string> f;
    std::string tok;
    while (f.size() < 8 && ss >> tok) f.push_back(tok);
    if (f.size() < 8) continue;
    if (f[1] == local && f[2] == remote) return static_cast<uint32_t>(std::stoul(f[7]));
  }
  return std::nullopt;
}

bool IsLoopback(const std::string& ip) {
  return ip.starts_with("127.") || ip == "::1" || ip.starts_with("::ffff:127.");
}

http::Response Forbidden(std::string_view message) {
  http::ResponseRecorder rec;
  http::WriteJSONError(rec, 403, message);
  http::Response r;
  r.status = 403;
  r.headers = rec.headers;
  r.body = rec.body;
  return r;
}

}  // namespace

std::optional<uint32_t> TCPSocketOwner(const std::string& ip, uint16_t port, const std::string& peerIP,
                                       uint16_t peerPort) {
  // The peer's socket has the peer's endpoint as its local address and ours as its remote one.
  bool v6 = ip.find(':') != std::string::npos || peerIP.find(':') != std::string::npos;
  if (!v6) {
    auto l = ProcHex(peerIP, false), r = ProcHex(ip, false);
    if (l && r) {
      if (auto uid = FindOwner("/proc/net/tcp", Endpoint(*l, peerPort), Endpoint(*r, port))) return uid;
    }
  }
  auto l = ProcHex(peerIP, true), r = ProcHex(ip, true);
  if (!l || !r) return std::nullopt;
  return FindOwner("/proc/net/tcp6", Endpoint(*l, peerPort), Endpoint(*r, port));
}

std::function<std::optional<http::Response>(const http::PeerInfo&)> SameUserOnly(std::string allowedRemoteIP) {
  return [allowedRemoteIP = std::move(allowedRemoteIP)](const http::PeerInfo& peer) -> std::optional<http::Response> {
    uint32_t me = ::getuid();
    if (peer.transport == http::PeerInfo::Transport::Unix) {
      if (peer.cred && peer.cred->uid == me) return std::nullopt;
      return Forbidden("forbidden: connection from another user");
    }
    if (!IsLoopback(peer.remoteIP)) {
      if (!allowedRemoteIP.empty() && peer.remoteIP == allowedRemoteIP) return std::nullopt;
      return Forbidden("forbidden: connection from another host");
    }
    auto owner = TCPSocketOwner(peer.localIP, peer.localPort, peer.remoteIP, peer.remotePort);
    if (owner && *owner == me) return std::nullopt;
    return Forbidden("forbidden: connection from another user");
  };
}

}  // namespace corvd::server
