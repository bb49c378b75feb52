// The tools server on its own loopback port: "/health" and the SSE transport ("/sse" and
// "/message"). The listener follows the daemon's baseline: only the user that runs it may
// connect, the Host must name the bound loopback address, and a foreign Origin is refused.
#include <atomic>
#include <memory>

#include "base/strings.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "mcp/sse_server.hpp"
#include "mcptools/server.hpp"
#include "server/crosssite.hpp"

namespace corvd::mcptools {

namespace {

// The Host header names this listener: 127.0.0.1 or localhost with the bound port.
bool HostNamesListener(std::string_view host, int port) {
  const std::string p = ":" + std::to_string(port);
  return host == "127.0.0.1" + p || host == "localhost" + p;
}

}  // namespace

base::Result<std::string> Server::StartHTTP(const std::string& address) {
  auto hostPort = base::Cut(address, ":");
  if (!hostPort) return base::Fail("listen tcp " + address + ": missing port in address");
  int wantPort = 0;
  try {
    wantPort = std::stoi(std::string(hostPort->second));
  } catch (...) {
    return base::Fail("listen tcp " + address + ": invalid port");
  }
  if (wantPort < 0 || wantPort > 65535) return base::Fail("listen tcp " + address + ": invalid port");

  sse_ = std::make_unique<mcp::SSEServer>(*mcp_);
  auto router = std::make_shared<http::Router>();
  router->Handle("", "/health", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  sse_->Mount(*router);

  auto port = std::make_shared<std::atomic<int>>(0);
  http::Handler guarded = [router, port](http::ResponseWriter& w, http::Request& req) {
    if (!HostNamesListener(req.host, port->load())) {
      http::WriteJSONError(w, 403, "forbidden: non-localhost Host header");
      return;
    }
    if (server::CrossSiteRefused(req, port->load())) {
      http::WriteJSONError(w, 403, "forbidden: cross-site request");
      return;
    }
    router->ServeHTTP(w, req);
  };
  http::ServerOptions opts;
  opts.acceptHook = server::SameUserOnly();
  http_ = std::make_unique<http::Server>(std::move(guarded), opts);
  auto info = http_->ListenTCP(hostPort->first, static_cast<uint16_t>(wantPort));
  if (!info) {
    http_.reset();
    sse_.reset();
    return std::unexpected(info.error());
  }
  port->store(info->port);
  return info->address;
}

}  // namespace corvd::mcptools
