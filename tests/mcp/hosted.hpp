/*
 * Builds an MCP server with the fixture tools, mounts the one transport the kind asks for on a
 * router and serves that on a free port. Session hooks count into atomics, so a test can watch
 * sessions come and go. The counters, state and transports are public for tests to read and must
 * outlive the HTTP server that uses them.
 */
#pragma once
// Our fixture server hosted on 127.0.0.1 in the test process, over one HTTP transport.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "fixtures/mcp/fixture_tools.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "mcp/sse_server.hpp"
#include "mcp/streamable_server.hpp"

namespace corvd::mcp::testing {

enum class HostKind { Stateful, Stateless, SSE };

class Hosted {
 public:
  explicit Hosted(HostKind kind, StreamableHTTPOptions opts = {}, SSEServerOptions sseOpts = {.basePath = "/sse/srv1"})
      : server({"corvd-fixture", "1.0.0"}, {.toolsPageSize = 2}) {
    fixture::AddTools(server, state);
    server.OnRegisterSession([this](const base::Context&, const std::shared_ptr<ClientSession>&) { ++registered; });
    server.OnUnregisterSession([this](const base::Context&, const std::shared_ptr<ClientSession>&) { ++unregistered; });
    std::string path;
    if (kind == HostKind::SSE) {
      sse = std::make_unique<SSEServer>(server, std::move(sseOpts));
      sse->Mount(router_);
      path = "/sse/srv1/sse";
    } else {
      opts.stateless = kind == HostKind::Stateless;
      streamable = std::make_unique<StreamableHTTPServer>(server, std::move(opts));
      streamable->Mount(router_, "/mcp/srv1");
      path = "/mcp/srv1";
    }
    http_ = std::make_unique<http::Server>(router_.AsHandler());
    // Port 0 lets the system choose. If listening fails, origin and url stay empty, so a test can
    // check url first.
    if (auto l = http_->ListenTCP("127.0.0.1", 0)) {
      origin = "http://127.0.0.1:" + std::to_string(l->port);
      url = origin + path;
    }
  }
  ~Hosted() { (void)http_->Shutdown(std::chrono::seconds(5)); }

  Server server;
  fixture::State state;
  std::atomic<int> registered{0}, unregistered{0};
  std::unique_ptr<StreamableHTTPServer> streamable;
  std::unique_ptr<SSEServer> sse;
  std::string origin;
  std::string url;

 private:
  http::Router router_;
  // Declared last and so destroyed first, before the router and transports.
  std::unique_ptr<http::Server> http_;
};

}  // namespace corvd::mcp::testing
