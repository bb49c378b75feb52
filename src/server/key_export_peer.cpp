/*
 * Compares the peer's user id with the daemon's own: taken from the socket credentials on a Unix
 * socket, from the owner of the peer's socket on loopback TCP. When that id is not known the
 * answer is false.
 */
#include "server/key_export_peer.hpp"

#include <unistd.h>

#include "server/crosssite.hpp"

namespace corvd::server {

namespace {

bool Loopback(const std::string& ip) {
  return ip.starts_with("127.") || ip == "::1" || ip.starts_with("::ffff:127.");
}

}  // namespace

bool KeyExportPeerAllowed(const http::PeerInfo& peer) {
  const uint32_t me = ::getuid();
  if (peer.transport == http::PeerInfo::Transport::Unix) return peer.cred && peer.cred->uid == me;
  if (!Loopback(peer.remoteIP)) return false;
  auto owner = TCPSocketOwner(peer.localIP, peer.localPort, peer.remoteIP, peer.remotePort);
  return owner && *owner == me;
}

}  // namespace corvd::server
