/*
 * Decides, per connection, whether the peer may talk to this process: an empty result admits it, a
 * 403 response refuses it. Unix peers are judged by their credentials, loopback TCP peers by the
 * owner of their socket, and other hosts by one permitted address.
 */
#include <unistd.h>

#include "http/reply.hpp"
#include "platform/socket_peer.hpp"
#include "server/crosssite.hpp"

namespace corvd::server {
namespace {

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
  auto row = platform::TCPPeerSocket(ip, port, peerIP, peerPort);
  if (!row) return std::nullopt;
  return row->uid;
}

std::function<std::optional<http::Response>(const http::PeerInfo&)> SameUserOnly(std::string allowedRemoteIP) {
  return [allowedRemoteIP = std::move(allowedRemoteIP)](const http::PeerInfo& peer) -> std::optional<http::Response> {
    uint32_t me = ::getuid();
    if (peer.transport == http::PeerInfo::Transport::Unix) {
      if (peer.cred && peer.cred->uid == me) return std::nullopt;
      return Forbidden("forbidden: connection from another user");
    }
    if (!platform::IsLoopbackIP(peer.remoteIP)) {
      // An empty setting admits no other host. The match is on the exact text of the address, and
      // no user check follows it.
      if (!allowedRemoteIP.empty() && peer.remoteIP == allowedRemoteIP) return std::nullopt;
      return Forbidden("forbidden: connection from another host");
    }
    auto owner = TCPSocketOwner(peer.localIP, peer.localPort, peer.remoteIP, peer.remotePort);
    // A socket whose owner cannot be found is refused just like one of another user.
    if (owner && *owner == me) return std::nullopt;
    return Forbidden("forbidden: connection from another user");
  };
}

}  // namespace corvd::server
