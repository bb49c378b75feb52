/*
 * Brings up the HTTP server on TCP and, when a socket path is given, on Unix sockets, then takes
 * it down again. Start returns an error only when the TCP listener fails; socket failures are
 * logged and start-up goes on. Members record what was opened, and Stop reads them to choose which
 * files to remove once the server has shut down.
 */
#include "cmd/corvd/daemon/http_front.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/log.hpp"
#include "cmd/corvd/datadir.hpp"
#include "socketpath/socketpath.hpp"

namespace corvd::cmd {
namespace {

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:8080" gives "::1" and 8080.
std::pair<std::string, uint16_t> SplitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1))};
}

// Why the daemon cannot listen, in the user's terms: a port another program holds is named as
// such; anything else (an address this machine lacks, a port only privileged programs may take, a
// name that does not resolve) is the listener's own error, with a hint where one helps.
std::string ListenFailure(const base::Error& err, int requestedPort, uint16_t port) {
  if (http::IsAddrInUse(err)) return "failed to start: port " + std::to_string(requestedPort) + " is already in use";
  std::string why = "failed to start: " + err.Message();
  // Port 0 asks the system for a free port, so the privilege hint would not apply.
  if (err.Is(base::ErrorKind::PermissionDenied) && port != 0 && port < 1024)
    why += " (ports below 1024 need privileges; choose another with --port)";
  else if (err.Message().find("cannot assign requested address") != std::string::npos)
    why += " (no network interface of this machine has that address; see --bind-addr)";
  return why;
}

}  // namespace

base::Status HttpFront::Start(const base::Context& ctx) {
  http::ServerOptions opts = options_.server;
  opts.baseContext = ctx;
  // A failed Unix socket is only logged; a failed TCP listener goes to the owner's callback.
  opts.onListenerFailed = [onServeError = options_.onServeError](bool unixSocket, const base::Error& err) {
    if (unixSocket) {
      base::log::Printf("corvd: unix socket serve error: {}", err.Message());
      return;
    }
    if (onServeError) onServeError(err);
  };
  server_ = std::make_unique<http::Server>(options_.handler(), opts);
  auto [host, port] = SplitHostPort(options_.bindAddr);
  auto listening = server_->ListenTCP(host, port);
  if (!listening) {
    // With the server gone, a later Stop returns at once.
    server_.reset();
    return base::Fail(ListenFailure(listening.error(), options_.requestedPort, port));
  }
  listening_ = *listening;

  // onBound runs before the port file is written, onPublished after that step.
  if (options_.onBound) options_.onBound(listening_);
  if (!options_.portFile.empty()) {
    (void)WritePortFile(options_.portFile, listening_.port);
    portPublished_ = true;
  }
  if (options_.onPublished) options_.onPublished(listening_);

  if (options_.socketPath) socketPath_ = options_.socketPath();
  if (!socketPath_.empty()) {
    if (auto st = server_->ListenUnix(socketPath_); !st) {
      base::log::Printf("corvd: unix socket unavailable (TCP only): {}", st.error().Message());
    } else {
      socketOpen_ = true;
      if (options_.onSocket) options_.onSocket(socketPath_);
    }
    // Tried even when the main socket failed, since it has its own path and handler.
    if (!options_.doorListener.empty()) {
      const std::string door = socketpath::DoorSocket(socketPath_);
      if (auto st = server_->ListenUnix(door, options_.doorListener); !st)
        base::log::Printf("corvd: exec sessions cannot reach the daemon: {}", st.error().Message());
      else
        doorPath_ = door;
    }
  }
  return base::Ok();
}

void HttpFront::Stop(Deadline deadline) {
  if (!server_) return;
  if (auto st = server_->Shutdown(deadline); !st) base::log::Printf("corvd: shutdown error: {}", st.error().Message());
  // Without these checks, Stop could delete a socket file that this object never opened.
  if (socketOpen_) ::unlink(socketPath_.c_str());
  if (!doorPath_.empty()) ::unlink(doorPath_.c_str());
  if (portPublished_) ::unlink(options_.portFile.c_str());
}

}  // namespace corvd::cmd
