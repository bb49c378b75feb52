#pragma once
// Full probes: does a standard-input/output server start, finish the MCP handshake and list
// its tools? The daemon probes the discovered stdio servers after it has started listening.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mcp/types.hpp"

namespace corvd::probe {

struct ProbeResult {
  std::vector<mcp::Tool> Tools;  // the first page of the server's tool list
  bool Connected = false;
  std::optional<base::Error> Error;
};

struct ServerProbeInput {
  std::string ID;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
};

struct ProbeOutput {
  std::string ServerID;
  std::vector<mcp::Tool> Tools;
  bool Connected = false;
  std::optional<base::Error> Error;
};

// How long closing a probed server waits for it to end after its input closed, before
// killing it.
inline constexpr std::chrono::milliseconds kProbeCloseWait{2000};

// Starts the server (our environment plus env "NAME=value" entries), initializes and lists
// the tools once; ctx bounds the requests. Never fails: the error is in the result.
ProbeResult ProbeServer(const base::Context& ctx, const std::string& command, const std::vector<std::string>& args,
                        const std::vector<std::string>& env);

// Probes the inputs at most maxParallel at a time, each under its own time-out; onDone receives
// each output as its probe ends, one at a time, on a probing thread. Returns when all are done
// (inputs not yet started when ctx ends are skipped). before, when given, runs ahead of each
// probe and outside its time-out (the caller waits there for another start of the same server).
void ProbeEach(const base::Context& ctx, const std::vector<ServerProbeInput>& inputs,
               std::chrono::nanoseconds perServer, std::size_t maxParallel,
               const std::function<void(ProbeOutput)>& onDone,
               const std::function<void(const ServerProbeInput&)>& before = {});

// Probes every input at once, each under its own time-out; one output per input, in order.
std::vector<ProbeOutput> ProbeAll(const base::Context& ctx, const std::vector<ServerProbeInput>& inputs,
                                  std::chrono::nanoseconds perServer);

}  // namespace corvd::probe
