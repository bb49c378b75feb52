#pragma once
// Serves a Server over a pair of file descriptors (standard input and output by default):
// one JSON-RPC message per line each way. Tool calls run on a small pool of workers fed
// from a bounded queue; everything else is answered in order on the reading thread.
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mcp/server.hpp"

namespace corvd::mcp {

struct StdioServerOptions {
  int inFd = 0;
  int outFd = 1;
  std::size_t workers = 5;
  // Tool calls waiting for a worker; a call beyond it is answered with "server busy".
  std::size_t queueSize = 100;
  std::size_t maxLineBytes = 4u << 20;
  // The id the session is registered under.
  std::string sessionId = "stdio";
};

// Runs until the input ends (then finishes the calls already taken and returns Ok), the
// output breaks (the calls in flight are cancelled) or ctx ends. Registers one session for
// the whole run and unregisters it at the end.
base::Status ServeStdio(const base::Context& ctx, Server& server, const StdioServerOptions& options = {});

}  // namespace corvd::mcp
