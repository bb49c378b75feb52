#pragma once
// RunProxy: the shim program. It relays each JSON-RPC line an AI client writes to its standard
// input to the daemon's agent endpoint and writes each reply to standard output, keeping the
// daemon's session alive with pings and heartbeats and re-sending the client's initialize when
// the daemon has forgotten the session (after a restart).
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "shim/transport.hpp"

namespace corvd::shim {

// Lines of standard input, each with its line feed, must fit in this buffer.
inline constexpr std::size_t kMaxLineBytes = 1u << 20;
// The connect limit and the exchange limit of every request.
inline constexpr std::chrono::seconds kExchangeTimeout{120};
inline constexpr std::chrono::seconds kKeepAliveInterval{30};
// How long the shim waits, at the end of input, for the daemon to end its session.
inline constexpr std::chrono::seconds kEndSessionTimeout{5};
// The approval time-out assumed until the daemon has announced its own.
inline constexpr int64_t kDefaultApprovalTimeoutSeconds = 300;

struct RunOptions {
  std::vector<std::string> args;  // without the program name
  std::string version;
  int in = 0;
  int out = 1;
  int err = 2;
  EnvFn env;                                  // the process environment when empty
  std::function<std::string()> daemonSocket;  // the daemon's socket path resolver when empty
  std::string workDir;                        // the current folder when empty
  std::chrono::milliseconds keepAlive = kKeepAliveInterval;
  std::chrono::milliseconds timeout = kExchangeTimeout;
  // Turns readable when the process is asked to end: one byte per signal, the signal's number.
  // -1: nothing asks.
  int stopFd = -1;
  // The newest schema version of the store this program knows: a store that records a newer one
  // is named as why the daemon does not start (0: not asked).
  int64_t newestSchema = 0;
};

// Runs until standard input ends (0), or a fatal error (1), a flag error (2), a help request or
// -version (0). A signal read from stopFd ends the daemon's session as the end of input does
// and gives 128 + its number; a second one while that ends gives it at once.
int Run(const RunOptions& opts);

// The entry of corvd-shim and `corvd shim`: returns at the end of input; ends the process on a
// fatal or flag error. SIGHUP, SIGTERM and SIGINT (unless ignored when the shim started) end
// the session first, then the process by that signal's default action.
void RunProxy(const std::vector<std::string>& args, const std::string& version, int64_t newestSchema = 0);

// How long the shim waits for the reply to a tools/call: the daemon may hold the call for a
// person's approval for up to its approval time-out, and the upstream call follows.
std::chrono::milliseconds ToolCallExchangeLimit(std::chrono::milliseconds timeout, int64_t approvalTimeoutSeconds);

}  // namespace corvd::shim
