#pragma once
// Pieces the HTTP server transports share: header names, JSON-RPC error bodies, the hook that
// adds values of an HTTP request to the context handlers see, and body reading.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "mcp/jsonrpc.hpp"

namespace corvd::mcp {

inline constexpr std::string_view kSessionIdHeader = "Mcp-Session-Id";
inline constexpr std::string_view kProtocolVersionHeader = "MCP-Protocol-Version";

// Derives the context a request's messages are handled under (values taken from headers,
// the caller's identity, ...).
using HTTPContextFunc = std::function<base::Context(const base::Context&, const http::Request&)>;

// Answers with a JSON-RPC error object (id null) under an HTTP status.
void WriteJSONRPCError(http::ResponseWriter& w, int status, int64_t code, std::string_view message);
// Answers with one JSON-RPC message as application/json.
void WriteJSONMessage(http::ResponseWriter& w, int status, const Message& m);

// Loads the request body within limit; on failure answers (413 over the limit, 400 else) and
// returns false.
bool LoadBodyOrAnswer(http::Request& req, http::ResponseWriter& w, std::size_t limit);

}  // namespace corvd::mcp
