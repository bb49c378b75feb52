#pragma once
// ProxySessions: what a proxy server does with the upstream connections of its client sessions.
// The upstream set puts it on every proxy it builds (the register and unregister hooks, and the
// handler every tool is forwarded through); SessionUpstreams is the gateway's.
#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"
#include "gateway/config.hpp"
#include "mcp/session.hpp"
#include "mcp/types.hpp"

namespace corvd::gateway {

class ProxySessions {
 public:
  virtual ~ProxySessions() = default;
  // A client session opened on the proxy of the configuration (as published at set-up); a
  // failure (its upstream did not start, and why) refuses the session.
  virtual base::Status Open(const base::Context& ctx, const ServerConfig& published,
                            const std::shared_ptr<mcp::ClientSession>& session) = 0;
  virtual void Close(const ServerConfig& published, const std::shared_ptr<mcp::ClientSession>& session) = 0;
  // A tools/call of a client session, forwarded on that session's own upstream connection.
  virtual base::Result<mcp::CallToolResult> Forward(const base::Context& ctx, const mcp::CallToolRequest& req) = 0;
};

}  // namespace corvd::gateway
