#pragma once
// How the shim reaches the daemon and talks to it: the choice of socket or TCP, the requests of
// the shim protocol, and the JSON-RPC error lines the shim writes for requests that failed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvd::shim {

// Reads one environment variable ("" when unset).
using EnvFn = std::function<std::string(const std::string&)>;
EnvFn ProcessEnv();

struct Transport {
  std::string network;  // "unix" or "tcp"
  std::string url;
  std::string socketPath;
};

// CORVD_SOCKET_PATH when it names an existing file, else the daemon's socket path when that
// exists, else TCP to gatewayURL. The socket wins whenever it exists.
Transport DetectTransport(std::string_view gatewayURL, const EnvFn& env,
                          const std::function<std::string()>& daemonSocketPath);

// The daemon's answer to GET /api/shim/config/{serverID}.
struct ShimConfig {
  std::string routingMode = "standard";
  std::string workerURL;
};
// The configuration of that answer (err: the exchange's failure, else its status and body).
// Never fails: a transport error, an undecodable body or another status than 200 leave the
// defaults, with one line on standard error (written through errLine).
ShimConfig ShimConfigFrom(const base::Error* err, int status, std::string_view body,
                          const std::function<void(std::string_view)>& errLine);

// The headers of the shim's requests to the agent endpoint.
struct ShimHeaders {
  std::string sessionId;
  std::string pwd;
  std::string token;          // "Authorization: Bearer <token>" when set
  std::string execSessionId;  // "X-CORVD-Exec-Session" when set
};
// Those headers as "Name: value\r\n" lines (with "Content-Type: application/json" for a
// message), appended to out.
void AppendAgentHeaders(std::string& out, const ShimHeaders& h, bool message);

// Audited routing needs the full binary: always fails.
base::Status forwardToWorker(std::string_view workerURL, std::string_view teamToken, std::string_view line);

// The message of the error line for a failed exchange; gateway is where the shim reaches the
// daemon (host:port, or the socket's path), which the message names. storeNote
// (damagedStoreNote) says why a daemon that is not running does not start.
std::string friendlyShimError(const base::Error& err, std::string_view gateway, std::string_view storeNote = {});
// {"jsonrpc":"2.0","id":<the line's id, null when none>,"error":{"code":-32603,"message":…}}
// and a line feed.
std::string jsonRPCErrorLine(std::string_view line, const base::Error& err, std::string_view gateway,
                             std::string_view storeNote = {});

// $HOME/.corvd/corvd.db, the daemon's store; empty when the home folder is unknown.
std::string storePath(const EnvFn& env);
// When the daemon's start refuses the store at path, it stops at each start: why and what to do
// about it, for the error line, found read-only. Its refusals: a store another process found
// damaged (its mark), a data folder or file this user cannot write, damage (its form, header or
// schema; every page after a run that did not stop cleanly) and a schema newer than newestSchema
// (0: not asked). "" otherwise (no file, an intact one; a log not its own, which a start keeps
// apart).
std::string damagedStoreNote(const std::string& path, int64_t newestSchema = 0);
// The fixed line of audited routing.
inline constexpr std::string_view kAuditedUnavailableLine =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Corvendal: Audited MCP unavailable \u2014 cloud governance required"}})"
    "\n";

// The value of name, else (with a deprecation line through errLine) that of legacy.
std::string envWithFallback(const EnvFn& env, const std::string& name, const std::string& legacy,
                            const std::function<void(std::string_view)>& errLine);

// $HOME/.corvd/team.json; empty when the home folder is unknown.
std::string teamConfigPath(const EnvFn& env);
// The "token" of team.json; empty when the file is missing or malformed.
std::string readTeamToken(const std::string& path);

}  // namespace corvd::shim
