#pragma once
// ConnectUpstream: one MCP client connection to one upstream server: a local program over its
// standard input and output, or a remote server over streamable HTTP (legacy SSE for servers
// that refuse it), with the handshake done and the complete tool list read.
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "gateway/config.hpp"
#include "gateway/upstream_limit.hpp"
#include "mcp/client.hpp"
#include "mcp/types.hpp"

namespace corvd::identity {
class CGPKeyStore;
}

namespace corvd::gateway {

// The gate identity key store; without one, no upstream is probed for identity assertions.
using identity::CGPKeyStore;

// The clientInfo name of every initialize the gateway sends upstream.
inline constexpr std::string_view kUpstreamClientName = "quillmere-gateway";
// How long closing a local program's connection waits for it to end once its input is closed,
// then how long it has after being asked to end (SIGTERM) before it is killed: a package
// runner stopped half way through its first download can leave its cache whole.
inline constexpr std::chrono::milliseconds kStdioCloseTimeout{3000};
inline constexpr std::chrono::milliseconds kStdioTermGrace{10000};

// One live connection. The owner closes it.
struct UpstreamConn {
  std::unique_ptr<mcp::Client> Client;
  std::vector<mcp::Tool> Tools;  // the upstream's complete list, read once after initialize
  ServerConfig Config;
  // The connection's place under its server's cap (empty for connections outside it, such as
  // the enumeration connection); given back on Close.
  UpstreamLease Lease;

  // Forwards one tools/call; the upstream's result or error unchanged.
  base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx, const mcp::CallToolRequest& req);
  // Closes the client; a local program gets its input closed and is killed when it lingers.
  base::Status Close();
};

// Opens the connection. ctx bounds the handshake and the tool listing (callers give it a
// deadline); a local program, once started, is not tied to ctx. Errors name the server:
// "upstream %q: cannot determine transport (no command or URL)", "upstream %q: create stdio
// client: ...", "upstream %q: both streamable HTTP and SSE failed: ...", "upstream %q:
// initialize handshake: ...", "upstream %q: list tools: ...".
base::Result<std::shared_ptr<UpstreamConn>> ConnectUpstream(const base::Context& ctx, std::string_view version,
                                                            db::DBTX* dbWrite, const CGPKeyStore* keyStore,
                                                            const ServerConfig& cfg, UpstreamNotices notices = {});

// Which way ConnectUpstream reaches a configuration.
enum class UpstreamKind { Local, Remote, Unknown };
UpstreamKind ChooseTransport(const ServerConfig& cfg);

}  // namespace corvd::gateway
